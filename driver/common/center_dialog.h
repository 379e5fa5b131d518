// Placing a dialog over the middle of its owner.
#pragma once

#include "platform/wintypes.h"

// Centres `hdlg` over its parent's client area, kept on the desktop. A dialog whose owner
// is null, or a window we cannot measure (an application's), is centred on the desktop.
void CenterDialog(HWND hdlg);
