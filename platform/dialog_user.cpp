// The dialog user: what a presenter can do with an open dialog and see of it, checked as a
// screen would check it.
#include "platform/dialog_internal.h"

#include <string>
#include <utility>

namespace platform {

using detail::CallProc;
using detail::DialogEnded;
using detail::Table;
using detail::Window;
using detail::Windows;
using detail::WithWindow;

namespace {

// Lets a presenter act on an open dialog as a person at the screen would, and read back what the
// dialog shows. Each action first goes through Control. Under the window table's lock, Control
// refuses if the dialog is gone, ended, disabled or hidden, or if the control is missing, of the
// wrong kind, disabled or hidden. It stores the reason in refusal_, and on success it moves focus
// to the control. The action then changes the control's state under a separate lock, and only
// after that does it call the dialog procedure with the matching notification, so the procedure
// runs with the table unlocked. The queries read state through WithChild and give a neutral value
// when the dialog or control is not found.
bool IsEditKind(ControlClass cls, DWORD) { return cls == ControlClass::Edit; }
bool IsComboKind(ControlClass cls, DWORD) { return cls == ControlClass::ComboBox; }
// Only plain and automatic check boxes pass this test. Three-state boxes and radio buttons fail
// it, so Check refuses them.
bool IsCheckKind(ControlClass cls, DWORD style) {
    const DWORD type = style & BS_TYPEMASK;
    return cls == ControlClass::Button && (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX);
}
// Every button style except a group box can be clicked, including push and radio buttons.
bool IsClickKind(ControlClass cls, DWORD style) {
    return cls == ControlClass::Button && (style & BS_TYPEMASK) != BS_GROUPBOX;
}

// Runs use on the dialog and its child with the given id while the table lock is held. It returns
// fallback when the handle is not a live dialog or the dialog has no such child. Because
// std::mutex is not recursive, use must not call anything that takes the same lock.
template <typename T, typename F>
T WithChild(HWND dialog, int id, T fallback, F&& use) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* d = table.Find(dialog);
    Window* c = d && d->isDialog ? table.Child(*d, id) : nullptr;
    return c ? use(*d, *c) : fallback;
}

}  // namespace

DialogUser::DialogUser(HWND dialog) : dialog_(dialog) {}

int DialogUser::TemplateId() const {
    return WithWindow(dialog_, 0, [](Table&, Window& w) { return w.templateId; });
}

// DialogEnded treats an unknown handle as ended, so a destroyed dialog also reads as ended here.
bool DialogUser::Ended() const { return DialogEnded(dialog_); }

INT_PTR DialogUser::Result() const {
    // Gives -1 when the dialog is no longer in the table.
    return WithWindow(dialog_, INT_PTR{-1}, [](Table&, Window& w) { return w.result; });
}

// Returns false so that callers can refuse and fail in one statement: return Refuse(...).
bool DialogUser::Refuse(std::string reason) {
    refusal_ = std::move(reason);
    return false;
}

// The checks run in a fixed order and the first one that fails names the reason. For example,
// clicking id 5 on a hidden dialog that also lacks control 5 gives "click 5: the dialog is
// hidden".
HWND DialogUser::Control(int id, const char* action, bool (*kindOk)(ControlClass, DWORD)) {
    std::string reason;
    HWND found = nullptr;
    {
        Table& table = Windows();
        std::lock_guard<std::mutex> hold(table.lock);
        Window* d = table.Find(dialog_);
        Window* c = d && d->isDialog ? table.Child(*d, id) : nullptr;
        const std::string what = std::string(action) + " " + std::to_string(id) + ": ";
        if (!d || !d->isDialog)
            reason = what + "the dialog is gone";
        else if (d->ended)
            reason = what + "the dialog has ended";
        else if (!d->enabled)
            reason = what + "the dialog is disabled";
        else if (!d->visible)
            reason = what + "the dialog is hidden";
        else if (!c)
            reason = what + "no such control";
        else if (!kindOk(c->cls, c->style))
            reason = what + "the control cannot take this action";
        else if (!c->enabled)
            reason = what + "the control is disabled";
        else if (!c->visible)
            reason = what + "the control is hidden";
        else {
            // The focus is recorded on the dialog while the lock is held. The calling thread's
            // focus is set after the lock is released.
            found = c->handle;
            d->focus = found;
        }
    }
    if (!found) {
        Refuse(std::move(reason));
        return nullptr;
    }
    detail::tlsFocus = found;
    // Cleared on success, so refusal_ only ever describes the latest action, and only if that
    // action was refused.
    refusal_.clear();
    return found;
}

