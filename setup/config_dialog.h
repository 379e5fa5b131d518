// The setup dialog (1001): the data source's fields for the user to edit.
#pragma once

#include "platform/wintypes.h"

// Dialog procedure of dialog 1001; the initialisation parameter is the SetupDlgRecord. Ends
// with 1 for OK (the record holds the fields, each checked for prohibited characters but
// the Description) and 2 for Cancel.
extern "C" INT_PTR ConfigDlgProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam);
