// The table of windows and the controls: how a template becomes windows, what each kind of
// control does with its messages, and how a dialog's procedure is called.
#include "platform/dialog_internal.h"

#include "platform/ascii_case.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {
namespace detail {

// Holds the process-wide window table and the template registry, builds dialogs from templates,
// and gives each control class its message behaviour. CreateFromTemplate adds a dialog and its
// controls to the table in template order, placed by dialog units relative to the owner.
// ControlMessage answers text reads for every class and passes all other messages to the edit,
// combo box, progress bar or button handler. These handlers run with the table lock held and touch
// only their own Window. CallProc reads the procedure under the lock and calls it without the
// lock, and InitDialog uses CallProc to send WM_INITDIALOG and choose the first focus.
Table& Windows() {
    static Table table;
    return table;
}

// Each thread keeps its own focused window, which SetFocus and GetFocus use.
thread_local HWND tlsFocus = nullptr;

namespace {

// The highest limit an edit control can have. EM_LIMITTEXT with 0, or with any larger value, sets
// exactly this.
constexpr int kMaxTextLimit = 0x7FFFFFFE;

// Pairs each instance with the templates registered for it. This mutex is separate from the window
// table's lock.
struct Registry {
    std::mutex lock;
    std::vector<std::pair<HINSTANCE, const DialogTemplate*>> templates;
};

Registry& Templates() {
    static Registry registry;
    return registry;
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
    // An empty prefix matches every entry.
    return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// Sorted combo boxes order their entries without regard to letter case.
bool ISortsBefore(std::string_view a, std::string_view b) {
    // Example: "Apple" sorts before "banana" because "a" < "b" after lowering, and "ab" sorts
    // before "abc" because it is shorter. "A" and "a" compare equal, so neither sorts before the
    // other.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ua = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto ub = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ua != ub) return ua < ub;
    }
    return a.size() < b.size();
}

}  // namespace

std::string_view CText(LPARAM lParam) {
    const char* s = reinterpret_cast<const char*>(lParam);
    // A null pointer reads as empty text rather than being dereferenced.
    return s ? std::string_view(s) : std::string_view();
}

LRESULT CopyOut(const std::string& text, WPARAM capacity, LPARAM buffer) {
    char* out = reinterpret_cast<char*>(buffer);
    if (!out || capacity == 0) return 0;
    // Copies at most capacity - 1 characters, always adds the terminator, and returns the count
    // without it. For example, "Hello" into a capacity of 4 gives "Hel" and 3.
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

namespace {

// Searches from the entry after `start` (-1: from the first) round to `start` itself, as a
// combo box does.
template <typename Match>
LRESULT FindEntry(const Window& w, WPARAM start, Match match) {
    const int count = static_cast<int>(w.items.size());
    if (count == 0) return CB_ERR;
    int first = static_cast<int>(static_cast<intptr_t>(start));
    // With 3 entries and start 1, the search tries 2, 0, 1. A start of -1, or any out-of-range
    // start, begins at 0.
    first = (first < 0 || first >= count) ? 0 : first + 1;
    for (int k = 0; k < count; ++k) {
        const int i = (first + k) % count;
        if (match(w.items[i])) return i;
    }
    return CB_ERR;
}

LRESULT ComboMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    const int count = static_cast<int>(w.items.size());
    // wParam is read as signed, so -1 becomes -1 and not a huge index.
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case CB_ADDSTRING: {
        if (!lParam) return CB_ERR;
        const std::string_view entry = CText(lParam);
        int at = count;
        if (w.style & CBS_SORT) {
            at = 0;
            while (at < count && !ISortsBefore(entry, w.items[at])) ++at;
        }
        w.items.insert(w.items.begin() + at, std::string(entry));
        // Moves the selection index up so it still points at the same entry.
        if (w.cursel >= at) ++w.cursel;
        return at;
    }
    case CB_INSERTSTRING: {
        // Any negative index appends. An index equal to the count also appends. Sorting is not
        // applied here.
        if (!lParam || index > count) return CB_ERR;
        const int at = index < 0 ? count : index;
        w.items.insert(w.items.begin() + at, std::string(CText(lParam)));
        if (w.cursel >= at) ++w.cursel;
        return at;
    }
    case CB_DELETESTRING:
        if (index < 0 || index >= count) return CB_ERR;
        w.items.erase(w.items.begin() + index);
        // Deleting the selected entry clears the selection, and a later selection shifts down by
        // one. The result is the number of entries left.
        if (w.cursel == index)
            w.cursel = -1;
        else if (w.cursel > index)
            --w.cursel;
        return count - 1;
    case CB_RESETCONTENT:
        w.items.clear();
        w.cursel = -1;
        return CB_OKAY;
    case CB_GETCOUNT:
        return count;
    case CB_GETCURSEL:
        return w.cursel;
    case CB_SETCURSEL:
        // An out-of-range index, -1 included, clears the selection and returns CB_ERR.
        if (index < 0 || index >= count) {
            w.cursel = -1;
            return CB_ERR;
        }
        w.cursel = index;
        return index;
    case CB_GETLBTEXTLEN:
        return (index < 0 || index >= count) ? CB_ERR : static_cast<LRESULT>(w.items[index].size());
    case CB_GETLBTEXT: {
        // The caller sized the buffer with CB_GETLBTEXTLEN, as the message demands.
        if (index < 0 || index >= count || !lParam) return CB_ERR;
        const std::string& entry = w.items[index];
        std::memcpy(reinterpret_cast<char*>(lParam), entry.c_str(), entry.size() + 1);
        return static_cast<LRESULT>(entry.size());
    }
    case CB_FINDSTRINGEXACT: {
        const std::string_view wanted = CText(lParam);
        // The whole entry must match, ignoring letter case.
        return FindEntry(w, wParam, [&](const std::string& e) { return IEquals(e, wanted); });
    }
    case CB_FINDSTRING: {
        const std::string_view prefix = CText(lParam);
        return FindEntry(w, wParam, [&](const std::string& e) { return IStartsWith(e, prefix); });
    }
    case CB_SELECTSTRING: {
        const std::string_view prefix = CText(lParam);
        const LRESULT found =
            FindEntry(w, wParam, [&](const std::string& e) { return IStartsWith(e, prefix); });
        // When nothing matches, the selection is left as it was.
        if (found != CB_ERR) w.cursel = static_cast<int>(found);
        return found;
    }
    case CB_LIMITTEXT:
        // Accepted and ignored, since combo box text is never limited here.
        return TRUE;
    case WM_SETTEXT:
        // A drop-down list has no free text, so setting text selects the entry that matches it
        // exactly (ignoring case), or fails with CB_ERR.
        if (w.IsDropDownList()) {
            const std::string_view wanted = CText(lParam);
            const LRESULT found = FindEntry(w, static_cast<WPARAM>(-1), [&](const std::string& e) {
                return IEquals(e, wanted);
            });
            if (found == CB_ERR) return CB_ERR;
            w.cursel = static_cast<int>(found);
            return TRUE;
        }
        w.text = std::string(CText(lParam));
        return TRUE;
    default:
        return 0;
    }
}

LRESULT EditMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    const int length = static_cast<int>(w.text.size());
    switch (message) {
    case EM_LIMITTEXT: {
        const auto limit = static_cast<uint64_t>(wParam);
        // For example, 0 gives the highest limit, and 30 gives 30.
        w.limit = (limit == 0 || limit > kMaxTextLimit) ? kMaxTextLimit : static_cast<int>(limit);
        return 0;
    }
    case EM_GETLIMITTEXT:
        return w.limit;
    case EM_SETSEL: {
        int start = static_cast<int>(static_cast<intptr_t>(wParam));
        int end = static_cast<int>(static_cast<intptr_t>(lParam));
        if (start < 0) {  // -1 removes the selection, leaving the caret where it was
            w.selStart = w.selEnd;
            return 0;
        }
        // Out-of-range positions are clamped, and ends given in reverse are swapped. On "hello",
        // EM_SETSEL 7,2 gives 2,5, and an end of -1 selects up to the end of the text.
        if (end < 0 || end > length) end = length;
        if (start > length) start = length;
        if (start > end) std::swap(start, end);
        w.selStart = start;
        w.selEnd = end;
        return 0;
    }
    case EM_GETSEL: {
        if (auto* out = reinterpret_cast<DWORD*>(wParam)) *out = static_cast<DWORD>(w.selStart);
        if (auto* out = reinterpret_cast<DWORD*>(lParam)) *out = static_cast<DWORD>(w.selEnd);
        // Both positions go to the out pointers in full. The packed return value holds only 16
        // bits per position, so positions beyond that return -1.
        if (w.selStart > 0xFFFF || w.selEnd > 0xFFFF) return -1;
        return MAKELONG(w.selStart, w.selEnd);
    }
    case WM_SETTEXT:
        // Text the program sets is neither limited nor announced with EN_CHANGE.
        w.text = std::string(CText(lParam));
        // Puts the caret at the start and leaves nothing selected.
        w.selStart = w.selEnd = 0;
        return TRUE;
    default:
        return 0;
    }
}

