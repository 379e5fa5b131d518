// The host-system list of the connect and setup dialogs.
#pragma once

#include "driver/common/setup_record.h"
#include "platform/wintypes.h"

// Fills combo box 403 of `hdlg` with the host systems the network library knows. FALSE only
// when no buffer could be had; no systems at all is not a failure.
BOOL SetSystems(SetupDlgRecord* lpsetupdlg, HWND hdlg);