bool DialogUser::Type(int id, std::string_view text) {
    HWND control = Control(id, "type into", IsEditKind);
    if (!control) return false;
    WithWindow(control, 0, [&](Table&, Window& w) {
        // Text beyond the control's limit is cut: typing "abcdef" with a limit of 4 leaves "abcd".
        // The caret is placed after the last character, as it would be after typing.
        w.text = std::string(text.substr(0, static_cast<size_t>(w.limit)));
        w.selStart = w.selEnd = static_cast<int>(w.text.size());
        return 0;
    });
    // EN_CHANGE reaches the procedure only after WithWindow has released the lock, because the
    // procedure may call back into the table.
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(control));
    return true;
}

bool DialogUser::Pick(int id, std::string_view entry) {
    HWND control = Control(id, "pick in", IsComboKind);
    if (!control) return false;
    // The match is exact and case-sensitive, and the first equal entry wins. A combo box without
    // the entry is refused and sends no notification.
    const bool picked = WithWindow(control, false, [&](Table&, Window& w) {
        for (size_t i = 0; i < w.items.size(); ++i) {
            if (w.items[i] == entry) {
                w.cursel = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    if (!picked)
        return Refuse("pick in " + std::to_string(id) + ": no entry '" + std::string(entry) + "'");
    // SELCHANGE is sent before SELENDOK, so the procedure sees the new selection in both
    // notifications.
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, CBN_SELENDOK), reinterpret_cast<LPARAM>(control));
    return true;
}

bool DialogUser::Check(int id, bool checked) {
    HWND control = Control(id, "tick", IsCheckKind);
    if (!control) return false;
    // If the box is already in the wanted state, the call succeeds without a click and sends no
    // BN_CLICKED.
    if (IsChecked(id) == checked) return true;
    return Click(id);
}

bool DialogUser::Click(int id) {
    HWND control = Control(id, "click", IsClickKind);
    if (!control) return false;
    WithWindow(control, 0, [](Table&, Window& w) {
        // Only an automatic check box flips its own state. For any other button, the procedure
        // must set the state itself when it handles BN_CLICKED.
        if (w.IsAutoCheckBox()) w.check = w.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        return 0;
    });
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    return true;
}

std::string DialogUser::Text(int id) const {
    return WithChild(dialog_, id, std::string(), [](Window&, Window& c) { return c.Shown(); });
}

bool DialogUser::IsEnabled(int id) const {
    // A control counts as enabled only if its dialog is enabled too. IsVisible below applies the
    // same rule to visibility.
    return WithChild(dialog_, id, false,
                     [](Window& d, Window& c) { return d.enabled && c.enabled; });
}

bool DialogUser::IsVisible(int id) const {
    return WithChild(dialog_, id, false,
                     [](Window& d, Window& c) { return d.visible && c.visible; });
}

bool DialogUser::IsChecked(int id) const {
    return WithChild(dialog_, id, false, [](Window&, Window& c) { return c.check == BST_CHECKED; });
}

std::vector<std::string> DialogUser::Entries(int id) const {
    return WithChild(dialog_, id, std::vector<std::string>(),
                     [](Window&, Window& c) { return c.items; });
}

int DialogUser::Selected(int id) const {
    return WithChild(dialog_, id, -1, [](Window&, Window& c) { return c.cursel; });
}

std::pair<int, int> DialogUser::Selection(int id) const {
    return WithChild(dialog_, id, std::pair<int, int>(0, 0),
                     [](Window&, Window& c) { return std::make_pair(c.selStart, c.selEnd); });
}

int DialogUser::TextLimit(int id) const {
    return WithChild(dialog_, id, 0, [](Window&, Window& c) { return c.limit; });
}

std::pair<int, int> DialogUser::Range(int id) const {
    return WithChild(dialog_, id, std::pair<int, int>{0, 0}, [](Window&, Window& c) {
        // Controls other than progress bars give {0, 0}, the same result as a missing control.
        return c.cls == ControlClass::ProgressBar ? std::pair<int, int>{c.low, c.high}
                                                  : std::pair<int, int>{0, 0};
    });
}

int DialogUser::Position(int id) const {
    return WithChild(dialog_, id, 0, [](Window&, Window& c) {
        return c.cls == ControlClass::ProgressBar ? c.pos : 0;
    });
}

int DialogUser::Step(int id) const {
    return WithChild(dialog_, id, 0, [](Window&, Window& c) {
        return c.cls == ControlClass::ProgressBar ? c.step : 0;
    });
}

// Reads the focus recorded on the dialog, not the thread's focus. It gives 0 when nothing is
// focused or the focused window has been removed.
int DialogUser::FocusId() const {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* d = table.Find(dialog_);
    Window* f = d ? table.Find(d->focus) : nullptr;
    return f ? f->id : 0;
}

RECT DialogUser::Rect() const {
    // Gives an empty RECT when the dialog is not in the table.
    return WithWindow(dialog_, RECT{}, [](Table&, Window& w) { return w.rect; });
}

}  // namespace platform
