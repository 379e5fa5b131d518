// Masking of passwords in everything the system writes or shows: trace lines, screens,
// reports. The mask is fixed and does not tell the password's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view kPasswordMask = "********";

// A connection string (KEY=value;...) or browse string (KEY:Label=value;...) with the values
// of PWD and AccPswd masked, and the values of UID and Account after their first comma: the
// host takes "name,password" there as a logon. Keys match without regard to case, and also
// where the key is the last word of a field the connection-string parser would not recognise
// (" PWD=", "*PWD:Password=", "junk PWD="). A masked value in braces is masked up to its
// closing brace, so a brace-quoted password holding ';' does not leak its tail.
std::string MaskConnectString(std::string_view text);

// A logon text "name,password": everything after the first comma masked.
std::string MaskLogonText(std::string_view text);

// The trace form of a password argument given as an ODBC (pointer, length) pair:
// "<SQL_NULL_DATA>", "<null ptr>", or the mask.
const char* MaskPasswordArg(const char* text, int32_t length);

// An ODBC (pointer, length) string argument as text to mask: SQL_NTS reads up to the NUL;
// null, SQL_NULL_DATA and other negative lengths give an empty view.
std::string_view ArgText(const char* text, int32_t length);
