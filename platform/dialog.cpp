/*
 * Emulates Win32 windows and dialogs inside the process. Every dialog and control is a `Window`
 * record in one mutex-guarded table, keyed by made-up handle numbers, and messages to controls are
 * answered by per-class handlers. `DialogBoxParam` looks up a template registered with
 * `RegisterDialogTemplates` and builds the dialog and its controls. It calls the dialog procedure
 * with `WM_INITDIALOG`, then gives a `DialogUser` to the presenter installed by
 * `SetDialogPresenter`, which types, picks and clicks, and each action reaches the procedure as
 * `WM_COMMAND`. The table lock is released before any dialog procedure runs, so procedures may
 * call back into these functions. `ScriptedPresenter` plays back per-template step lists and
 * canned message-box answers, and it logs failures.
 */
#include "platform/dialog.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace platform {

namespace {

// Handles are numbers far from anything a pointer to our own memory or a small integer
// would be, so an application's window value is unlikely to alias one of ours; either way a
// handle means something only while the table holds it.
constexpr uintptr_t kHandleBase = 0x7E1D00000000ULL;
// Handles go up by 16 from the base. The base itself is the desktop, so the first window gets
// base+0x10 and the second base+0x20, and no number is reused after its window is destroyed.
constexpr uintptr_t kHandleStep = 0x10;
// The desktop is never in the table. `IsWindow`, `IsWindowEnabled`, `IsWindowVisible` and
// `GetWindowRect` check for it by value before any table lookup.
const HWND kDesktop = reinterpret_cast<HWND>(kHandleBase);

// An edit's limit before the program sets one, as on Windows.
constexpr int kDefaultTextLimit = 30000;
// `EM_LIMITTEXT` with 0, or with anything above this, sets the limit to this value.
constexpr int kMaxTextLimit = 0x7FFFFFFE;

// One record serves both dialogs and controls. Each class reads only its own group of fields, and
// `isDialog` tells the two kinds apart.
struct Window {
    HWND handle = nullptr;
    bool isDialog = false;
    HWND parent = nullptr;  // a dialog's owner as given; a control's dialog
    int id = 0;
    ControlClass cls = ControlClass::Static;
    DWORD style = 0;
    std::string text;
    bool enabled = true;
    bool visible = true;
    RECT rect = {};  // screen coordinates

    // Only `DialogUser::Type` cuts text to this limit. `WM_SETTEXT` stores the text whole.
    int limit = kDefaultTextLimit;
    // `EM_SETSEL` keeps `selStart` <= `selEnd`, both within the text length.
    int selStart = 0;
    int selEnd = 0;

    std::vector<std::string> items;
    // -1 means no entry is selected; otherwise it is an index into `items`, and it is moved
    // whenever entries are inserted or deleted before it.
    int cursel = -1;

    // `BM_SETCHECK` stores any value as given; `IsChecked` counts only `BST_CHECKED` as ticked.
    UINT check = BST_UNCHECKED;

    // Progress bar state, starting from a range of 0..100, position 0 and step 10.
    int low = 0, high = 100, pos = 0, step = 10;

    // Only `CallProc` calls this, and only for records with `isDialog` set.
    DLGPROC proc = nullptr;
    LONG_PTR user = 0;
    LONG_PTR msgResult = 0;
    // This is the id `ScriptedPresenter` matches scripts against.
    int templateId = 0;
    // `EndDialog` sets these two fields. The modal call reads `result` only when `ended` is true.
    bool ended = false;
    INT_PTR result = 0;
    // Holds the control handles in template order. `Child` returns the first control with a given
    // id, and `FirstTabStop` takes the first that qualifies, so this order matters.
    std::vector<HWND> children;
    // Holds the last control focused in this dialog, through `DialogUser::Control` or `SetFocus`.
    // `RemoveWindow` clears it when that control goes.
    HWND focus = nullptr;

    bool IsDropDownList() const {
        // The mask keeps the combo box type bits, so only a drop-down list matches.
        return cls == ControlClass::ComboBox && (style & 0x3) == CBS_DROPDOWNLIST;
    }
    bool IsAutoCheckBox() const {
        return cls == ControlClass::Button && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
    }
    bool IsCheckBox() const {
        const DWORD type = style & BS_TYPEMASK;
        return cls == ControlClass::Button && (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX);
    }
    // What the user and GetWindowText see: a drop-down list shows its selected entry.
    std::string Shown() const {
        // An out-of-range or -1 `cursel` shows as empty text.
        if (IsDropDownList())
            return cursel >= 0 && cursel < static_cast<int>(items.size()) ? items[cursel] : "";
        return text;
    }
};

// Owns every window through `unique_ptr`. `next` only grows, so a destroyed handle is never issued
// again.
struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
    uintptr_t next = kHandleBase + kHandleStep;

