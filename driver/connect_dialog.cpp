/*
 * The connect dialog of a SQLDriverConnect. ShowConnectDialog passes the SetupDlgRecord to
 * FDriverConnectProc as its init parameter. WM_INITDIALOG stores that pointer in the window and
 * fills the fields from it, and later messages find it again through RecordOf. Edits to system,
 * account or user id recheck whether OK may be pressed. OK writes the fields back into the record
 * and ends the dialog with 0, Cancel ends it with 100, and the logging button runs a sub-dialog on
 * the same record.
 */
#include "driver/connect_dialog.h"

#include "driver/common/center_dialog.h"
#include "driver/common/check_invalid_chars.h"
#include "driver/common/host_logging_dialog.h"
#include "driver/common/host_systems.h"
#include "driver/common/password_mask.h"
#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "platform/dialog.h"
#include "resources/driver_dialogs.h"

#include <cstring>

namespace {

// kDsnLimit caps the DSN edit and sizes the system buffer in EnableConnectOK (33 bytes).
// kFieldLimit caps each credential edit and sizes the account and user id buffers (100 bytes).
constexpr int kDsnLimit = 32;
constexpr int kFieldLimit = 99;
// These end codes become the results of DialogBoxParam, which ShowConnectDialog passes on.
constexpr INT_PTR kEndOk = 0;
constexpr INT_PTR kEndCancel = 100;

// This is the pointer InitConnectDialog stored, which is null when the dialog was opened without a
// record, so each reader checks it.
SetupDlgRecord* RecordOf(HWND hdlg) {
    return reinterpret_cast<SetupDlgRecord*>(GetWindowLongPtr(hdlg, DWLP_USER));
}

// DRIVER={} still means "the data source decides", like no DRIVER at all.
bool NamesDriver(const SetupDlgRecord& rec) {
    const char* driver = rec.aSlot[kSlotDriver].szValue;
    return driver[0] != '\0' && std::strcmp(driver, "{}") != 0;
}

char* Slot(SetupDlgRecord& rec, int slot) { return rec.aSlot[slot].szValue; }

void ReadField(HWND hdlg, int id, SetupDlgRecord& rec, int slot) {
    GetDlgItemText(hdlg, id, Slot(rec, slot), kAttributeValueSize);
}

void PutField(HWND hdlg, int id, const SetupDlgRecord& rec, int slot) {
    SetDlgItemText(hdlg, id, rec.aSlot[slot].szValue);
    SendDlgItemMessage(hdlg, id, EM_LIMITTEXT, kFieldLimit, 0);
}

void InitConnectDialog(HWND hdlg, SetupDlgRecord* rec) {
    // The pointer is stored before the null check, so a dialog without a record still answers
    // RecordOf with null.
    SetWindowLongPtr(hdlg, DWLP_USER, reinterpret_cast<LONG_PTR>(rec));
    CenterDialog(hdlg);
    if (!rec) return;

    // A given DSN is shown but cannot be edited; without one, the field and its label are hidden.
    if (rec->aSlot[kSlotDSN].szValue[0]) {
        SetDlgItemText(hdlg, IDC_DSN, rec->aSlot[kSlotDSN].szValue);
        SendDlgItemMessage(hdlg, IDC_DSN, EM_LIMITTEXT, kDsnLimit, 0);
        EnableWindow(GetDlgItem(hdlg, IDC_DSN), FALSE);
    } else {
        ShowWindow(GetDlgItem(hdlg, IDC_DSN), SW_HIDE);
        ShowWindow(GetDlgItem(hdlg, IDC_DSN_LABEL), SW_HIDE);
    }

    SetSystems(rec, hdlg);
    // CB_ERR left as the selection clears the combo box when the system slot is empty or names no
    // listed system.
    LRESULT entry = CB_ERR;
    if (rec->aSlot[kSlotSystem].szValue[0])
        entry = SendDlgItemMessage(hdlg, IDC_SYSTEM, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                   reinterpret_cast<LPARAM>(rec->aSlot[kSlotSystem].szValue));
    SendDlgItemMessage(hdlg, IDC_SYSTEM, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);

    // With a data source, its system and account are fixed; only a DRIVER connection may
    // choose them here.
    const BOOL named = NamesDriver(*rec) ? TRUE : FALSE;
    EnableWindow(GetDlgItem(hdlg, IDC_SYSTEM), named);
    EnableWindow(GetDlgItem(hdlg, IDC_ACCOUNT), named);

    PutField(hdlg, IDC_ACCOUNT, *rec, kSlotAccount);
    PutField(hdlg, IDC_ACCPSWD, *rec, kSlotAccPswd);
    PutField(hdlg, IDC_UID, *rec, kSlotUID);
    PutField(hdlg, IDC_PWD, *rec, kSlotPWD);

    // Host logging that is not allowed hides the button, so the sub-dialog cannot be reached.
    if (HostLoggingAllowed() == 0) ShowWindow(GetDlgItem(hdlg, IDC_LOGGING), SW_HIDE);

    // This runs after the fields are filled, so OK starts enabled only if the record already held
    // all three values.
    EnableConnectOK(hdlg);
    // Names only: the passwords never reach the log, not even masked by length, nor one that
    // follows a comma in the account or user id.
    if (IsTraceDetail())
        TraceMsg("FDriverConnectProc: DSN='%s' System='%s' Account='%s' UID='%s' driver %s",
                 rec->aSlot[kSlotDSN].szValue, rec->aSlot[kSlotSystem].szValue,
                 MaskLogonText(Slot(*rec, kSlotAccount)).c_str(),
                 MaskLogonText(Slot(*rec, kSlotUID)).c_str(), named ? "named" : "not named");
}

// OK: the record takes what the dialog shows. A refused password or user id keeps the
// dialog open, and what was read before it stays in the record.
void ConnectOk(HWND hdlg) {
    SetupDlgRecord* rec = RecordOf(hdlg);
    if (!rec) return;
    ReadField(hdlg, IDC_DSN, *rec, kSlotDSN);
    ReadField(hdlg, IDC_SYSTEM, *rec, kSlotSystem);
    ReadField(hdlg, IDC_ACCOUNT, *rec, kSlotAccount);
    ReadField(hdlg, IDC_ACCPSWD, *rec, kSlotAccPswd);
    // The fields are read and checked in this order. For example, a refused user id leaves the
    // account password already stored and the password slot unchanged.
    if (!CheckInvalidChars(hdlg, Slot(*rec, kSlotAccPswd), IDC_ACCPSWD)) return;
    ReadField(hdlg, IDC_UID, *rec, kSlotUID);
    if (!CheckInvalidChars(hdlg, Slot(*rec, kSlotUID), IDC_UID)) return;
    ReadField(hdlg, IDC_PWD, *rec, kSlotPWD);
    if (!CheckInvalidChars(hdlg, Slot(*rec, kSlotPWD), IDC_PWD)) return;
    if (IsTraceDetail())
        TraceMsg("FDriverConnectProc: OK System='%s' Account='%s' UID='%s'",
                 rec->aSlot[kSlotSystem].szValue, MaskLogonText(Slot(*rec, kSlotAccount)).c_str(),
                 MaskLogonText(Slot(*rec, kSlotUID)).c_str());
    EndDialog(hdlg, kEndOk);
}

}  // namespace

