// The Win32 calls the dialog procedures make, over the table of windows, and the one
// presenter they show dialogs and message boxes through.
#include "platform/dialog_internal.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

namespace {

// Implements the Win32 dialog, window and message calls over the shared window table, and sends
// everything a screen would show to one replaceable presenter. The presenter sits in a
// mutex-guarded slot. Each call copies the shared_ptr out under the lock and uses it after the
// lock is released, so a presenter that is replaced mid-call stays alive until that call returns.
// A modal dialog is created, initialised, given to RunDialog and destroyed, all within
// DialogBoxIndirectParam. A modeless dialog is reported to the presenter when it is created, on
// UpdateWindow, and once on DestroyWindow. SendMessage runs a control's handler under the table
// lock, but calls a dialog's procedure without the lock and then applies default handling when the
// procedure returns 0.
struct PresenterSlot {
    std::mutex lock;
    std::shared_ptr<DialogPresenter> presenter;
};

PresenterSlot& Presenter() {
    static PresenterSlot slot;
    return slot;
}

}  // namespace

// Installs presenter and returns the one it replaces, or null if there was none. With a null
// presenter installed, dialog boxes return -1, CreateDialog calls return null and MessageBox
// returns 0.
std::shared_ptr<DialogPresenter> SetDialogPresenter(std::shared_ptr<DialogPresenter> presenter) {
    PresenterSlot& slot = Presenter();
    std::lock_guard<std::mutex> hold(slot.lock);
    std::swap(slot.presenter, presenter);
    return presenter;
}

}  // namespace platform

namespace detail = platform::detail;
using detail::Table;
using detail::Window;
using detail::Windows;

namespace {

std::shared_ptr<platform::DialogPresenter> CurrentPresenter() {
    platform::PresenterSlot& slot = platform::Presenter();
    // The pointer is copied while the lock is held, so the caller keeps its presenter alive even
    // if another thread swaps it out.
    std::lock_guard<std::mutex> hold(slot.lock);
    return slot.presenter;
}

// The layer's calls are reached from exported C functions (dialog procedures); an
// allocation failure inside becomes the call's failure value instead of unwinding there.
template <typename R, typename F>
R NoThrow(R fallback, F&& body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

}  // namespace

INT_PTR DialogBoxIndirectParam(HINSTANCE, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init) {
    // Gives -1 in these cases: no presenter, no template, an exception, or a presenter reporting
    // that it could not show the dialog. Otherwise it gives the value passed to EndDialog.
    return NoThrow(INT_PTR{-1}, [&]() -> INT_PTR {
        std::shared_ptr<platform::DialogPresenter> presenter = CurrentPresenter();
        if (!presenter || !tmpl) return -1;
        HWND dialog = detail::CreateFromTemplate(*tmpl, owner, proc);
        // The owner cannot be used while its modal child is up, as on a screen.
        const bool ownerDisabled = detail::WithWindow(owner, false, [](Table&, Window& w) {
            // Only an owner dialog that is currently enabled is disabled, and only that one is
            // re-enabled afterwards, so an owner that was already disabled stays disabled.
            if (!w.isDialog || !w.enabled) return false;
            w.enabled = false;
            return true;
        });
        // A modal dialog lives exactly as long as this call, whatever ends it.
        struct Cleanup {
            HWND dialog, owner;
            bool reenable;
            // Runs on every return path: the owner is re-enabled first, then the dialog and its
            // controls leave the table.
            ~Cleanup() {
                if (reenable) EnableWindow(owner, TRUE);
                DestroyWindow(dialog);
            }
        } cleanup{dialog, owner, ownerDisabled};
        detail::InitDialog(dialog, init);
        bool shown = true;
        // A procedure that calls EndDialog during WM_INITDIALOG is never shown to the presenter,
        // and its result is read directly.
        if (!detail::DialogEnded(dialog)) {
            platform::DialogUser user(dialog);
            // An exception from the presenter counts as "not shown" and yields -1, so it never
            // reaches the C caller.
            try {
                shown = presenter->RunDialog(user);
            } catch (...) {
                shown = false;
            }
            // If the presenter returns while the dialog is still open, a Cancel click is sent, as
            // when a user closes it, so the procedure can end the dialog with its own result. The
            // IsWindow check covers a procedure that destroyed the dialog itself.
            if (shown && IsWindow(dialog) && !detail::DialogEnded(dialog))
                SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        }
        INT_PTR result = -1;
        if (shown)
            result = detail::WithWindow(dialog, INT_PTR{-1}, [](Table&, Window& w) {
                // A dialog that is still not ended, for example because its procedure ignored
                // Cancel, gives -1.
                return w.ended ? w.result : INT_PTR{-1};
            });
        return result;
    });
}

INT_PTR DialogBoxParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init) {
    // Looks up the template by instance and numeric name. An unknown name gives a null template
    // and therefore -1.
    return DialogBoxIndirectParam(instance, detail::FindTemplate(instance, templateName), owner,
                                  proc, init);
}

