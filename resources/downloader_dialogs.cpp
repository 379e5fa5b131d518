/*
 * Describes the downloader's two dialogs and two strings as constant tables that
 * RegisterDownloaderResources hands to the platform dialog layer under a module handle. Each
 * template points at its control array and takes the length from std::size, so controls can be
 * added or removed without a count to keep in step.
 */
#include "resources/downloader_dialogs.h"

#include <iterator>

using platform::ControlClass;
using platform::DialogControl;
using platform::DialogTemplate;
using platform::StringResource;

namespace {

constexpr const char* kFont = "MS Sans Serif";
constexpr int16_t kFontPoints = 8;
// These style bits are ORed into the templates' styles beside the standard flags: the folder
// dialog takes kDsCenter, and the progress window takes the other two.
constexpr DWORD kDs3dLook = 0x0004;
constexpr DWORD kDsCenter = 0x0800;
constexpr DWORD kDsSetForeground = 0x0200;

// The three buttons stand in one column at 256 across, at rows 7, 24 and 41, each 14 high. The
// labels share id -1, so none of them can be found singly by id. The version field starts with the
// text Static.
constexpr DialogControl kPathControls[] = {
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 256, 7, 50, 14},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 256, 24, 50, 14},
    {IDC_DOWNLOAD_IGNORE, ControlClass::Button, BS_PUSHBUTTON | WS_TABSTOP, "Ignore", 256, 41, 50,
     14},
    {IDC_DOWNLOAD_PATH, ControlClass::Edit, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, nullptr, 47,
     98, 174, 14},
    {IDC_DOWNLOAD_VERSION, ControlClass::Static, SS_LEFT, "Static", 109, 15, 80, 8},
    {-1, ControlClass::Static, SS_LEFT, "Version Identifier", 50, 14, 54, 8},
    {-1, ControlClass::Static, SS_LEFT,
     "Please enter the full path of an existing directory to be used as the base directory for "
     "driver downloads or click the OK button if the path shown below is acceptable. Otherwise "
     "click Cancel to skip the download on this occasion.",
     50, 33, 173, 40},
    {-1, ControlClass::Static, SS_LEFT,
     "If you do not require the new version, click Ignore to stop future prompts to download it.",
     49, 75, 170, 19},
};

// The bar has a sunken edge and a border; the layer draws neither.
constexpr DialogControl kProgressControls[] = {
    {IDC_DOWNLOAD_PROGRESS, ControlClass::ProgressBar, WS_BORDER, nullptr, 15, 16, 155, 14},
    {IDC_DOWNLOAD_TEXT, ControlClass::Static, SS_LEFT, "", 16, 3, 155, 8},
};

}  // namespace

constexpr DialogTemplate kDownloadPathDialog = {
    IDD_DOWNLOAD_PATH,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | kDsCenter,
    0,
    0,
    313,
    127,
    "A different version of this driver is available from your current SQL Server",
    kFont,
    kFontPoints,
    kPathControls,
    std::size(kPathControls)};

// Unlike the folder dialog, it carries WS_VISIBLE and no WS_SYSMENU.
constexpr DialogTemplate kDownloadProgressDialog = {
    IDD_DOWNLOAD_PROGRESS,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | kDsSetForeground | kDs3dLook,
    0,
    0,
    188,
    39,
    "Downloading...",
    kFont,
    kFontPoints,
    kProgressControls,
    std::size(kProgressControls)};

// The bound 2 must match the header's declaration, so adding a template means changing both and
// this initialiser.
constexpr const DialogTemplate* const kDownloaderDialogs[2] = {&kDownloadPathDialog,
                                                               &kDownloadProgressDialog};

constexpr StringResource kDownloaderStrings[2] = {
    {IDS_DOWNLOAD_PATH, "Destination path of download"},
    {IDS_DOWNLOAD_VERSION, "Version to be downloaded"},
};

void RegisterDownloaderResources(HINSTANCE instance) {
    platform::RegisterDialogTemplates(instance, kDownloaderDialogs, std::size(kDownloaderDialogs));
    platform::RegisterStringTable(instance, kDownloaderStrings, std::size(kDownloaderStrings));
}
