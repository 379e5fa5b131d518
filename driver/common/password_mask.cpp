#include "driver/common/password_mask.h"

#include "platform/ascii_case.h"

#include <sql.h>

#include <cstring>

namespace {

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

enum class KeyKind { kOther, kPassword, kLogon };

// What a key's value holds, by the key's last word (before a browse label): PWD and AccPswd a
// password; UID and Account a logon text, which the host reads as "name,password".
KeyKind KindOfKey(std::string_view key) {
    size_t colon = key.find(':');
    if (colon != std::string_view::npos) key = key.substr(0, colon);
    size_t end = key.size();
    while (end > 0 && !IsWordChar(key[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && IsWordChar(key[begin - 1])) --begin;
    std::string_view word = key.substr(begin, end - begin);
    if (platform::IEquals(word, "PWD") || platform::IEquals(word, "AccPswd"))
        return KeyKind::kPassword;
    if (platform::IEquals(word, "UID") || platform::IEquals(word, "Account"))
        return KeyKind::kLogon;
    return KeyKind::kOther;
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
        KeyKind kind = eq == std::string_view::npos || eq > fieldEnd
                           ? KeyKind::kOther
                           : KindOfKey(text.substr(pos, eq - pos));
        // A password key hides its whole value; a logon key what follows the value's first
        // comma, as the host reads "name,password". A value without a comma shows as it is.
        size_t shownEnd = fieldEnd;
        bool masked = kind == KeyKind::kPassword;
        if (kind == KeyKind::kPassword) {
            shownEnd = eq + 1;
        } else if (kind == KeyKind::kLogon) {
            size_t comma = text.substr(eq + 1, fieldEnd - eq - 1).find(',');
            masked = comma != std::string_view::npos;
            if (masked) shownEnd = eq + 1 + comma + 1;
        }
        if (masked && eq + 1 < text.size() && text[eq + 1] == '{') {
            size_t close = text.find('}', eq + 1);
            size_t from = close == std::string_view::npos ? text.size() : close;
            fieldEnd = text.find(';', from);
            if (fieldEnd == std::string_view::npos) fieldEnd = text.size();
        }
        out.append(text.substr(pos, shownEnd - pos));
        if (masked) out.append(kPasswordMask);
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