void EnableConnectOK(HWND hdlg) {
    // Only the first character of each buffer matters here. Text longer than the buffer is cut by
    // GetDlgItemText and still counts as present.
    char system[kDsnLimit + 1];
    char account[kFieldLimit + 1];
    char uid[kFieldLimit + 1];
    GetDlgItemText(hdlg, IDC_SYSTEM, system, sizeof(system));
    GetDlgItemText(hdlg, IDC_ACCOUNT, account, sizeof(account));
    GetDlgItemText(hdlg, IDC_UID, uid, sizeof(uid));
    const bool ready = system[0] && account[0] && uid[0];
    EnableWindow(GetDlgItem(hdlg, IDOK), ready ? TRUE : FALSE);
}

extern "C" __attribute__((visibility("default"))) INT_PTR FDriverConnectProc(HWND hdlg,
                                                                             UINT message,
                                                                             WPARAM wParam,
                                                                             LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        InitConnectDialog(hdlg, reinterpret_cast<SetupDlgRecord*>(lParam));
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        switch (id) {
        case IDC_SYSTEM:
            // Only a completed selection rechecks OK. Other combo notifications return FALSE and
            // get the default handling.
            if (code != CBN_SELENDOK) return FALSE;
            EnableConnectOK(hdlg);
            return TRUE;
        case IDC_ACCOUNT:
        case IDC_UID:
            // EN_CHANGE arrives on every edit, so OK follows each keystroke in these two fields.
            if (code != EN_CHANGE) return FALSE;
            EnableConnectOK(hdlg);
            return TRUE;
        case IDC_LOGGING:
            // The sub-dialog stores what it keeps in the record itself; its result does not
            // matter here.
            DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_HOSTLOGGING), hdlg, HostLoggingDlgProc,
                           reinterpret_cast<LPARAM>(RecordOf(hdlg)));
            return TRUE;
        case IDOK:
            // TRUE is returned even when ConnectOk keeps the dialog open after a refused field.
            ConnectOk(hdlg);
            return TRUE;
        case IDCANCEL:
            if (IsTraceDetail()) TraceMsg("FDriverConnectProc: cancelled");
            EndDialog(hdlg, kEndCancel);
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}

int ShowConnectDialog(HWND owner, SetupDlgRecord* rec) {
    // The dialog templates are registered before each showing, and DialogBoxParam's result is
    // returned as 0, 100 or -1.
    RegisterDriverDialogs(hInst);
    return static_cast<int>(DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_CONNECT), owner,
                                           FDriverConnectProc, reinterpret_cast<LPARAM>(rec)));
}
