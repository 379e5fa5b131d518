// The first diagnostic SQLError reports for the given handles.
#pragma once

#include <sql.h>
#include <sqlext.h>  // SQL_NO_DATA_FOUND

#include <string>

namespace testsupport {

struct Diagnostic {
    SQLRETURN rc = SQL_NO_DATA_FOUND;
    std::string state = "none";  // "none" when nothing was reported
    SQLINTEGER native = 0;
    std::string message;
};

inline Diagnostic FirstDiagnostic(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt) {
    SQLCHAR state[6] = {};
    SQLCHAR text[512] = {};
    SQLSMALLINT length = 0;
    Diagnostic d;
    d.rc = SQLError(henv, hdbc, hstmt, state, &d.native, text, sizeof text, &length);
    if (d.rc == SQL_NO_DATA_FOUND) return d;
    d.state = reinterpret_cast<char*>(state);
    d.message = reinterpret_cast<char*>(text);
    return d;
}

}  // namespace testsupport
