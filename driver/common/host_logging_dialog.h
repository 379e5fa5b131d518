// The host-logging dialog (1006): which of the host's diagnostic logs a connection asks for.
#pragma once

#include "platform/wintypes.h"

// Dialog procedure of dialog 1006; the initialisation parameter is the SetupDlgRecord. Ends
// with 0 for OK (Logitem, wLogBits and Logoption updated) and 100 for Cancel (nothing kept).
INT_PTR HostLoggingDlgProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam);
