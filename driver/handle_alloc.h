// Making and ending handles, and the host statement handle (access plan) behind a statement.
#pragma once

#include "driver/handles.h"

SQLRETURN AllocEnv(SQLHENV* phenv);
SQLRETURN FreeEnv(EnvRecord* env);
SQLRETURN AllocConnect(EnvRecord* env, SQLHDBC* phdbc);
SQLRETURN FreeConnect(DbcRecord* dbc);
SQLRETURN AllocStmt(DbcRecord* dbc, SQLHSTMT* phstmt);
SQLRETURN FreeStmt(StmtRecord* stmt, SQLUSMALLINT fOption);

int16_t ServerAllocStmt(StmtRecord* stmt);
int16_t FreeServerStmt(DbcRecord* dbc, StmtRecord* stmt, uint16_t fOption);
int16_t FreeStmtResources(DbcRecord* dbc, StmtRecord* stmt);
// The session the statement's host statement lived in has ended: the access plan, the
// result rows and any reply still arriving are gone without a request. The statement keeps
// its text, bindings and options; an execution on a new session prepares again.
void ForgetServerStmt(StmtRecord* stmt);

// The request-buffer size of a new statement: room for the longest catalog request its
// connection's name-length limits allow.
uint32_t StmtRequestBufSize(const DbcRecord* dbc);
