/*
 * Checks a dialog field for any of kProhibitedChars; on a hit it warns with a stop box, focuses
 * the control and selects the first offending character so the user can correct it.
 */
#include "driver/common/check_invalid_chars.h"

#include "platform/dialog.h"

#include <string_view>

BOOL CheckInvalidChars(HWND hdlg, LPCSTR text, int id) {
    if (!text) return TRUE;
    const std::string_view prohibited(kProhibitedChars, sizeof(kProhibitedChars) - 1);
    const std::string_view value(text);  // read back from our own dialog by GetDlgItemText
    const size_t at = value.find_first_of(prohibited);
    if (at == std::string_view::npos) return TRUE;

    MessageBox(hdlg, kInvalidCharsText, kInvalidCharsCaption, MB_ICONSTOP | MB_OK);
    SetFocus(GetDlgItem(hdlg, id));
    // The selection runs from at to at + 1, so exactly that one character is highlighted.
    SendDlgItemMessage(hdlg, id, EM_SETSEL, static_cast<WPARAM>(at), static_cast<LPARAM>(at + 1));
    return FALSE;
}