    // Returns null for unknown or destroyed handles and for the desktop. Callers must hold `lock`.
    Window* Find(HWND h) {
        auto it = windows.find(reinterpret_cast<uintptr_t>(h));
        return it == windows.end() ? nullptr : it->second.get();
    }
    // This is a linear scan in template order. Handles whose record is already gone are skipped.
    Window* Child(Window& dialog, int id) {
        for (HWND h : dialog.children) {
            Window* w = Find(h);
            if (w && w->id == id) return w;
        }
        return nullptr;
    }
    // The returned reference stays valid across later inserts, because the map moves only the
    // pointers, not the `Window` objects.
    Window& Add(std::unique_ptr<Window> w) {
        w->handle = reinterpret_cast<HWND>(next);
        next += kHandleStep;
        Window& ref = *w;
        windows.emplace(reinterpret_cast<uintptr_t>(ref.handle), std::move(w));
        return ref;
    }
};

// Function-local statics are built on first use; the language makes that first construction
// thread-safe.
Table& Windows() {
    static Table table;
    return table;
}

// Each thread has its own focus. `GetFocus` checks that the handle still exists before returning
// it.
thread_local HWND tlsFocus = nullptr;

struct Registry {
    std::mutex lock;
    // Entries hold the caller's template pointers. `FindTemplate` dereferences them later, so they
    // must stay valid while registered.
    std::vector<std::pair<HINSTANCE, const DialogTemplate*>> templates;
};

Registry& Templates() {
    static Registry registry;
    return registry;
}

struct PresenterSlot {
    std::mutex lock;
    // Callers take a copy of the pointer under the lock, so a presenter stays alive through a
    // dialog even if `SetDialogPresenter` replaces it meanwhile.
    std::shared_ptr<DialogPresenter> presenter;
};

PresenterSlot& Presenter() {
    static PresenterSlot slot;
    return slot;
}

std::shared_ptr<DialogPresenter> CurrentPresenter() {
    PresenterSlot& slot = Presenter();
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

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// The match ignores case. An empty prefix matches every entry.
bool IStartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// Sorted combo boxes order their entries without regard to letter case.
bool ISortsBefore(std::string_view a, std::string_view b) {
    // Compares lowered bytes as unsigned, and on a shared prefix the shorter string sorts first.
    // For example, "abc" sorts before "ABd" because 'c' < 'd', and "ab" sorts before "Abc".
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ua = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto ub = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ua != ub) return ua < ub;
    }
    return a.size() < b.size();
}

std::string_view CText(LPARAM lParam) {
    const char* s = reinterpret_cast<const char*>(lParam);
    // A null `lParam` reads as empty text instead of being dereferenced.
    return s ? std::string_view(s) : std::string_view();
}

// WM_GETTEXT's copy: capacity counts the NUL.
LRESULT CopyOut(const std::string& text, WPARAM capacity, LPARAM buffer) {
    char* out = reinterpret_cast<char*>(buffer);
    if (!out || capacity == 0) return 0;
    // For example, "Hello" with capacity 4 copies "Hel", writes the NUL at index 3 and returns 3.
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

// Searches from the entry after `start` (-1: from the first) round to `start` itself, as a
// combo box does.
template <typename Match>
LRESULT FindEntry(const Window& w, WPARAM start, Match match) {
    const int count = static_cast<int>(w.items.size());
    if (count == 0) return CB_ERR;
    // Going through `intptr_t` keeps a `WPARAM` of -1 as -1.
    int first = static_cast<int>(static_cast<intptr_t>(start));
    // For example, with 3 entries and start 1 the search checks 2, 0, 1. A start of -1, or one at
    // or past the count, begins at 0 and checks 0, 1, 2.
    first = (first < 0 || first >= count) ? 0 : first + 1;
    for (int k = 0; k < count; ++k) {
        const int i = (first + k) % count;
        if (match(w.items[i])) return i;
    }
    return CB_ERR;
}

LRESULT ComboMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    const int count = static_cast<int>(w.items.size());
    // Converted as signed so that -1 in `wParam` stays -1.
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case CB_ADDSTRING: {
        if (!lParam) return CB_ERR;
        const std::string_view entry = CText(lParam);
        int at = count;
        // The new entry goes after every entry that does not sort after it, so equal entries keep
        // their insertion order. For example, {"a","c"} plus "B" gives at=1.
        if (w.style & CBS_SORT) {
            at = 0;
            while (at < count && !ISortsBefore(entry, w.items[at])) ++at;
        }
        w.items.insert(w.items.begin() + at, std::string(entry));
        // Shifting `cursel` keeps the same entry selected after an insert before it.
        if (w.cursel >= at) ++w.cursel;
        return at;
    }
    case CB_INSERTSTRING: {
        // An index equal to the count, or -1, appends; anything larger is refused. This message
        // ignores `CBS_SORT`.
        if (!lParam || index > count) return CB_ERR;
        const int at = index < 0 ? count : index;
        w.items.insert(w.items.begin() + at, std::string(CText(lParam)));
        if (w.cursel >= at) ++w.cursel;
        return at;
    }
    case CB_DELETESTRING:
        if (index < 0 || index >= count) return CB_ERR;
        w.items.erase(w.items.begin() + index);
        // Deleting the selected entry clears the selection; deleting an entry before it shifts it
        // down.
        if (w.cursel == index)
            w.cursel = -1;
        else if (w.cursel > index)
            --w.cursel;
        // Returns the number of entries left.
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
        // An out-of-range index, -1 included, clears the selection and also returns `CB_ERR`.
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
        // Copies the terminating NUL as well, so the buffer must hold the length plus one.
        std::memcpy(reinterpret_cast<char*>(lParam), entry.c_str(), entry.size() + 1);
        return static_cast<LRESULT>(entry.size());
    }
    case CB_FINDSTRINGEXACT: {
        const std::string_view wanted = CText(lParam);
        // The match is exact in length but ignores case.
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
        // The selection changes only when a match is found.
        if (found != CB_ERR) w.cursel = static_cast<int>(found);
        return found;
    }
    case CB_LIMITTEXT:
        // The call is accepted, but no limit is stored for combo boxes.
        return TRUE;
    case WM_SETTEXT:
        // A drop-down list keeps no text of its own. Setting text selects the first entry equal to
        // it, ignoring case, and fails when there is none.
        if (w.IsDropDownList()) {
            const std::string_view wanted = CText(lParam);
            const LRESULT found =
                FindEntry(w, static_cast<WPARAM>(-1), [&](const std::string& e) { return IEquals(e, wanted); });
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
        // For example, 0 or 0x80000000 both give `kMaxTextLimit`, and 50 gives 50.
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
        // Clamps both ends to the text, then orders them. With length 5, (7, 2) becomes start 5
        // and end 2, then is swapped to (2, 5).
        if (end < 0 || end > length) end = length;
        if (start > length) start = length;
        if (start > end) std::swap(start, end);
        w.selStart = start;
        w.selEnd = end;
        return 0;
    }
    case EM_GETSEL: {
        // The full values are written to both out-pointers, even when they are too large for the
        // packed return value.
        if (auto* out = reinterpret_cast<DWORD*>(wParam)) *out = static_cast<DWORD>(w.selStart);
        if (auto* out = reinterpret_cast<DWORD*>(lParam)) *out = static_cast<DWORD>(w.selEnd);
        // `MAKELONG` holds 16 bits per half, so positions past 0xFFFF return -1 instead.
        if (w.selStart > 0xFFFF || w.selEnd > 0xFFFF) return -1;
        return MAKELONG(w.selStart, w.selEnd);
    }
    case WM_SETTEXT:
        // Text the program sets is neither limited nor announced with EN_CHANGE.
        w.text = std::string(CText(lParam));
        // New text puts the caret back at 0 with nothing selected.
        w.selStart = w.selEnd = 0;
        return TRUE;
    default:
        return 0;
    }
}