HWND CreateDialogIndirectParam(HINSTANCE, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init) {
    return NoThrow(HWND{nullptr}, [&]() -> HWND {
        std::shared_ptr<platform::DialogPresenter> presenter = CurrentPresenter();
        if (!presenter || !tmpl) return nullptr;
        HWND dialog = detail::CreateFromTemplate(*tmpl, owner, proc);
        // Marked modeless before WM_INITDIALOG, so a DestroyWindow from the procedure during
        // initialisation already sends the Destroyed event.
        detail::WithWindow(dialog, false, [](Table&, Window& w) { return w.modeless = true; });
        detail::InitDialog(dialog, init);
        if (IsWindow(dialog)) {
            platform::DialogUser user(dialog);
            presenter->Modeless(user, platform::ModelessEvent::Created);
        }
        // Null if the procedure destroyed the dialog during initialisation or while the presenter
        // handled Created.
        return IsWindow(dialog) ? dialog : nullptr;
    });
}

HWND CreateDialogParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init) {
    return CreateDialogIndirectParam(instance, detail::FindTemplate(instance, templateName), owner,
                                     proc, init);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    // Only records the end and the result. The modal call destroys the dialog afterwards, and a
    // modeless dialog stays in the table until DestroyWindow. For a control handle, the call
    // returns FALSE.
    return detail::WithWindow(dialog, FALSE, [&](Table&, Window& w) {
        if (!w.isDialog) return FALSE;
        w.ended = true;
        w.result = result;
        return TRUE;
    });
}

BOOL DestroyWindow(HWND window) {
    const bool modeless =
        detail::WithWindow(window, false, [](Table&, Window& w) { return w.modeless; });
    if (modeless) {
        // Shown before it goes, while the presenter can still look at it; only once.
        detail::WithWindow(window, false, [](Table&, Window& w) { return w.modeless = false; });
        if (std::shared_ptr<platform::DialogPresenter> presenter = CurrentPresenter()) {
            platform::DialogUser user(window);
            NoThrow(0, [&] {
                presenter->Modeless(user, platform::ModelessEvent::Destroyed);
                return 0;
            });
        }
    }
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    // An unknown handle, or one already removed while the presenter looked at it, returns FALSE.
    if (!table.Find(window)) return FALSE;
    detail::RemoveWindow(table, window);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    // The desktop handle is not in the table, but it always counts as a window.
    if (window == detail::kDesktop) return TRUE;
    return detail::WithWindow(window, FALSE, [](Table&, Window&) { return TRUE; });
}

HWND GetDlgItem(HWND dialog, int id) {
    return detail::WithWindow(dialog, HWND{nullptr}, [&](Table& table, Window& d) -> HWND {
        if (!d.isDialog) return nullptr;
        Window* c = table.Child(d, id);
        return c ? c->handle : nullptr;
    });
}

