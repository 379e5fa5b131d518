// Text for the SQLCHAR* arguments of the ODBC calls, which take no const.
#pragma once

#include <sql.h>

#include <string>

namespace testsupport {

inline SQLCHAR* Text(const char* text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
}
inline SQLCHAR* Text(const std::string& text) { return Text(text.c_str()); }

}  // namespace testsupport
