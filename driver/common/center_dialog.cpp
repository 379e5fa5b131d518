#include "driver/common/center_dialog.h"

#include "platform/dialog.h"

void CenterDialog(HWND hdlg) {
    RECT dialog;
    if (!GetWindowRect(hdlg, &dialog)) return;
    const LONG w = dialog.right - dialog.left;
    const LONG h = dialog.bottom - dialog.top;

    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);

    RECT parent = desktop;
    HWND owner = GetParent(hdlg);
    RECT client;
    POINT origin = {0, 0};
    if (owner && GetClientRect(owner, &client) && ClientToScreen(owner, &origin)) {
        parent = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    }

    // Halves go towards minus infinity: a dialog wider than its parent sits one pixel
    // further left, never further right (an arithmetic shift, not a division).
    LONG left = parent.left + ((parent.right - parent.left - w) >> 1);
    LONG top = parent.top + ((parent.bottom - parent.top - h) >> 1);

    if (top + h > desktop.bottom) top = desktop.bottom - h;
    if (left + w > desktop.right) left = desktop.right - w;
    // The caption must stay reachable even when the dialog is larger than the screen.
    if (left < 0) left = 0;
    if (top < 0) top = 0;

    MoveWindow(hdlg, left, top, w, h, TRUE);
}