int GetDlgCtrlID(HWND control) {
    // A dialog's own id is hidden and reads as 0. Only controls report their ids.
    return detail::WithWindow(control, 0, [](Table&, Window& w) { return w.isDialog ? 0 : w.id; });
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return NoThrow(LRESULT{0}, [&]() -> LRESULT {
        bool isDialog = false;
        // A control's handler runs under the table lock. A dialog's procedure is called only after
        // WithWindow has released the lock, because the procedure may send further messages.
        const LRESULT handled = detail::WithWindow(window, LRESULT{0}, [&](Table&, Window& w) {
            isDialog = w.isDialog;
            return isDialog ? LRESULT{0} : detail::ControlMessage(w, message, wParam, lParam);
        });
        if (!isDialog) return handled;
        const INT_PTR result = detail::CallProc(window, message, wParam, lParam);
        // A nonzero result from the procedure is returned as it is. Only a 0 result gets the
        // default handling below.
        if (result) return result;
        // What the default dialog procedure does with what the procedure left alone.
        switch (message) {
        case WM_CLOSE:
            // When the dialog has no Cancel control, GetDlgItem gives null and that null is passed
            // as the lParam.
            return detail::CallProc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                                    reinterpret_cast<LPARAM>(GetDlgItem(window, IDCANCEL)));
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
            // These defaults read or set the dialog's own caption.
            return detail::WithWindow(window, LRESULT{0}, [&](Table&, Window& w) -> LRESULT {
                if (message == WM_SETTEXT) {
                    w.text = std::string(detail::CText(lParam));
                    return TRUE;
                }
                if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(w.text.size());
                // Truncates the text to the buffer and returns the number of characters copied.
                return detail::CopyOut(w.text, wParam, lParam);
            });
        default:
            return 0;
        }
    });
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    // A missing control returns 0 without sending anything.
    return control ? SendMessage(control, message, wParam, lParam) : 0;
}

BOOL SetWindowText(HWND window, LPCSTR text) {
    // Succeeds only if the handler returns exactly TRUE. For example, a drop-down list given text
    // that matches none of its entries returns CB_ERR, so this gives FALSE.
    return SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) == TRUE;
}