LRESULT ButtonMessage(Window& w, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case BM_SETCHECK:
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
        // Returns the previous range, packed as low word and high word.
        const LRESULT old = MAKELONG(w.low, w.high);
        // Each half of `lParam` is read as a signed 16-bit value.
        w.low = static_cast<int16_t>(LOWORD(lParam));
        w.high = static_cast<int16_t>(HIWORD(lParam));
        // Re-clamps the current position to the new range.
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
        // A nonzero `wParam` asks for the low bound; zero asks for the high bound.
        return wParam ? w.low : w.high;
    case PBM_SETPOS:
        w.pos = clamp(static_cast<int>(static_cast<intptr_t>(wParam)));
        // Like the other position messages, this returns the position before the change.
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
        // For example, with range 0..100, step 10 and position 95, the sum is 105, which wraps to
        // 0+5=5.
        if (w.pos > w.high) w.pos = w.low + (w.pos - w.high);  // the bar starts over
        w.pos = clamp(w.pos);
        return previous;
    case PBM_GETPOS:
        return w.pos;
    default:
        return 0;
    }
}

// A message to a control, handled entirely under the table's lock.
LRESULT ControlMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    // Text reads are answered the same way for every class, through `Shown`.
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
        // A button's `WM_SETTEXT` falls through to the shared text store below.
        if (message != WM_SETTEXT) return ButtonMessage(w, message, wParam, lParam);
        break;
    case ControlClass::Static:
        break;
    }
    // Only statics and buttons reach this point; edits and combo boxes handle `WM_SETTEXT`
    // themselves.
    if (message == WM_SETTEXT) {
        w.text = std::string(CText(lParam));
        return TRUE;
    }
    return 0;
}

// Recurses into the children so that controls follow their dialog. Controls have no children, so
// the depth is one.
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
    // The child list is moved out before erasing, since `w` is still used below to unlink the
    // window from its dialog.
    const std::vector<HWND> children = std::move(w->children);
    for (HWND child : children) table.windows.erase(reinterpret_cast<uintptr_t>(child));
    if (!w->isDialog) {
        // A destroyed control is taken out of its dialog's list, and out of the dialog's focus if
        // it held it.
        if (Window* dialog = table.Find(w->parent)) {
            auto& list = dialog->children;
            list.erase(std::remove(list.begin(), list.end(), h), list.end());
            if (dialog->focus == h) dialog->focus = nullptr;
        }
    }
    // This erase comes last because `w` points into the entry being erased.
    table.windows.erase(reinterpret_cast<uintptr_t>(h));
}

