// The connect dialog (1003): asks the user for the host system, account and user
// credentials of a SQLDriverConnect, editing the call's SetupDlgRecord in place.
#pragma once

#include "driver/common/setup_record.h"
#include "platform/wintypes.h"

// The dialog procedure, exported by name so the setup library and applications can reach it.
extern "C" __attribute__((visibility("default"))) INT_PTR FDriverConnectProc(HWND hdlg,
                                                                             UINT message,
                                                                             WPARAM wParam,
                                                                             LPARAM lParam);

// Enables OK only while system, account and user id all hold text.
void EnableConnectOK(HWND hdlg);

// Runs the dialog modally over `owner` (may be null): 0 OK, 100 Cancel, -1 when it could not
// be shown.
int ShowConnectDialog(HWND owner, SetupDlgRecord* rec);