int GetWindowText(HWND window, LPSTR buffer, int capacity) {
    // The buffer is emptied before the message is sent, so it holds an empty string even if the
    // window is unknown and nothing is copied.
    if (buffer && capacity > 0) buffer[0] = '\0';
    if (capacity <= 0) return 0;
    return static_cast<int>(SendMessage(window, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                        reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND window) {
    return static_cast<int>(SendMessage(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowText(control, text) : FALSE;
}

UINT GetDlgItemText(HWND dialog, int id, LPSTR buffer, int capacity) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        // Empties the caller's buffer even when no such control exists, matching GetWindowText.
        if (buffer && capacity > 0) buffer[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowText(control, buffer, capacity));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    // BM_SETCHECK stores the value as given and sends no notification. The call returns TRUE
    // whenever the control exists, whether it is a button or not.
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    SendMessage(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    // A missing control reads as 0, which is BST_UNCHECKED.
    return static_cast<UINT>(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL EnableWindow(HWND window, BOOL enable) {
    // Returns whether the window was disabled before the call, as Win32 does. An unknown handle
    // also returns FALSE.
    return detail::WithWindow(window, FALSE, [&](Table&, Window& w) {
        const BOOL wasDisabled = !w.enabled;
        w.enabled = enable != FALSE;
        return wasDisabled;
    });
}

BOOL IsWindowEnabled(HWND window) {
    if (window == detail::kDesktop) return TRUE;
    return detail::WithWindow(window, FALSE,
                              [](Table&, Window& w) { return w.enabled ? TRUE : FALSE; });
}

BOOL ShowWindow(HWND window, int command) {
    // Any command other than SW_HIDE shows the window. The return value is the previous
    // visibility.
    return detail::WithWindow(window, FALSE, [&](Table&, Window& w) {
        const BOOL wasVisible = w.visible;
        w.visible = command != SW_HIDE;
        return wasVisible;
    });
}

BOOL IsWindowVisible(HWND window) {
    if (window == detail::kDesktop) return TRUE;
    // A control is visible only while its dialog is visible. A dialog's own visibility does not
    // depend on its owner.
    return detail::WithWindow(window, FALSE, [](Table& table, Window& w) -> BOOL {
        if (!w.visible) return FALSE;
        if (w.isDialog) return TRUE;
        Window* d = table.Find(w.parent);
        return d && d->visible;
    });
}

// A null window clears only this thread's focus. An unknown window returns null and leaves the
// focus unchanged.
HWND SetFocus(HWND window) {
    HWND previous = GetFocus();
    if (!window) {
        detail::tlsFocus = nullptr;
        return previous;
    }
    const bool known = detail::WithWindow(window, false, [&](Table& table, Window& w) {
        // For a control, the parent dialog's recorded focus is updated as well, which is what
        // FocusId and RemoveWindow read.
        if (Window* d = w.isDialog ? nullptr : table.Find(w.parent)) d->focus = w.handle;
        return true;
    });
    if (!known) return nullptr;
    detail::tlsFocus = window;
    return previous;
}

HWND GetFocus() {
    HWND focus = detail::tlsFocus;
    // A focused window that has since been destroyed reads as null.
    return focus && IsWindow(focus) ? focus : nullptr;
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
    return detail::WithWindow(window, LONG_PTR{0}, [&](Table&, Window& w) -> LONG_PTR {
        // Only dialogs keep these values. Controls and unrecognised indices store nothing and
        // return 0.
        if (!w.isDialog) return 0;
        LONG_PTR previous = 0;
        switch (index) {
        case DWLP_USER:
            previous = w.user;
            w.user = value;
            break;
        case DWLP_MSGRESULT:
            previous = w.msgResult;
            w.msgResult = value;
            break;
        case DWLP_DLGPROC:
            previous = reinterpret_cast<LONG_PTR>(w.proc);
            w.proc = reinterpret_cast<DLGPROC>(value);
            break;
        default:
            break;
        }
        return previous;
    });
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
    return detail::WithWindow(window, LONG_PTR{0}, [&](Table&, Window& w) -> LONG_PTR {
        switch (index) {
        case DWLP_USER:
            return w.isDialog ? w.user : 0;
        case DWLP_MSGRESULT:
            return w.isDialog ? w.msgResult : 0;
        case DWLP_DLGPROC:
            return w.isDialog ? reinterpret_cast<LONG_PTR>(w.proc) : 0;
        case GWLP_ID:
            return w.id;
        // Visibility and enablement are stored as separate flags, so they are folded back into the
        // style bits on read.
        case GWL_STYLE:
            return static_cast<LONG_PTR>(w.style | (w.visible ? WS_VISIBLE : 0) |
                                         (w.enabled ? 0 : WS_DISABLED));
        default:
            return 0;
        }
    });
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    if (!rect) return FALSE;
    if (window == detail::kDesktop) {
        *rect = RECT{0, 0, platform::kDesktopWidth, platform::kDesktopHeight};
        return TRUE;
    }
    return detail::WithWindow(window, FALSE, [&](Table&, Window& w) {
        *rect = w.rect;
        return TRUE;
    });
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    RECT r;
    if (!rect || !GetWindowRect(window, &r)) return FALSE;
    *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

// Shifts the point by the window's top-left corner, since client and window origins coincide here.
BOOL ClientToScreen(HWND window, LPPOINT point) {
    RECT r;
    if (!point || !GetWindowRect(window, &r)) return FALSE;
    point->x += r.left;
    point->y += r.top;
    return TRUE;
}

HWND GetParent(HWND window) {
    return detail::WithWindow(window, HWND{nullptr}, [](Table&, Window& w) { return w.parent; });
}

HWND GetDesktopWindow() { return detail::kDesktop; }

// The size is applied before the move, so the move keeps it. Example: for a window at (0,0) with
// x=10, y=20, cx=100, cy=50, right and bottom first become 100 and 50, and the move then gives
// 10,20,110,70. A negative size becomes 0, moving a dialog moves its controls with it, and the
// insert-after argument is ignored.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
    return detail::WithWindow(window, FALSE, [&](Table& table, Window& w) {
        if (!(flags & SWP_NOSIZE)) {
            w.rect.right = w.rect.left + std::max(cx, 0);
            w.rect.bottom = w.rect.top + std::max(cy, 0);
        }
        if (!(flags & SWP_NOMOVE)) detail::MoveBy(table, w, x - w.rect.left, y - w.rect.top);
        if (flags & SWP_SHOWWINDOW) w.visible = true;
        if (flags & SWP_HIDEWINDOW) w.visible = false;
        return TRUE;
    });
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    // The repaint argument is ignored.
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);
}

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    // Returns 0 when there is no presenter or the presenter throws.
    return NoThrow(0, [&] {
        std::shared_ptr<platform::DialogPresenter> presenter = CurrentPresenter();
        if (!presenter) return 0;
        // A box without a caption is titled "Error", as on Windows.
        return presenter->MessageBox(owner, text ? text : "", caption ? caption : "Error", style);
    });
}

BOOL MessageBeep(UINT) { return TRUE; }

// Only dialogs of the calling thread that have not ended are considered. If there are none, the
// result is null.
HWND GetActiveWindow() {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    // Handles grow, so the largest open dialog of this thread is its latest.
    HWND latest = nullptr;
    for (const auto& [value, w] : table.windows)
        if (w->isDialog && !w->ended && w->thread == std::this_thread::get_id() &&
            (!latest || value > reinterpret_cast<uintptr_t>(latest)))
            latest = w->handle;
    return latest;
}

// A non-dialog handle only reports whether it exists. A dialog, modal or modeless, gets WM_PAINT
// first, and then the presenter sees it through Painted.
BOOL UpdateWindow(HWND window) {
    return NoThrow(BOOL{FALSE}, [&]() -> BOOL {
        const bool isDialog =
            detail::WithWindow(window, false, [](Table&, Window& w) { return w.isDialog; });
        if (!isDialog) return IsWindow(window);
        detail::CallProc(window, WM_PAINT, 0, 0);
        std::shared_ptr<platform::DialogPresenter> presenter = CurrentPresenter();
        if (presenter && IsWindow(window)) {
            platform::DialogUser user(window);
            presenter->Modeless(user, platform::ModelessEvent::Painted);
        }
        return TRUE;
    });
}

// The window handle itself serves as the device context. The paint rectangle is the whole client
// area.
HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    if (!IsWindow(window) || !paint) return nullptr;
    *paint = PAINTSTRUCT{};
    paint->hdc = reinterpret_cast<HDC>(window);
    GetClientRect(window, &paint->rcPaint);
    return paint->hdc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT*) { return IsWindow(window); }

namespace {
// Shared by every thread. The atomic exchange lets SetCursor return the previous cursor without a
// lock.
std::atomic<HCURSOR> gCursor{nullptr};
}  // namespace

HCURSOR LoadCursor(HINSTANCE, LPCSTR name) {
    // The system cursors are their ids; nothing else is loaded.
    if (name == IDC_ARROW || name == IDC_WAIT) return const_cast<char*>(name);
    return nullptr;
}

// Returns the cursor that was set before, or null if none was.
HCURSOR SetCursor(HCURSOR cursor) { return gCursor.exchange(cursor); }

HCURSOR GetCursor() { return gCursor.load(); }

// There is nothing to register, since the control classes are built in.
void InitCommonControls() {}
