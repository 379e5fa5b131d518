// What the files of the dialog layer share, and nothing outside platform/ includes: the
// table of windows (dialog_windows.cpp, which also handles the controls' messages), read by
// the dialog user (dialog_user.cpp) and by the Win32 calls (dialog_win32.cpp).
#pragma once

#include "platform/dialog.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::detail {

// Handles are numbers far from anything a pointer to our own memory or a small integer
// would be, so an application's window value is unlikely to alias one of ours; either way a
// handle means something only while the table holds it.
constexpr uintptr_t kHandleBase = 0x7E1D00000000ULL;
constexpr uintptr_t kHandleStep = 0x10;
inline const HWND kDesktop = reinterpret_cast<HWND>(kHandleBase);

// An edit's limit before the program sets one, as on Windows.
constexpr int kDefaultTextLimit = 30000;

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

    int limit = kDefaultTextLimit;
    int selStart = 0;
    int selEnd = 0;

    std::vector<std::string> items;
    int cursel = -1;

    UINT check = BST_UNCHECKED;

    int low = 0, high = 100, pos = 0, step = 10;

    DLGPROC proc = nullptr;
    LONG_PTR user = 0;
    LONG_PTR msgResult = 0;
    int templateId = 0;
    bool ended = false;
    bool modeless = false;   // CreateDialogParam's: the presenter sees it destroyed
    std::thread::id thread;  // the thread that created a dialog (GetActiveWindow)
    INT_PTR result = 0;
    std::vector<HWND> children;
    HWND focus = nullptr;

    bool IsDropDownList() const {
        return cls == ControlClass::ComboBox && (style & 0x3) == CBS_DROPDOWNLIST;
    }
    bool IsAutoCheckBox() const {
        return cls == ControlClass::Button && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
    }
    // What the user and GetWindowText see: a drop-down list shows its selected entry.
    std::string Shown() const {
        if (IsDropDownList())
            return cursel >= 0 && cursel < static_cast<int>(items.size()) ? items[cursel] : "";
        return text;
    }
};

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
    uintptr_t next = kHandleBase + kHandleStep;

    Window* Find(HWND h) {
        auto it = windows.find(reinterpret_cast<uintptr_t>(h));
        return it == windows.end() ? nullptr : it->second.get();
    }
    Window* Child(Window& dialog, int id) {
        for (HWND h : dialog.children) {
            Window* w = Find(h);
            if (w && w->id == id) return w;
        }
        return nullptr;
    }
    Window& Add(std::unique_ptr<Window> w) {
        w->handle = reinterpret_cast<HWND>(next);
        next += kHandleStep;
        Window& ref = *w;
        windows.emplace(reinterpret_cast<uintptr_t>(ref.handle), std::move(w));
        return ref;
    }
};

Table& Windows();

// The focus GetFocus reports: the calling thread's, as on Windows.
extern thread_local HWND tlsFocus;

// Runs `use` on the window under the table's lock; `fallback` for a handle the table does
// not hold.
template <typename T, typename F>
T WithWindow(HWND h, T fallback, F&& use) {
    Table& table = Windows();
    std::lock_guard<std::mutex> hold(table.lock);
    Window* w = table.Find(h);
    return w ? use(table, *w) : fallback;
}

std::string_view CText(LPARAM lParam);
// WM_GETTEXT's copy: capacity counts the NUL.
LRESULT CopyOut(const std::string& text, WPARAM capacity, LPARAM buffer);

// A message to a control, handled entirely under the table's lock.
LRESULT ControlMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam);

// Both under the table's lock.
void MoveBy(Table& table, Window& w, LONG dx, LONG dy);
void RemoveWindow(Table& table, HWND h);

const DialogTemplate* FindTemplate(HINSTANCE instance, LPCSTR name);
HWND CreateFromTemplate(const DialogTemplate& tmpl, HWND owner, DLGPROC proc);

// Calls the dialog's procedure without holding the table's lock.
INT_PTR CallProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void InitDialog(HWND dialog, LPARAM init);
bool DialogEnded(HWND dialog);

}  // namespace platform::detail
