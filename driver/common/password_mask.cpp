#include "driver/common/password_mask.h"

#include "platform/ascii_case.h"

#include <sql.h>

#include <cstring>

namespace {

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The key names a password when its last word (before a browse label) is PWD or AccPswd.
bool IsPasswordKey(std::string_view key) {
    size_t colon = key.find(':');
    if (colon != std::string_view::npos) key = key.substr(0, colon);
    size_t end = key.size();
    while (end > 0 && !IsWordChar(key[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && IsWordChar(key[begin - 1])) --begin;
    std::string_view word = key.substr(begin, end - begin);
    return platform::IEquals(word, "PWD") || platform::IEquals(word, "AccPswd");
}

}  // namespace

std::string MaskConnectString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t fieldEnd = text.find(';', pos);
        if (fieldEnd == std::string_view::npos) fieldEnd = text.size();
        size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos || eq > fieldEnd ||
            !IsPasswordKey(text.substr(pos, eq - pos))) {
            out.append(text.substr(pos, fieldEnd - pos));
        } else {
            out.append(text.substr(pos, eq + 1 - pos));
            out.append(kPasswordMask);
            if (eq + 1 < text.size() && text[eq + 1] == '{') {
                size_t close = text.find('}', eq + 1);
                size_t from = close == std::string_view::npos ? text.size() : close;
                fieldEnd = text.find(';', from);
                if (fieldEnd == std::string_view::npos) fieldEnd = text.size();
            }
        }
        if (fieldEnd < text.size()) out.push_back(';');
        pos = fieldEnd + 1;
    }
    return out;
}

std::string MaskLogonText(std::string_view text) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, comma + 1));
    out.append(kPasswordMask);
    return out;
}

const char* MaskPasswordArg(const char* text, int32_t length) {
    if (length == SQL_NULL_DATA) return "<SQL_NULL_DATA>";
    if (!text) return "<null ptr>";
    return kPasswordMask.data();
}

std::string_view ArgText(const char* text, int32_t length) {
    if (!text || length < 0) {
        if (text && length == SQL_NTS) return std::string_view(text);
        return {};
    }
    return std::string_view(text, static_cast<size_t>(length));
}
