// The downloader library's dialog templates and string table: the folder dialog (103) and
// the progress window (108).
#pragma once

#include "platform/dialog.h"

constexpr int IDD_DOWNLOAD_PATH = 103;
constexpr int IDD_DOWNLOAD_PROGRESS = 108;

// Controls of the folder dialog (with IDOK, IDCANCEL and the Ignore button, id 3).
constexpr int IDC_DOWNLOAD_IGNORE = 3;
constexpr int IDC_DOWNLOAD_PATH = 1002;
constexpr int IDC_DOWNLOAD_VERSION = 1004;
// Controls of the progress window.
constexpr int IDC_DOWNLOAD_PROGRESS = 1007;
constexpr int IDC_DOWNLOAD_TEXT = 1008;

// The names of the folder dialog's two fields; nothing loads them.
constexpr UINT IDS_DOWNLOAD_PATH = 1002;
constexpr UINT IDS_DOWNLOAD_VERSION = 1004;

extern const platform::DialogTemplate kDownloadPathDialog;
extern const platform::DialogTemplate kDownloadProgressDialog;
extern const platform::DialogTemplate* const kDownloaderDialogs[2];
extern const platform::StringResource kDownloaderStrings[2];

void RegisterDownloaderResources(HINSTANCE instance);
