// Opening and closing a connection's session with the host: SQLConnect, SQLDriverConnect,
// SQLDisconnect, and the connect step they share.
#pragma once

#include "driver/common/setup_record.h"
#include "driver/handles.h"

constexpr const char* kDriverVersion = "2.05.0500";

SQLRETURN Connect(DbcRecord* dbc, const SQLCHAR* szDSN, SQLSMALLINT cbDSN, const SQLCHAR* szUID,
                  SQLSMALLINT cbUID, const SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr);
SQLRETURN DriverConnect(DbcRecord* dbc, SQLHWND hwnd, const SQLCHAR* szConnStrIn,
                        SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                        SQLSMALLINT* pcbConnStrOut, SQLUSMALLINT fDriverCompletion);
SQLRETURN DisconnectCall(DbcRecord* dbc);

// Forgets what earlier browse calls gathered: at a disconnect, and when a browse ends in a
// connect attempt.
void ClearBrowseSlots(DbcRecord* dbc);

// 0 connected; 1 connected, but a queued connection option failed; -1 not connected.
int16_t DoConnect(DbcRecord* dbc, SetupDlgRecord* rec);
// 0 accepted; 1 the host level is below the minimum; -1 refused or not sent.
int16_t VelmSQLChkAuth(DbcRecord* dbc, int32_t minServerVer, int16_t fNewForm);
int16_t VelmSQLSetLog(DbcRecord* dbc, uint16_t option, const char* logFile, const char* logItem);
// After a failed login: closes the session, keeping the login's diagnostics.
uint16_t Disconnect(DbcRecord* dbc);
// The driver-update check (update_check.cpp).
void CheckDriverUpdate(DbcRecord* dbc);
