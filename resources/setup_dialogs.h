// The setup library's resources: the setup dialog, its own copy of the host-logging dialog
// (same controls, other positions) and the strings of its failure boxes.
#pragma once

#include "platform/dialog.h"
#include "resources/driver_dialogs.h"

constexpr int IDD_SETUP = 1001;

// Controls of the setup dialog beside those it shares with the connect dialog (IDC_DSN ...
// IDC_ACCPSWD); the host-logging copy keeps IDC_LOGITEM, IDC_LOGINPUT and IDC_LOGOUTPUT.
constexpr int IDC_DESCRIPTION = 402;

// Strings of the failure boxes: the caption, and formats with one %s for the data source.
constexpr UINT IDS_SETUP_CAPTION = 500;
constexpr UINT IDS_CANNOT_WRITE_DSN = 501;
constexpr UINT IDS_CANNOT_STORE_PASSWORD = 502;

extern const platform::DialogTemplate kSetupDialog;
extern const platform::DialogTemplate kSetupHostLoggingDialog;
extern const platform::DialogTemplate* const kSetupDialogs[2];
extern const platform::StringResource kSetupStrings[3];

// Makes the templates and strings known under the setup library's module handle. Cheap to
// repeat.
void RegisterSetupResources(HINSTANCE instance);
