// The driver library's dialog templates: the connect dialog and the host-logging dialog.
#pragma once

#include "platform/dialog.h"

constexpr int IDD_CONNECT = 1003;
constexpr int IDD_HOSTLOGGING = 1006;

// Controls of the connect dialog.
constexpr int IDC_DSN = 400;
constexpr int IDC_DSN_LABEL = 401;
constexpr int IDC_SYSTEM = 403;
constexpr int IDC_ACCOUNT = 404;
constexpr int IDC_UID = 405;
constexpr int IDC_PWD = 410;
constexpr int IDC_LOGGING = 412;
constexpr int IDC_ACCPSWD = 417;
// Controls of the host-logging dialog.
constexpr int IDC_LOGITEM = 414;
constexpr int IDC_LOGINPUT = 415;
constexpr int IDC_LOGOUTPUT = 416;

extern const platform::DialogTemplate kConnectDialog;
extern const platform::DialogTemplate kHostLoggingDialog;

// Both templates, for the dialog layer's registry.
extern const platform::DialogTemplate* const kDriverDialogs[2];

// Makes the templates known under the library's module handle, so DialogBoxParam finds them
// by number. Cheap to repeat.
void RegisterDriverDialogs(HINSTANCE instance);
