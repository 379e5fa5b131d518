// The character check of dialog fields that go into connection strings and ODBC.INI.
#pragma once

#include "platform/wintypes.h"

// The characters that would break a connection string or an ODBC.INI entry.
constexpr char kProhibitedChars[] = "[]{}(),;?*=!@\\";

constexpr const char* kInvalidCharsCaption = "Invalid Characters";
constexpr const char* kInvalidCharsText =
    "The characters '[ ] { } ( ) , ; ? * = ! @ \\' are prohibited\n"
    "from all fields except the Description.";

// TRUE when `text` (NUL-terminated, read from control `id` of `hdlg`) holds none of the
// prohibited characters. Otherwise tells the user, selects the first offending character
// in the control and returns FALSE.
BOOL CheckInvalidChars(HWND hdlg, LPCSTR text, int id);
