/*
 * Dialog procedure for host logging. WM_INITDIALOG keeps the SetupDlgRecord pointer in the
 * DWLP_USER slot and fills the Logitem field and two check boxes from it. OK reads them back into
 * the record, rewrites Logoption and ends with 0. Cancel ends with kEndCancel and leaves the
 * record untouched.
 */
#include "driver/common/host_logging_dialog.h"

#include "driver/common/setup_record.h"
#include "platform/dialog.h"
#include "resources/driver_dialogs.h"

#include <cstdio>

namespace {

constexpr int kLogitemLimit = 32;
constexpr INT_PTR kEndCancel = 100;

SetupDlgRecord* RecordOf(HWND hdlg) {
    return reinterpret_cast<SetupDlgRecord*>(GetWindowLongPtr(hdlg, DWLP_USER));
}

}  // namespace

INT_PTR HostLoggingDlgProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        // Stored before the null check, so a missing record leaves null here and OK then returns
        // FALSE without ending the dialog.
        SetWindowLongPtr(hdlg, DWLP_USER, lParam);
        SetupDlgRecord* rec = reinterpret_cast<SetupDlgRecord*>(lParam);
        if (!rec) return TRUE;
        SetDlgItemText(hdlg, IDC_LOGITEM, rec->aSlot[kSlotLogitem].szValue);
        SendDlgItemMessage(hdlg, IDC_LOGITEM, EM_LIMITTEXT, kLogitemLimit, 0);
        CheckDlgButton(hdlg, IDC_LOGINPUT, (rec->wLogBits & 1) ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(hdlg, IDC_LOGOUTPUT, (rec->wLogBits & 2) ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: {
            SetupDlgRecord* rec = RecordOf(hdlg);
            if (!rec) return FALSE;
            GetDlgItemText(hdlg, IDC_LOGITEM, rec->aSlot[kSlotLogitem].szValue,
                           kAttributeValueSize);
            // Bit 0 is input and bit 1 is output: both boxes checked gives 3, so Logoption becomes
            // "3".
            rec->wLogBits =
                static_cast<uint16_t>((IsDlgButtonChecked(hdlg, IDC_LOGINPUT) ? 1 : 0) +
                                      (IsDlgButtonChecked(hdlg, IDC_LOGOUTPUT) ? 2 : 0));
            std::snprintf(rec->aSlot[kSlotLogoption].szValue, kAttributeValueSize, "%u",
                          static_cast<unsigned>(rec->wLogBits));
            EndDialog(hdlg, 0);
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(hdlg, kEndCancel);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