const DialogTemplate* FindTemplate(HINSTANCE instance, LPCSTR name) {
    // Templates are named by number only; a string name is never read.
    if (!IS_INTRESOURCE(name)) return nullptr;
    // The numeric name is the value `MAKEINTRESOURCE` packed into the pointer.
    const int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
    Registry& registry = Templates();
    std::lock_guard<std::mutex> hold(registry.lock);
    // Both instance and id must match; the first registered match wins.
    for (const auto& [owner, tmpl] : registry.templates)
        if (owner == instance && tmpl->id == id) return tmpl;
    return nullptr;
}

HWND CreateFromTemplate(const DialogTemplate& tmpl, HWND owner, DLGPROC proc) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    LONG originX = 0, originY = 0;
    // Template coordinates are relative to the owner's top-left. An unknown owner, the desktop
    // included, gives origin 0,0.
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
    dialog->rect.left = originX + DialogUnitsToPixelsX(tmpl.x);
    dialog->rect.top = originY + DialogUnitsToPixelsY(tmpl.y);
    dialog->rect.right = dialog->rect.left + DialogUnitsToPixelsX(tmpl.cx);
    dialog->rect.bottom = dialog->rect.top + DialogUnitsToPixelsY(tmpl.cy);
    // The dialog is added first so that it has a handle, which each control stores as its parent.
    Window& d = table.Add(std::move(dialog));
    d.children.reserve(tmpl.controlCount);
    for (size_t i = 0; i < tmpl.controlCount; ++i) {
        const DialogControl& c = tmpl.controls[i];
        auto control = std::make_unique<Window>();
        control->parent = d.handle;
        control->id = c.id;
        control->cls = c.cls;
        control->style = c.style;
        // Only statics and buttons take text from the template; edits and combo boxes start empty.
        if (c.cls == ControlClass::Static || c.cls == ControlClass::Button)
            control->text = c.text ? c.text : "";
        // `WS_DISABLED` sets the enabled flag. Every control starts visible, whatever its
        // `WS_VISIBLE` bit.
        control->enabled = (c.style & WS_DISABLED) == 0;
        control->rect.left = d.rect.left + DialogUnitsToPixelsX(c.x);
        control->rect.top = d.rect.top + DialogUnitsToPixelsY(c.y);
        control->rect.right = control->rect.left + DialogUnitsToPixelsX(c.cx);
        control->rect.bottom = control->rect.top + DialogUnitsToPixelsY(c.cy);
        d.children.push_back(table.Add(std::move(control)).handle);
    }
    return d.handle;
}

// Returns the first control in template order with `WS_TABSTOP` that is enabled and visible, or
// null.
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

template <typename T, typename F>
T WithWindow(HWND h, T fallback, F&& use) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* w = table.Find(h);
    return w ? use(table, *w) : fallback;
}

INT_PTR CallProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // The procedure is read under the lock but called after the lock is released, so it can call
    // back into these functions.
    const DLGPROC proc =
        WithWindow(dialog, DLGPROC{nullptr}, [](Table&, Window& w) { return w.isDialog ? w.proc : nullptr; });
    return proc ? proc(dialog, message, wParam, lParam) : 0;
}

void InitDialog(HWND dialog, LPARAM init) {
    HWND first = FirstTabStop(dialog);
    // The procedure gets the first tab stop in `wParam`. A nonzero answer moves focus there, as on
    // Windows.
    if (CallProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), init) && first)
        SetFocus(first);
}

bool DialogEnded(HWND dialog) {
    // A dialog that no longer exists counts as ended.
    return WithWindow(dialog, true, [](Table&, Window& w) { return w.ended; });
}

// Gives the default answer: the first button of the box's button set.
int FirstButton(UINT style) {
    switch (style & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
        return IDYES;
    case MB_RETRYCANCEL:
        return IDRETRY;
    default:
        return IDOK;
    }
}

// These kind checks are passed to `DialogUser::Control`. `IsClickKind` accepts every button except
// group boxes.
bool IsEditKind(ControlClass cls, DWORD) { return cls == ControlClass::Edit; }
bool IsComboKind(ControlClass cls, DWORD) { return cls == ControlClass::ComboBox; }
bool IsCheckKind(ControlClass cls, DWORD style) {
    const DWORD type = style & BS_TYPEMASK;
    return cls == ControlClass::Button && (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX);
}
bool IsClickKind(ControlClass cls, DWORD style) {
    return cls == ControlClass::Button && (style & BS_TYPEMASK) != BS_GROUPBOX;
}

}  // namespace

// An identical (instance, template) pair is added only once. Two templates with the same id are
// both kept, and `FindTemplate` returns the earlier one.
void RegisterDialogTemplates(HINSTANCE instance, const DialogTemplate* const* templates,
                             size_t count) {
    Registry& registry = Templates();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (size_t i = 0; i < count; ++i) {
        const auto entry = std::make_pair(instance, templates[i]);
        if (std::find(registry.templates.begin(), registry.templates.end(), entry) ==
            registry.templates.end())
            registry.templates.push_back(entry);
    }
}

std::shared_ptr<DialogPresenter> SetDialogPresenter(std::shared_ptr<DialogPresenter> presenter) {
    PresenterSlot& slot = Presenter();
    std::lock_guard<std::mutex> hold(slot.lock);
    // After the swap, `presenter` holds the old one, which goes back to the caller.
    std::swap(slot.presenter, presenter);
    return presenter;
}

// ---- DialogUser ----

