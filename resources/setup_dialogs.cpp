/*
 * Defines the setup library's own resources: the setup dialog that ConfigDlgProc runs, a copy of
 * the host-logging dialog, and the three strings ShowFailure builds its failure boxes from.
 * ConfigDataSource calls RegisterSetupResources with hInst before it opens IDD_SETUP. The Logging
 * button then opens IDD_HOSTLOGGING under that same handle, so the copy defined here is the one
 * the setup dialog shows.
 */
#include "resources/setup_dialogs.h"

#include <iterator>

using platform::ControlClass;
using platform::DialogControl;
using platform::DialogTemplate;
using platform::StringResource;

namespace {

// It carries WS_VISIBLE, which the driver library's dialog style lacks.
constexpr DWORD kDialogStyle =
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
constexpr const char* kFont = "MS Sans Serif";
constexpr int16_t kFontPoints = 8;
// Every edit field of the setup dialog shares this border and tab stop.
constexpr DWORD kEdit = WS_BORDER | WS_TABSTOP;

// The field ids are those of the connect dialog plus IDC_DESCRIPTION. InitSetupDialog fills and
// limits each edit field, fills IDC_SYSTEM through SetSystems, and hides IDC_LOGGING when host
// logging is not allowed. The labels share id -1, except IDC_DSN_LABEL.
constexpr DialogControl kSetupControls[] = {
    {IDC_DSN, ControlClass::Edit, ES_AUTOHSCROLL | kEdit, nullptr, 85, 6, 110, 12},
    {IDC_DESCRIPTION, ControlClass::Edit, kEdit, nullptr, 85, 24, 110, 12},
    {IDC_SYSTEM, ControlClass::ComboBox, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP,
     nullptr, 85, 42, 110, 55},
    {IDC_ACCOUNT, ControlClass::Edit, kEdit, nullptr, 85, 72, 110, 12},
    {IDC_ACCPSWD, ControlClass::Edit, ES_PASSWORD | kEdit, nullptr, 85, 92, 110, 12},
    {IDC_UID, ControlClass::Edit, kEdit, nullptr, 85, 135, 110, 12},
    {IDC_PWD, ControlClass::Edit, ES_PASSWORD | kEdit, nullptr, 85, 154, 110, 12},
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON, "OK", 220, 25, 50, 25},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON, "Cancel", 220, 75, 50, 25},
    {IDC_LOGGING, ControlClass::Button, BS_PUSHBUTTON, "Logging", 220, 125, 50, 25},
    {IDC_DSN_LABEL, ControlClass::Static, SS_LEFT, "Data Source &Name:", 15, 6, 65, 10},
    {-1, ControlClass::Static, SS_LEFT, "&Description:", 15, 24, 65, 10},
    {-1, ControlClass::Static, SS_LEFT, "&System Name:", 15, 42, 65, 10},
    {-1, ControlClass::Button, BS_GROUPBOX, "Account", 10, 57, 190, 56},
    {-1, ControlClass::Static, SS_LEFT, "&Account Name:", 15, 74, 65, 10},
    {-1, ControlClass::Static, SS_LEFT, "Pass&word:", 15, 93, 65, 10},
    {-1, ControlClass::Button, BS_GROUPBOX, "User", 10, 120, 190, 57},
    {-1, ControlClass::Static, SS_LEFT, "&User ID:", 14, 137, 65, 10},
    {-1, ControlClass::Static, SS_LEFT, "&Password:", 14, 154, 65, 10},
};

constexpr DialogControl kSetupHostLoggingControls[] = {
    {IDC_LOGINPUT, ControlClass::Button, BS_AUTOCHECKBOX | WS_TABSTOP, "Log I&nput", 82, 17, 46,
     10},
    {IDC_LOGOUTPUT, ControlClass::Button, BS_AUTOCHECKBOX | WS_TABSTOP, "Log &Output", 142, 17, 50,
     10},
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 227, 17, 36, 14},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 227, 41, 36, 14},
    {IDC_LOGITEM, ControlClass::Edit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, nullptr, 81, 43, 110,
     12},
    {-1, ControlClass::Static, SS_LEFT, "Log &Item Name:", 15, 45, 65, 10},
};

}  // namespace

// The height 183 leaves room below the User group box, which ends at 120 + 57 = 177.
constexpr DialogTemplate kSetupDialog = {IDD_SETUP,
                                         kDialogStyle,
                                         20,
                                         20,
                                         287,
                                         183,
                                         "VelmSQL Setup",
                                         kFont,
                                         kFontPoints,
                                         kSetupControls,
                                         std::size(kSetupControls)};

// The driver's template in all but the control positions.
constexpr DialogTemplate kSetupHostLoggingDialog = {IDD_HOSTLOGGING,
                                                    kDialogStyle,
                                                    20,
                                                    20,
                                                    286,
                                                    86,
                                                    "VelmSQL Diagnostic logging on host",
                                                    kFont,
                                                    kFontPoints,
                                                    kSetupHostLoggingControls,
                                                    std::size(kSetupHostLoggingControls)};

constexpr const DialogTemplate* kSetupDialogs[2] = {&kSetupDialog, &kSetupHostLoggingDialog};

// ShowFailure passes only the data source's name to snprintf, so each of the two formats must keep
// at most one %s. For example, the 33 other characters of the write format plus a 255-character
// name make 288 characters, which fit the box buffer.
constexpr StringResource kSetupStrings[3] = {
    {IDS_SETUP_CAPTION, "VelmSQL Setup"},
    {IDS_CANNOT_WRITE_DSN, "Unable to write the data source %s."},
    {IDS_CANNOT_STORE_PASSWORD, "The password cannot be stored for data source %s."},
};

// Registers the templates first, then the strings, under the given handle; ConfigDataSource calls
// it on every request, including removals.
void RegisterSetupResources(HINSTANCE instance) {
    platform::RegisterDialogTemplates(instance, kSetupDialogs, std::size(kSetupDialogs));
    platform::RegisterStringTable(instance, kSetupStrings, std::size(kSetupStrings));
}
