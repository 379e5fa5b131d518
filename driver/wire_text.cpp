/*
 * Holds the out-of-line text helpers. LeadingInt parses a signed decimal and HexDigits parses
 * hexadecimal digits, and each saturates instead of overflowing. RequestWriter appends bytes,
 * fields and decimal numbers to a fixed buffer. Its first overflow marks it failed, and every
 * later append is then ignored, so a chain of appends needs a single Ok check at its end.
 */
#include "driver/wire_text.h"

#include <charconv>
#include <climits>
#include <cstring>

int32_t LeadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping the running value at INT32_MAX+1 keeps the int64 from overflowing, and it lets
        // "-2147483648" and anything beyond it give INT32_MIN while "2147483648" is cut to
        // INT32_MAX below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

uint32_t HexDigits(std::string_view text, size_t* pos) {
    uint64_t value = 0;
    size_t i = *pos;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<uint64_t>(digit);
        // Capping at each digit keeps the uint64 from overflowing: "1A3g" from position 0 gives
        // 419 and leaves *pos at 3.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    *pos = i;
    return static_cast<uint32_t>(value);
}

RequestWriter& RequestWriter::Raw(std::string_view bytes) {
    // length_ never exceeds capacity_, so the subtraction cannot wrap, and comparing against it
    // avoids overflowing length_ + size.
    if (!ok_ || bytes.size() > capacity_ - length_) {
        ok_ = false;
        return *this;
    }
    std::memcpy(buffer_ + length_, bytes.data(), bytes.size());
    length_ += bytes.size();
    return *this;
}

RequestWriter& RequestWriter::Byte(unsigned char byte) {
    return Raw(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

RequestWriter& RequestWriter::Field(std::string_view text, unsigned char separator) {
    return Raw(text).Byte(separator);
}

RequestWriter& RequestWriter::Number(int32_t value, unsigned char separator) {
    // The digits "%d" writes, without the cost of a format; 11 characters hold any int32.
    char digits[12];
    // An int32 needs at most 11 characters, so to_chars always fits in 12 and ptr marks the
    // digits' end.
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return Field(std::string_view(digits, static_cast<size_t>(end - digits)), separator);
}