LRESULT ButtonMessage(Window& w, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case BM_SETCHECK:
        // Any value is stored as given, with no range check.
        w.check = static_cast<UINT>(wParam);
        return 0;
    case BM_GETCHECK:
        return w.check;
    default:
        return 0;
    }
}

LRESULT ProgressMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    auto clamp = [&](int v) { return std::max(w.low, std::min(w.high, v)); };
    const int previous = w.pos;
    switch (message) {
    case PBM_SETRANGE: {
        const LRESULT old = MAKELONG(w.low, w.high);
        // The two 16-bit halves are sign-extended. The current position is then clamped into the
        // new range.
        w.low = static_cast<int16_t>(LOWORD(lParam));
        w.high = static_cast<int16_t>(HIWORD(lParam));
        w.pos = clamp(w.pos);
        return old;
    }
    case PBM_SETRANGE32: {
        const LRESULT old = MAKELONG(w.low, w.high);
        w.low = static_cast<int>(static_cast<intptr_t>(wParam));
        w.high = static_cast<int>(lParam);
        w.pos = clamp(w.pos);
        return old;
    }
    case PBM_GETRANGE:
        // A nonzero wParam asks for the low end, and zero asks for the high end.
        return wParam ? w.low : w.high;
    case PBM_SETPOS:
        w.pos = clamp(static_cast<int>(static_cast<intptr_t>(wParam)));
        return previous;
    case PBM_DELTAPOS:
        w.pos = clamp(w.pos + static_cast<int>(static_cast<intptr_t>(wParam)));
        return previous;
    case PBM_SETSTEP: {
        const int old = w.step;
        w.step = static_cast<int>(static_cast<intptr_t>(wParam));
        return old;
    }
    case PBM_STEPIT:
        w.pos += w.step;
        // Example: with a range of 0-100, a step of 30 and a position of 90, the sum 120 wraps to
        // 0 + 20 = 20.
        if (w.pos > w.high) w.pos = w.low + (w.pos - w.high);  // the bar starts over
        w.pos = clamp(w.pos);
        return previous;
    case PBM_GETPOS:
        return w.pos;
    default:
        return 0;
    }
}

}  // namespace