DialogUser::DialogUser(HWND dialog) : dialog_(dialog) {}

int DialogUser::TemplateId() const {
    // Returns 0 once the dialog is gone.
    return WithWindow(dialog_, 0, [](Table&, Window& w) { return w.templateId; });
}

bool DialogUser::Ended() const { return DialogEnded(dialog_); }

INT_PTR DialogUser::Result() const {
    return WithWindow(dialog_, INT_PTR{-1}, [](Table&, Window& w) { return w.result; });
}

// Returns false so that callers can write `return Refuse(...)`.
bool DialogUser::Refuse(std::string reason) {
    refusal_ = std::move(reason);
    return false;
}

// Checks are made in a fixed order: the dialog exists, is not ended, is enabled and visible, then
// the control exists, is of the right kind, and is enabled and visible. The first check that fails
// sets the reason, for example "click 7: no such control".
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
            found = c->handle;
            // The dialog's focus is recorded under the lock; the thread's focus is set after the
            // lock is released.
            d->focus = found;
        }
    }
    // The reason is built under the table lock but stored after it is released.
    if (!found) {
        Refuse(std::move(reason));
        return nullptr;
    }
    tlsFocus = found;
    refusal_.clear();
    return found;
}

bool DialogUser::Type(int id, std::string_view text) {
    HWND control = Control(id, "type into", IsEditKind);
    if (!control) return false;
    WithWindow(control, 0, [&](Table&, Window& w) {
        // Typing replaces the whole content, cut to the edit's limit, and puts the caret at the
        // end.
        w.text = std::string(text.substr(0, static_cast<size_t>(w.limit)));
        w.selStart = w.selEnd = static_cast<int>(w.text.size());
        return 0;
    });
    // `EN_CHANGE` goes to the procedure only after `WithWindow` has released the lock.
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(control));
    return true;
}

