#include "setup/config_dialog.h"

#include "driver/common/center_dialog.h"
#include "driver/common/check_invalid_chars.h"
#include "driver/common/host_logging_dialog.h"
#include "driver/common/host_systems.h"
#include "driver/common/process_state.h"
#include "driver/common/setup_record.h"
#include "platform/dialog.h"
#include "resources/setup_dialogs.h"

namespace {

constexpr int kDsnLimit = 32;
constexpr int kDescriptionLimit = 255;
constexpr int kFieldLimit = 99;

struct Field {
    int id;
    int slot;
    int limit;
};
// The fields as the dialog shows them, and the order OK reads and checks them in after the
// DSN and the Description.
constexpr Field kShownFields[] = {
    {IDC_DSN, kSlotDSN, kDsnLimit},
    {IDC_DESCRIPTION, kSlotDescription, kDescriptionLimit},
    {IDC_ACCOUNT, kSlotAccount, kFieldLimit},
    {IDC_ACCPSWD, kSlotAccPswd, kFieldLimit},
    {IDC_UID, kSlotUID, kFieldLimit},
    {IDC_PWD, kSlotPWD, kFieldLimit},
};
constexpr Field kCheckedFields[] = {
    {IDC_SYSTEM, kSlotSystem, 0}, {IDC_ACCOUNT, kSlotAccount, 0}, {IDC_ACCPSWD, kSlotAccPswd, 0},
    {IDC_UID, kSlotUID, 0},       {IDC_PWD, kSlotPWD, 0},
};

SetupDlgRecord* RecordOf(HWND hdlg) {
    return reinterpret_cast<SetupDlgRecord*>(GetWindowLongPtr(hdlg, DWLP_USER));
}

char* Slot(SetupDlgRecord& rec, int slot) { return rec.aSlot[slot].szValue; }

void InitSetupDialog(HWND hdlg, SetupDlgRecord* rec) {
    SetWindowLongPtr(hdlg, DWLP_USER, reinterpret_cast<LONG_PTR>(rec));
    CenterDialog(hdlg);
    if (!rec) return;
    for (const Field& f : kShownFields) {
        SetDlgItemText(hdlg, f.id, Slot(*rec, f.slot));
        SendDlgItemMessage(hdlg, f.id, EM_LIMITTEXT, static_cast<WPARAM>(f.limit), 0);
    }
    SetSystems(rec, hdlg);
    // A prefix match, letter case aside; without one the first system.
    if (SendDlgItemMessage(hdlg, IDC_SYSTEM, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                           reinterpret_cast<LPARAM>(Slot(*rec, kSlotSystem))) == CB_ERR)
        SendDlgItemMessage(hdlg, IDC_SYSTEM, CB_SETCURSEL, 0, 0);
    if (HostLoggingAllowed() == 0) {
        HWND logging = GetDlgItem(hdlg, IDC_LOGGING);
        EnableWindow(logging, FALSE);
        ShowWindow(logging, SW_HIDE);
    }
}

void EnableSetupOK(HWND hdlg) {
    char dsn[kDsnLimit + 1];
    char account[kFieldLimit + 1];
    GetDlgItemText(hdlg, IDC_DSN, dsn, sizeof(dsn));
    GetDlgItemText(hdlg, IDC_ACCOUNT, account, sizeof(account));
    EnableWindow(GetDlgItem(hdlg, IDOK), dsn[0] && account[0] ? TRUE : FALSE);
}

// OK: the record takes the fields. At the first refused field the dialog stays open, and
// what was read before it stays in the record.
void SetupOk(HWND hdlg, WPARAM wParam) {
    SetupDlgRecord* rec = RecordOf(hdlg);
    if (!rec) return;
    // The data source named Default keeps its name: the field is shown, never read back.
    char* dsn = Slot(*rec, kSlotDSN);
    char typed[kAttributeValueSize];
    GetDlgItemText(hdlg, IDC_DSN, rec->fDefaultDSN ? typed : dsn, kAttributeValueSize);
    if (!CheckInvalidChars(hdlg, rec->fDefaultDSN ? typed : dsn, IDC_DSN)) return;
    GetDlgItemText(hdlg, IDC_DESCRIPTION, Slot(*rec, kSlotDescription), kAttributeValueSize);
    for (const Field& f : kCheckedFields) {
        GetDlgItemText(hdlg, f.id, Slot(*rec, f.slot), kAttributeValueSize);
        if (!CheckInvalidChars(hdlg, Slot(*rec, f.slot), f.id)) return;
    }
    EndDialog(hdlg, static_cast<INT_PTR>(wParam));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) INT_PTR ConfigDlgProc(HWND hdlg, UINT message,
                                                                        WPARAM wParam,
                                                                        LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        InitSetupDialog(hdlg, reinterpret_cast<SetupDlgRecord*>(lParam));
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_DSN:
        case IDC_ACCOUNT:
            if (HIWORD(wParam) != EN_CHANGE) return FALSE;
            EnableSetupOK(hdlg);
            return TRUE;
        case IDC_LOGGING:
            // The sub-dialog keeps what it keeps in the record itself.
            DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_HOSTLOGGING), hdlg, HostLoggingDlgProc,
                           reinterpret_cast<LPARAM>(RecordOf(hdlg)));
            return TRUE;
        case IDOK:
            SetupOk(hdlg, wParam);
            return TRUE;
        case IDCANCEL:
            EndDialog(hdlg, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