// Text reads for every class go through Shown. All other messages depend on the class.
LRESULT ControlMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_GETTEXT:
        return CopyOut(w.Shown(), wParam, lParam);
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w.Shown().size());
    default:
        break;
    }
    switch (w.cls) {
    case ControlClass::Edit:
        return EditMessage(w, message, wParam, lParam);
    case ControlClass::ComboBox:
        return ComboMessage(w, message, wParam, lParam);
    case ControlClass::ProgressBar:
        return ProgressMessage(w, message, wParam, lParam);
    case ControlClass::Button:
        // A button's WM_SETTEXT falls through to the shared text store below, as a static
        // control's does.
        if (message != WM_SETTEXT) return ButtonMessage(w, message, wParam, lParam);
        break;
    case ControlClass::Static:
        break;
    }
    if (message == WM_SETTEXT) {
        w.text = std::string(CText(lParam));
        return TRUE;
    }
    return 0;
}

// Shifts the rectangle, then shifts every child by the same offsets, so controls keep their place
// inside a moved dialog.
void MoveBy(Table& table, Window& w, LONG dx, LONG dy) {
    w.rect.left += dx;
    w.rect.right += dx;
    w.rect.top += dy;
    w.rect.bottom += dy;
    for (HWND h : w.children)
        if (Window* child = table.Find(h)) MoveBy(table, *child, dx, dy);
}

void RemoveWindow(Table& table, HWND h) {
    Window* w = table.Find(h);
    if (!w) return;
    // A dialog's controls leave the table with it. A removed control is also taken out of its
    // dialog's list, and out of the dialog's focus if it held it.
    const std::vector<HWND> children = std::move(w->children);
    for (HWND child : children) table.windows.erase(reinterpret_cast<uintptr_t>(child));
    if (!w->isDialog) {
        if (Window* dialog = table.Find(w->parent)) {
            auto& list = dialog->children;
            list.erase(std::remove(list.begin(), list.end(), h), list.end());
            if (dialog->focus == h) dialog->focus = nullptr;
        }
    }
    table.windows.erase(reinterpret_cast<uintptr_t>(h));
}

const DialogTemplate* FindTemplate(HINSTANCE instance, LPCSTR name) {
    // Templates are named by number only; a string name is never read.
    if (!IS_INTRESOURCE(name)) return nullptr;
    const int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
    Registry& registry = Templates();
    std::lock_guard<std::mutex> hold(registry.lock);
    // The first registered template with this instance and id is returned.
    for (const auto& [owner, tmpl] : registry.templates)
        if (owner == instance && tmpl->id == id) return tmpl;
    return nullptr;
}