bool DialogUser::Pick(int id, std::string_view entry) {
    HWND control = Control(id, "pick in", IsComboKind);
    if (!control) return false;
    const bool picked = WithWindow(control, false, [&](Table&, Window& w) {
        for (size_t i = 0; i < w.items.size(); ++i) {
            // The comparison is exact and case-sensitive, unlike `CB_FINDSTRINGEXACT`.
            if (w.items[i] == entry) {
                w.cursel = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    if (!picked) return Refuse("pick in " + std::to_string(id) + ": no entry '" + std::string(entry) + "'");
    // `CBN_SELCHANGE` is sent first, then `CBN_SELENDOK`.
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, CBN_SELENDOK), reinterpret_cast<LPARAM>(control));
    return true;
}

bool DialogUser::Check(int id, bool checked) {
    HWND control = Control(id, "tick", IsCheckKind);
    if (!control) return false;
    // It clicks only when the state differs. A click toggles only auto check boxes, so a plain
    // `BS_CHECKBOX` changes only if the procedure sets it in answer to `BN_CLICKED`.
    if (IsChecked(id) == checked) return true;
    return Click(id);
}

bool DialogUser::Click(int id) {
    HWND control = Control(id, "click", IsClickKind);
    if (!control) return false;
    WithWindow(control, 0, [](Table&, Window& w) {
        // The check is toggled before `BN_CLICKED`, so the procedure reads the new state.
        if (w.IsAutoCheckBox()) w.check = w.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        return 0;
    });
    CallProc(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    return true;
}

namespace {
template <typename T, typename F>
T WithChild(HWND dialog, int id, T fallback, F&& use) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* d = table.Find(dialog);
    Window* c = d && d->isDialog ? table.Child(*d, id) : nullptr;
    return c ? use(*d, *c) : fallback;
}
}  // namespace

std::string DialogUser::Text(int id) const {
    return WithChild(dialog_, id, std::string(), [](Window&, Window& c) { return c.Shown(); });
}

bool DialogUser::IsEnabled(int id) const {
    // A control counts as enabled only when both it and its dialog are.
    return WithChild(dialog_, id, false, [](Window& d, Window& c) { return d.enabled && c.enabled; });
}

bool DialogUser::IsVisible(int id) const {
    return WithChild(dialog_, id, false, [](Window& d, Window& c) { return d.visible && c.visible; });
}

bool DialogUser::IsChecked(int id) const {
    return WithChild(dialog_, id, false, [](Window&, Window& c) { return c.check == BST_CHECKED; });
}

std::vector<std::string> DialogUser::Entries(int id) const {
    return WithChild(dialog_, id, std::vector<std::string>(), [](Window&, Window& c) { return c.items; });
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

// Reads the dialog's own focus record, not the thread's focus. It returns 0 when nothing is
// focused or the focused control is gone.
int DialogUser::FocusId() const {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* d = table.Find(dialog_);
    Window* f = d ? table.Find(d->focus) : nullptr;
    return f ? f->id : 0;
}

RECT DialogUser::Rect() const {
    return WithWindow(dialog_, RECT{}, [](Table&, Window& w) { return w.rect; });
}

// ---- ScriptedPresenter ----

namespace script {
ScriptStep Type(int id, std::string text) {
    // Each step pairs a description, used in failure messages, with the action it runs on the
    // `DialogUser`.
    return {"type '" + text + "' into " + std::to_string(id),
            [id, text](DialogUser& u) { return u.Type(id, text); }};
}
ScriptStep Pick(int id, std::string entry) {
    return {"pick '" + entry + "' in " + std::to_string(id),
            [id, entry](DialogUser& u) { return u.Pick(id, entry); }};
}
ScriptStep Check(int id, bool checked) {
    return {std::string(checked ? "tick " : "untick ") + std::to_string(id),
            [id, checked](DialogUser& u) { return u.Check(id, checked); }};
}
ScriptStep Click(int id) {
    return {"click " + std::to_string(id), [id](DialogUser& u) { return u.Click(id); }};
}
ScriptStep Inspect(std::function<void(DialogUser&)> look) {
    // An inspection never refuses; whatever it checks must be reported by the caller's own
    // function.
    return {"inspect", [look = std::move(look)](DialogUser& u) {
                look(u);
                return true;
            }};
}
}  // namespace script

// Scripts queue per template id. Each script is used by exactly one showing, and scripts for the
// same id are used in the order they were added.
ScriptedPresenter& ScriptedPresenter::Script(int templateId, std::vector<ScriptStep> steps) {
    std::lock_guard<std::mutex> hold(lock_);
    scripts_.emplace_back(templateId, std::move(steps));
    return *this;
}

ScriptedPresenter& ScriptedPresenter::AnswerBoxes(std::vector<int> answers) {
    std::lock_guard<std::mutex> hold(lock_);
    // Answers append to the queue; `MessageBox` takes them from the front, one per box.
    answers_.insert(answers_.end(), answers.begin(), answers.end());
    return *this;
}

std::vector<MessageBoxRecord> ScriptedPresenter::Boxes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
}

std::vector<std::string> ScriptedPresenter::Failures() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
}

std::vector<int> ScriptedPresenter::Shown() const {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_;
}

void ScriptedPresenter::Fail(std::string failure) {
    std::lock_guard<std::mutex> hold(lock_);
    failures_.push_back(std::move(failure));
}

// Records the showing, then takes and removes the first script for this template. With no script
// it logs a failure and returns false, and the modal call then returns -1.
bool ScriptedPresenter::RunDialog(DialogUser& user) {
    const int id = user.TemplateId();
    const std::string name = "dialog " + std::to_string(id);
    std::vector<ScriptStep> steps;
    {
        std::lock_guard<std::mutex> hold(lock_);
        shown_.push_back(id);
        auto it = std::find_if(scripts_.begin(), scripts_.end(),
                               [id](const auto& s) { return s.first == id; });
        if (it == scripts_.end()) {
            failures_.push_back(name + ": no script");
            return false;
        }
        // The steps are moved out so that the script entry can be erased and cannot run again.
        steps = std::move(it->second);
        scripts_.erase(it);
    }
    // Steps run without the presenter's lock: a click may open a nested dialog, which comes
    // back here for its own script.
    for (size_t i = 0; i < steps.size(); ++i) {
        // Once a step ends the dialog, the next step is logged as a failure and the rest are
        // skipped.
        if (user.Ended()) {
            Fail(name + ": ended before '" + steps[i].what + "'");
            break;
        }
        // A refused step is logged with the `DialogUser`'s reason, and the later steps still run.
        if (!steps[i].act(user)) Fail(name + ": " + steps[i].what + " refused (" + user.Refusal() + ")");
    }
    // Returns true even after failed steps; they are read back through `Failures()`.
    return true;
}

int ScriptedPresenter::MessageBox(HWND owner, std::string_view text, std::string_view caption,
                                  UINT style) {
    std::lock_guard<std::mutex> hold(lock_);
    // With no queued answer, the box takes the first button of its set.
    int answer = FirstButton(style);
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.erase(answers_.begin());
    }
    // Every box is recorded, whether its answer came from the queue or the default.
    boxes_.push_back({owner, std::string(text), std::string(caption), style, answer});
    return answer;
}

}  // namespace platform

using platform::Table;
using platform::Window;
using platform::Windows;

// ---- Win32 calls ----

INT_PTR DialogBoxIndirectParam(HINSTANCE, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init) {
    // Any exception inside returns -1, like the other failures here.
    return platform::NoThrow(INT_PTR{-1}, [&]() -> INT_PTR {
        std::shared_ptr<platform::DialogPresenter> presenter = platform::CurrentPresenter();
        // With no presenter or no template, no window is created and -1 is returned.
        if (!presenter || !tmpl) return -1;
        HWND dialog = platform::CreateFromTemplate(*tmpl, owner, proc);
        // The owner cannot be used while its modal child is up, as on a screen.
        const bool ownerDisabled = platform::WithWindow(owner, false, [](Table&, Window& w) {
            // The owner is disabled only if it is a dialog that is enabled now; only then does
            // `Cleanup` enable it again.
            if (!w.isDialog || !w.enabled) return false;
            w.enabled = false;
            return true;
        });
        // A modal dialog lives exactly as long as this call, whatever ends it.
        struct Cleanup {
            HWND dialog, owner;
            bool reenable;
            ~Cleanup() {
                if (reenable) EnableWindow(owner, TRUE);
                DestroyWindow(dialog);
            }
        } cleanup{dialog, owner, ownerDisabled};
        // A procedure that calls `EndDialog` during `WM_INITDIALOG` skips the presenter entirely.
        platform::InitDialog(dialog, init);
        bool shown = true;
        if (!platform::DialogEnded(dialog)) {
            platform::DialogUser user(dialog);
            try {
                shown = presenter->RunDialog(user);
            } catch (...) {
                // An exception from the presenter is treated like a dialog that was never shown,
                // and the call returns -1.
                shown = false;
            }
            // A dialog the presenter left open is cancelled as if its Cancel button were clicked.
            // `GetDlgItem` gives null when the dialog has no `IDCANCEL` control.
            if (shown && IsWindow(dialog) && !platform::DialogEnded(dialog))
                SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        }
        INT_PTR result = -1;
        // The dialog is still in the table here, since `Cleanup` has not run yet. A dialog that
        // never ended gives -1.
        if (shown)
            result = platform::WithWindow(dialog, INT_PTR{-1},
                                          [](Table&, Window& w) { return w.ended ? w.result : INT_PTR{-1}; });
        return result;
    });
}

