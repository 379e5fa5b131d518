/*
 * Decimal and hex conversions that back ByteReader. DecimalField parses through a copy of the
 * reader and keeps the copy only on success, so a bad field leaves the position unchanged. HexText
 * sizes its string and lets PutHexText fill it.
 */
#include "host/byte_reader.h"

namespace velmhost {

namespace {

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint32_t> ByteReader::DecimalField(uint8_t terminator) {
    ByteReader probe = *this;
    auto field = probe.Field(terminator);
    if (!field) return std::nullopt;
    auto value = ParseDecimal(*field);
    if (value) *this = probe;
    return value;
}

std::optional<uint32_t> ParseDecimal(Bytes digits, uint32_t max) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (uint8_t c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The 64-bit sum cannot wrap, since value was at most max before this step; "99" with max
        // 50 fails at the second digit (99 > 50).
        value = value * 10 + (c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<std::vector<uint8_t>> ParseHex(Bytes text) {
    // An odd length is refused up front, so text[i + 1] is always in range.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "aF" gives 10 * 16 + 15 = 0xAF.
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

std::string HexText(Bytes bytes) {
    std::string out(bytes.size() * 2, '\0');
    PutHexText(bytes, out.data());
    return out;
}

char* PutHexText(Bytes bytes, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // High nibble first: 0x3C writes "3C".
    for (uint8_t b : bytes) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace velmhost
