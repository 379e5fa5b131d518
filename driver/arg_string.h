// ODBC (pointer, length) string arguments: SQL_NTS reads up to the NUL; a length reads at most
// that many bytes, stopping early at a NUL; any other negative length is refused (S1090).
#pragma once

#include <sql.h>

#include <cstring>
#include <string_view>

// False for a negative length other than SQL_NTS. A null pointer gives an empty text.
inline bool ArgString(const SQLCHAR* text, SQLINTEGER length, std::string_view* out) {
    *out = {};
    if (length < 0 && length != SQL_NTS) return false;
    if (!text) return true;
    const char* chars = reinterpret_cast<const char*>(text);
    size_t size =
        length == SQL_NTS ? std::strlen(chars) : strnlen(chars, static_cast<size_t>(length));
    *out = std::string_view(chars, size);
    return true;
}