INT_PTR DialogBoxParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init) {
    // An unknown or string name gives a null template, so the call returns -1.
    return DialogBoxIndirectParam(instance, platform::FindTemplate(instance, templateName), owner,
                                  proc, init);
}

HWND CreateDialogIndirectParam(HINSTANCE, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init) {
    // A modeless dialog is built and initialized, but no presenter is run; it stays until
    // `DestroyWindow`.
    return platform::NoThrow(HWND{nullptr}, [&]() -> HWND {
        if (!platform::CurrentPresenter() || !tmpl) return nullptr;
        HWND dialog = platform::CreateFromTemplate(*tmpl, owner, proc);
        platform::InitDialog(dialog, init);
        return dialog;
    });
}

HWND CreateDialogParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init) {
    return CreateDialogIndirectParam(instance, platform::FindTemplate(instance, templateName),
                                     owner, proc, init);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    return platform::WithWindow(dialog, FALSE, [&](Table&, Window& w) {
        // Only dialogs can be ended; a control handle returns `FALSE`.
        if (!w.isDialog) return FALSE;
        w.ended = true;
        w.result = result;
        return TRUE;
    });
}

BOOL DestroyWindow(HWND window) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    // The desktop is not in the table, so destroying it returns `FALSE`.
    if (!table.Find(window)) return FALSE;
    platform::RemoveWindow(table, window);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    if (window == platform::kDesktop) return TRUE;
    return platform::WithWindow(window, FALSE, [](Table&, Window&) { return TRUE; });
}

HWND GetDlgItem(HWND dialog, int id) {
    return platform::WithWindow(dialog, HWND{nullptr}, [&](Table& table, Window& d) -> HWND {
        if (!d.isDialog) return nullptr;
        Window* c = table.Child(d, id);
        return c ? c->handle : nullptr;
    });
}

int GetDlgCtrlID(HWND control) {
    // A dialog handle gives 0; only controls report their id.
    return platform::WithWindow(control, 0, [](Table&, Window& w) { return w.isDialog ? 0 : w.id; });
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::NoThrow(LRESULT{0}, [&]() -> LRESULT {
        bool isDialog = false;
        // Control messages are answered under the lock. Dialog messages leave it first so that the
        // procedure can run without the lock.
        const LRESULT handled = platform::WithWindow(window, LRESULT{0}, [&](Table&, Window& w) {
            isDialog = w.isDialog;
            return isDialog ? LRESULT{0} : platform::ControlMessage(w, message, wParam, lParam);
        });
        if (!isDialog) return handled;
        const INT_PTR result = platform::CallProc(window, message, wParam, lParam);
        // Any nonzero answer from the procedure is returned, and the default handling below is
        // skipped.
        if (result) return result;
        // What the default dialog procedure does with what the procedure left alone.
        switch (message) {
        case WM_CLOSE:
            // An unanswered `WM_CLOSE` becomes a click on Cancel sent to the procedure.
            return platform::CallProc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                                      reinterpret_cast<LPARAM>(GetDlgItem(window, IDCANCEL)));
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
            return platform::WithWindow(window, LRESULT{0}, [&](Table&, Window& w) -> LRESULT {
                if (message == WM_SETTEXT) {
                    w.text = std::string(platform::CText(lParam));
                    return TRUE;
                }
                if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(w.text.size());
                return platform::CopyOut(w.text, wParam, lParam);
            });
        default:
            return 0;
        }
    });
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessage(control, message, wParam, lParam) : 0;
}

BOOL SetWindowText(HWND window, LPCSTR text) {
    // Only a result of exactly `TRUE` counts, so a drop-down list given a name it lacks (`CB_ERR`)
    // yields `FALSE`.
    return SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) == TRUE;
}

