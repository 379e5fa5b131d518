/*
 * Defines the driver library's connect and host-logging dialogs as constant tables, which
 * RegisterDriverDialogs passes through kDriverDialogs to the platform dialog layer under a module
 * handle. The two templates share one style, font, origin and width. Each takes its control count
 * from std::size of its array, so editing a table needs no count changed by hand.
 */
#include "resources/driver_dialogs.h"

#include <iterator>

using platform::ControlClass;
using platform::DialogControl;
using platform::DialogTemplate;

namespace {

// Unlike the setup library's dialog style, this one has no WS_VISIBLE.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
constexpr const char* kFont = "MS Sans Serif";
constexpr int16_t kFontPoints = 8;

// The system combo box is 74 high because, for a drop-down list, that height includes the opened
// list, and CBS_SORT keeps its entries sorted. Of the labels, only IDC_DSN_LABEL has its own id,
// so it alone can be reached by id; the others share -1. The & in each label marks its mnemonic
// letter, and ES_PASSWORD masks both password fields.
constexpr DialogControl kConnectControls[] = {
    {IDC_DSN_LABEL, ControlClass::Static, SS_LEFT, "Data Source &Name:", 15, 6, 65, 10},
    {IDC_DSN, ControlClass::Edit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, nullptr, 85, 6, 110, 12},
    {-1, ControlClass::Static, SS_LEFT, "&System Name:", 15, 24, 47, 8},
    {IDC_SYSTEM, ControlClass::ComboBox, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP,
     nullptr, 85, 24, 110, 74},
    {-1, ControlClass::Button, BS_GROUPBOX, "Account", 10, 40, 190, 57},
    {-1, ControlClass::Static, SS_LEFT, "&Account Name:", 15, 59, 63, 8},
    {IDC_ACCOUNT, ControlClass::Edit, WS_BORDER | WS_TABSTOP, nullptr, 85, 57, 110, 12},
    {-1, ControlClass::Static, SS_LEFT, "Pass&word:", 15, 78, 63, 8},
    {IDC_ACCPSWD, ControlClass::Edit, ES_PASSWORD | WS_BORDER | WS_TABSTOP, nullptr, 85, 75, 110,
     12},
    {-1, ControlClass::Button, BS_GROUPBOX, "User", 10, 100, 190, 57},
    {-1, ControlClass::Static, SS_LEFT, "&User ID:", 14, 118, 65, 10},
    {IDC_UID, ControlClass::Edit, WS_BORDER | WS_TABSTOP, nullptr, 85, 116, 110, 12},
    {-1, ControlClass::Static, SS_LEFT, "&Password:", 14, 138, 65, 10},
    {IDC_PWD, ControlClass::Edit, ES_PASSWORD | WS_BORDER | WS_TABSTOP, nullptr, 85, 136, 110, 12},
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 225, 25, 46, 30},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 225, 70, 45, 30},
    {IDC_LOGGING, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "&Logging", 225, 115, 46, 30},
};

// The setup library keeps a copy of this table, kSetupHostLoggingControls, with the same ids and
// slightly shifted positions. A control added here must also be added there if the two dialogs are
// to match.
constexpr DialogControl kHostLoggingControls[] = {
    {IDC_LOGINPUT, ControlClass::Button, BS_AUTOCHECKBOX | WS_TABSTOP, "Log I&nput", 84, 18, 46,
     10},
    {IDC_LOGOUTPUT, ControlClass::Button, BS_AUTOCHECKBOX | WS_TABSTOP, "Log &Output", 144, 18, 50,
     10},
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 227, 18, 36, 14},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 227, 42, 36, 14},
    {IDC_LOGITEM, ControlClass::Edit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, nullptr, 84, 44, 110,
     12},
    {-1, ControlClass::Static, SS_LEFT, "Log &Item Name:", 14, 46, 65, 10},
};

}  // namespace

// The height 163 leaves room below the User group box, which ends at 100 + 57 = 157.
constexpr DialogTemplate kConnectDialog = {IDD_CONNECT,
                                           kDialogStyle,
                                           20,
                                           20,
                                           286,
                                           163,
                                           "VelmSQL Connect",
                                           kFont,
                                           kFontPoints,
                                           kConnectControls,
                                           std::size(kConnectControls)};

constexpr DialogTemplate kHostLoggingDialog = {IDD_HOSTLOGGING,
                                               kDialogStyle,
                                               20,
                                               20,
                                               286,
                                               86,
                                               "VelmSQL Diagnostic logging on host",
                                               kFont,
                                               kFontPoints,
                                               kHostLoggingControls,
                                               std::size(kHostLoggingControls)};

// The bound 2 matches the header's declaration as const DialogTemplate* const, because constexpr
// makes the pointers themselves const here too.
constexpr const DialogTemplate* kDriverDialogs[2] = {&kConnectDialog, &kHostLoggingDialog};

void RegisterDriverDialogs(HINSTANCE instance) {
    platform::RegisterDialogTemplates(instance, kDriverDialogs, std::size(kDriverDialogs));
}
