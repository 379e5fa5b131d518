// Dialogs and message boxes without a screen. The system's dialog procedures are written
// against the Win32 dialog calls and run here unchanged: a dialog is built from a template
// (resources/), its procedure gets WM_INITDIALOG and WM_COMMAND as it would on Windows, and
// a presenter plays the user (types, picks, ticks, clicks, answers message boxes). The
// libraries install none; tests install the scripted one of tests/support. With no
// presenter installed nothing can be shown: creating a dialog fails (-1, or a null window)
// and MessageBox returns 0, which every caller already treats as "could not be shown".
//
// Geometry: the desktop is a fixed 1024 x 768 pixels. Dialog units become pixels with the
// base units of the templates' 8-point font, 6 x 13 pixels: x * 6 / 4 and y * 13 / 8, rounded
// to the nearest pixel. A window has no frame, so its client area is its window rectangle.
// A dialog is placed at its template position, counted from its owner's top left corner
// when the owner is one of our windows and from the desktop's otherwise.
//
// Windows are handles into one table owned by this layer; every call looks a handle up
// before it touches anything, so a stale, foreign or invented handle is refused, never
// dereferenced. An owner passed in by an application is kept only as a value. The table is
// locked, and no lock is held while a dialog procedure or the presenter runs, so dialogs
// may run on several threads and procedures may call back into the layer.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef VELM_WINTYPES_DIALOG
#define VELM_WINTYPES_DIALOG
typedef intptr_t LONG_PTR;
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
struct POINT {
    LONG x;
    LONG y;
};
typedef RECT* LPRECT;
typedef POINT* LPPOINT;
#endif

#ifndef LOWORD
#define LOWORD(l) (static_cast<WORD>(static_cast<uintptr_t>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<uintptr_t>(l) >> 16) & 0xFFFF))
#endif
#ifndef MAKELONG
#define MAKELONG(lo, hi)                                                \
    (static_cast<LONG>((static_cast<uint32_t>(static_cast<WORD>(lo))) | \
                       (static_cast<uint32_t>(static_cast<WORD>(hi)) << 16)))
#define MAKEWPARAM(lo, hi) (static_cast<WPARAM>(static_cast<uint32_t>(MAKELONG(lo, hi))))
#define MAKELPARAM(lo, hi) (static_cast<LPARAM>(static_cast<uint32_t>(MAKELONG(lo, hi))))
#endif
#ifndef MAKEINTRESOURCE
#define MAKEINTRESOURCE(i) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<uintptr_t>(r) >> 16) == 0)
#endif

// Messages.
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;

constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;

constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;

constexpr UINT CB_GETEDITSEL = 0x0140;
constexpr UINT CB_LIMITTEXT = 0x0141;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;

constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;

// Notifications, in the high word of WM_COMMAND's wParam.
constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD CBN_SELENDOK = 9;

constexpr LRESULT CB_OKAY = 0;
constexpr LRESULT CB_ERR = -1;

constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Command ids of the standard buttons, also the answers of MessageBox.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// MessageBox styles.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// SetWindowPos flags.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Window-data indexes of Get/SetWindowLongPtr (64-bit layout).
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;

// Window and control styles the templates use.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD CBS_DROPDOWN = 0x0002;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_SORT = 0x0100;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr DWORD SS_LEFT = 0x0000;

// Dialog templates: constexpr tables in resources/, one per dialog.
namespace platform {

enum class ControlClass : uint8_t { Static, Edit, ComboBox, Button, ProgressBar };

struct DialogControl {
    int id;  // -1 for a control without an id
    ControlClass cls;
    DWORD style;  // WS_VISIBLE is implied; WS_DISABLED starts it disabled
    const char* text;
    int16_t x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
    int id;
    DWORD style;
    int16_t x, y, cx, cy;  // dialog units
    const char* caption;
    const char* font;
    int16_t pointSize;
    const DialogControl* controls;
    size_t controlCount;
};

// The pixel sizes of the dialog-unit rule above.
constexpr int kDesktopWidth = 1024;
constexpr int kDesktopHeight = 768;
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int DialogUnitsToPixelsX(int units) {
    const int scaled = units * kBaseUnitX;
    return (scaled >= 0 ? scaled + 2 : scaled - 2) / 4;
}
constexpr int DialogUnitsToPixelsY(int units) {
    const int scaled = units * kBaseUnitY;
    return (scaled >= 0 ? scaled + 4 : scaled - 4) / 8;
}

// Makes a library's templates known to DialogBoxParam and CreateDialogParam under its
// module handle; a second registration of the same table changes nothing.
void RegisterDialogTemplates(HINSTANCE instance, const DialogTemplate* const* templates,
                             size_t count);

// A library's string table, the stand-in for its string resources: ids and texts as
// constexpr data in resources/, registered under its module handle for LoadString.
struct StringResource {
    UINT id;
    const char* text;
};
void RegisterStringTable(HINSTANCE instance, const StringResource* strings, size_t count);

// What a presenter (the "user") can do with one open dialog and see of it. Every action
// checks, as a screen would, that the dialog is still open and enabled and that the control
// exists, has the right kind and is enabled and visible; a refused action changes nothing,
// sends nothing and returns false with the reason in Refusal().
class DialogUser {
public:
    explicit DialogUser(HWND dialog);