int GetWindowText(HWND window, LPSTR buffer, int capacity) {
    // The buffer is emptied first, so an unknown window leaves it as "".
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
        if (buffer && capacity > 0) buffer[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowText(control, buffer, capacity));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    // Returns `TRUE` for any existing control, whatever its class.
    SendMessage(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    // A missing control answers 0, which reads as unchecked.
    return static_cast<UINT>(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL EnableWindow(HWND window, BOOL enable) {
    return platform::WithWindow(window, FALSE, [&](Table&, Window& w) {
        // Returns whether the window was disabled before, as on Windows.
        const BOOL wasDisabled = !w.enabled;
        w.enabled = enable != FALSE;
        return wasDisabled;
    });
}

BOOL IsWindowEnabled(HWND window) {
    if (window == platform::kDesktop) return TRUE;
    return platform::WithWindow(window, FALSE, [](Table&, Window& w) { return w.enabled ? TRUE : FALSE; });
}

BOOL ShowWindow(HWND window, int command) {
    return platform::WithWindow(window, FALSE, [&](Table&, Window& w) {
        const BOOL wasVisible = w.visible;
        // Any command other than `SW_HIDE` shows the window.
        w.visible = command != SW_HIDE;
        return wasVisible;
    });
}

BOOL IsWindowVisible(HWND window) {
    if (window == platform::kDesktop) return TRUE;
    return platform::WithWindow(window, FALSE, [](Table& table, Window& w) -> BOOL {
        // A control is visible only when both its own flag and its dialog's are set.
        if (!w.visible) return FALSE;
        if (w.isDialog) return TRUE;
        Window* d = table.Find(w.parent);
        return d && d->visible;
    });
}

HWND SetFocus(HWND window) {
    // The previous focus is read before anything changes, so it can be returned.
    HWND previous = GetFocus();
    if (!window) {
        platform::tlsFocus = nullptr;
        return previous;
    }
    const bool known = platform::WithWindow(window, false, [&](Table& table, Window& w) {
        // For a control, the owning dialog's focus record is updated as well.
        if (Window* d = w.isDialog ? nullptr : table.Find(w.parent)) d->focus = w.handle;
        return true;
    });
    // For an unknown window, focus stays where it was and null is returned.
    if (!known) return nullptr;
    platform::tlsFocus = window;
    return previous;
}

HWND GetFocus() {
    HWND focus = platform::tlsFocus;
    // A focused window destroyed since then reads as no focus.
    return focus && IsWindow(focus) ? focus : nullptr;
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
    return platform::WithWindow(window, LONG_PTR{0}, [&](Table&, Window& w) -> LONG_PTR {
        // Controls keep no dialog slots, so this returns 0 and changes nothing.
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
    return platform::WithWindow(window, LONG_PTR{0}, [&](Table&, Window& w) -> LONG_PTR {
        switch (index) {
        case DWLP_USER:
            return w.isDialog ? w.user : 0;
        case DWLP_MSGRESULT:
            return w.isDialog ? w.msgResult : 0;
        case DWLP_DLGPROC:
            return w.isDialog ? reinterpret_cast<LONG_PTR>(w.proc) : 0;
        case GWLP_ID:
            return w.id;
        case GWL_STYLE:
            // Combines the stored style with the current state, so `WS_VISIBLE` and `WS_DISABLED`
            // follow `ShowWindow` and `EnableWindow`.
            return static_cast<LONG_PTR>(w.style | (w.visible ? WS_VISIBLE : 0) |
                                         (w.enabled ? 0 : WS_DISABLED));
        default:
            return 0;
        }
    });
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    if (!rect) return FALSE;
    if (window == platform::kDesktop) {
        *rect = RECT{0, 0, platform::kDesktopWidth, platform::kDesktopHeight};
        return TRUE;
    }
    return platform::WithWindow(window, FALSE, [&](Table&, Window& w) {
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

BOOL ClientToScreen(HWND window, LPPOINT point) {
    RECT r;
    if (!point || !GetWindowRect(window, &r)) return FALSE;
    point->x += r.left;
    point->y += r.top;
    return TRUE;
}

HWND GetParent(HWND window) {
    return platform::WithWindow(window, HWND{nullptr}, [](Table&, Window& w) { return w.parent; });
}

HWND GetDesktopWindow() { return platform::kDesktop; }

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
    return platform::WithWindow(window, FALSE, [&](Table& table, Window& w) {
        if (!(flags & SWP_NOSIZE)) {
            // A negative size clamps to 0. The size is set before the move, so the move shifts the
            // resized rectangle.
            w.rect.right = w.rect.left + std::max(cx, 0);
            w.rect.bottom = w.rect.top + std::max(cy, 0);
        }
        // The move is the difference to the new top-left, applied to the children too.
        if (!(flags & SWP_NOMOVE)) platform::MoveBy(table, w, x - w.rect.left, y - w.rect.top);
        if (flags & SWP_SHOWWINDOW) w.visible = true;
        if (flags & SWP_HIDEWINDOW) w.visible = false;
        return TRUE;
    });
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    // The repaint flag is ignored.
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);
}

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    return platform::NoThrow(0, [&] {
        std::shared_ptr<platform::DialogPresenter> presenter = platform::CurrentPresenter();
        // With no presenter, the box is not shown and the answer is 0.
        if (!presenter) return 0;
        // A box without a caption is titled "Error", as on Windows.
        return presenter->MessageBox(owner, text ? text : "", caption ? caption : "Error", style);
    });
}

BOOL MessageBeep(UINT) { return TRUE; }

void InitCommonControls() {}