// A dialog is placed relative to the owner's top-left when the owner is in the table, and relative
// to the origin otherwise. Controls are placed relative to the dialog. Controls keep template
// order in children, which FirstTabStop relies on.
HWND CreateFromTemplate(const DialogTemplate& tmpl, HWND owner, DLGPROC proc) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    LONG originX = 0, originY = 0;
    if (Window* ownerWindow = table.Find(owner)) {
        originX = ownerWindow->rect.left;
        originY = ownerWindow->rect.top;
    }
    auto dialog = std::make_unique<Window>();
    dialog->isDialog = true;
    dialog->parent = owner;
    dialog->id = tmpl.id;
    dialog->templateId = tmpl.id;
    dialog->style = tmpl.style;
    dialog->text = tmpl.caption ? tmpl.caption : "";
    dialog->proc = proc;
    dialog->thread = std::this_thread::get_id();
    dialog->rect.left = originX + DialogUnitsToPixelsX(tmpl.x);
    dialog->rect.top = originY + DialogUnitsToPixelsY(tmpl.y);
    dialog->rect.right = dialog->rect.left + DialogUnitsToPixelsX(tmpl.cx);
    dialog->rect.bottom = dialog->rect.top + DialogUnitsToPixelsY(tmpl.cy);
    Window& d = table.Add(std::move(dialog));
    d.children.reserve(tmpl.controlCount);
    for (size_t i = 0; i < tmpl.controlCount; ++i) {
        const DialogControl& c = tmpl.controls[i];
        auto control = std::make_unique<Window>();
        control->parent = d.handle;
        control->id = c.id;
        control->cls = c.cls;
        control->style = c.style;
        // Only static and button controls take their template text. Edit and combo box controls
        // start empty.
        if (c.cls == ControlClass::Static || c.cls == ControlClass::Button)
            control->text = c.text ? c.text : "";
        // A control whose template style has WS_DISABLED starts disabled.
        control->enabled = (c.style & WS_DISABLED) == 0;
        control->rect.left = d.rect.left + DialogUnitsToPixelsX(c.x);
        control->rect.top = d.rect.top + DialogUnitsToPixelsY(c.y);
        control->rect.right = control->rect.left + DialogUnitsToPixelsX(c.cx);
        control->rect.bottom = control->rect.top + DialogUnitsToPixelsY(c.cy);
        d.children.push_back(table.Add(std::move(control)).handle);
    }
    return d.handle;
}

namespace {

// Returns the first control in template order that has WS_TABSTOP and is enabled and visible.
HWND FirstTabStop(HWND dialog) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* d = table.Find(dialog);
    if (!d) return nullptr;
    for (HWND h : d->children) {
        Window* w = table.Find(h);
        if (w && (w->style & WS_TABSTOP) && w->enabled && w->visible) return h;
    }
    return nullptr;
}

}  // namespace

INT_PTR CallProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // The procedure is read under the lock and called after the lock is released. A control
    // handle, or a dialog without a procedure, gives 0.
    const DLGPROC proc = WithWindow(
        dialog, DLGPROC{nullptr}, [](Table&, Window& w) { return w.isDialog ? w.proc : nullptr; });
    return proc ? proc(dialog, message, wParam, lParam) : 0;
}

void InitDialog(HWND dialog, LPARAM init) {
    HWND first = FirstTabStop(dialog);
    // Focus goes to the first tab stop only when the procedure returns nonzero. A procedure that
    // returns 0 is left to set the focus itself.
    if (CallProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), init) && first)
        SetFocus(first);
}

bool DialogEnded(HWND dialog) {
    // An unknown handle counts as ended, so a destroyed dialog is treated as finished.
    return WithWindow(dialog, true, [](Table&, Window& w) { return w.ended; });
}

}  // namespace detail

// Repeating the same instance and template pair is ignored. Only the pointers are stored, so the
// templates must stay alive for as long as they can be looked up.
void RegisterDialogTemplates(HINSTANCE instance, const DialogTemplate* const* templates,
                             size_t count) {
    detail::Registry& registry = detail::Templates();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (size_t i = 0; i < count; ++i) {
        const auto entry = std::make_pair(instance, templates[i]);
        if (std::find(registry.templates.begin(), registry.templates.end(), entry) ==
            registry.templates.end())
            registry.templates.push_back(entry);
    }
}

}  // namespace platform