    HWND Handle() const { return dialog_; }
    int TemplateId() const;
    bool Ended() const;
    INT_PTR Result() const;

    // Replaces an edit's text as typed: cut to the edit's limit, then EN_CHANGE.
    bool Type(int id, std::string_view text);
    // Picks the entry of a combo box with exactly this text: CBN_SELCHANGE, CBN_SELENDOK.
    bool Pick(int id, std::string_view entry);
    // Sets a check box by clicking it when its state differs.
    bool Check(int id, bool checked);
    // Clicks a button (an automatic check box toggles): BN_CLICKED.
    bool Click(int id);
    const std::string& Refusal() const { return refusal_; }

    // What the user sees; an unknown id reads as empty, disabled and hidden.
    std::string Text(int id) const;
    bool IsEnabled(int id) const;
    bool IsVisible(int id) const;
    bool IsChecked(int id) const;
    std::vector<std::string> Entries(int id) const;
    int Selected(int id) const;                   // combo box selection, -1 for none
    std::pair<int, int> Selection(int id) const;  // edit selection [start, end)
    int TextLimit(int id) const;
    // A progress bar's range [low, high], position and step; zeros for another control.
    std::pair<int, int> Range(int id) const;
    int Position(int id) const;
    int Step(int id) const;
    int FocusId() const;  // id of the focused control, 0 for none
    RECT Rect() const;

private:
    bool Refuse(std::string reason);
    HWND Control(int id, const char* action, bool (*kindOk)(ControlClass, DWORD));

    HWND dialog_;
    std::string refusal_;
};

// What happens to a modeless dialog (CreateDialogParam): no presenter runs it, but the
// presenter sees it created, painted (UpdateWindow) and destroyed.
enum class ModelessEvent { Created, Painted, Destroyed };

// Plays the user. RunDialog is called once a modal dialog is initialised and acts on it
// until it ends; returning false means the dialog could not be shown (DialogBoxParam then
// gives -1). A dialog still open when RunDialog returns is closed as the close box does it,
// with the IDCANCEL command; one that will not end even then gives -1.
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    virtual bool RunDialog(DialogUser& user) = 0;
    virtual int MessageBox(HWND owner, std::string_view text, std::string_view caption,
                           UINT style) = 0;
    virtual void Modeless(DialogUser&, ModelessEvent) {}
};

// Installs the presenter for every thread (nullptr removes it); returns the previous one.
std::shared_ptr<DialogPresenter> SetDialogPresenter(std::shared_ptr<DialogPresenter> presenter);

class ScopedPresenter {
public:
    explicit ScopedPresenter(std::shared_ptr<DialogPresenter> presenter)
        : previous_(SetDialogPresenter(std::move(presenter))) {}
    ~ScopedPresenter() { SetDialogPresenter(std::move(previous_)); }
    ScopedPresenter(const ScopedPresenter&) = delete;
    ScopedPresenter& operator=(const ScopedPresenter&) = delete;

private:
    std::shared_ptr<DialogPresenter> previous_;
};

}  // namespace platform

// The Win32 calls, over the table of windows.
INT_PTR DialogBoxParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init);
INT_PTR DialogBoxIndirectParam(HINSTANCE instance, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init);
HWND CreateDialogParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                       LPARAM init);
HWND CreateDialogIndirectParam(HINSTANCE instance, const platform::DialogTemplate* tmpl, HWND owner,
                               DLGPROC proc, LPARAM init);
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemText(HWND dialog, int id, LPSTR buffer, int capacity);
BOOL SetWindowText(HWND window, LPCSTR text);
int GetWindowText(HWND window, LPSTR buffer, int capacity);
int GetWindowTextLength(HWND window);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);

BOOL EnableWindow(HWND window, BOOL enable);  // TRUE when it was disabled before
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);  // TRUE when it was visible before
BOOL IsWindowVisible(HWND window);
HWND SetFocus(HWND window);  // the calling thread's previous focus
HWND GetFocus();

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND window, int index);

BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL ClientToScreen(HWND window, LPPOINT point);
HWND GetParent(HWND window);
HWND GetDesktopWindow();
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);

// The string `id` of the table registered under `instance`, cut to capacity - 1 characters
// and NUL-terminated; returns the characters copied, 0 (an empty buffer) when there is no
// such string.
int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int capacity);

// The window a new dialog is owned by when its caller has none: the calling thread's
// latest dialog still open, or null.
HWND GetActiveWindow();

// Painting: UpdateWindow sends a dialog WM_PAINT and shows the presenter the result;
// Begin/EndPaint only bracket it, as nothing is drawn.
#ifndef VELM_WINTYPES_PAINT
#define VELM_WINTYPES_PAINT
typedef void* HDC;
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};
typedef PAINTSTRUCT* LPPAINTSTRUCT;
#endif
BOOL UpdateWindow(HWND window);
HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);

// The mouse cursor: one per process; LoadCursor knows the system's arrow and hourglass.
#ifndef VELM_WINTYPES_CURSOR
#define VELM_WINTYPES_CURSOR
typedef void* HCURSOR;
#endif
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_WAIT MAKEINTRESOURCE(32514)
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
HCURSOR SetCursor(HCURSOR cursor);  // the previous one
HCURSOR GetCursor();

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
BOOL MessageBeep(UINT type);
void InitCommonControls();
