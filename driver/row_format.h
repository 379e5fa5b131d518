// The two forms in which fetch replies carry rows, read by one bounded reader: the text form
// of hosts below level 26 (each value closed by 00, each row by FE, the reply's last row
// followed by FF) and the counted form from level 26 (a row count, then per value a decimal
// length, a separator, the bytes and 01, and 02 after each row). Both start after the
// reply's two header bytes.
#pragma once

#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class RowForm { Text, Counted };

constexpr RowForm RowFormOf(int16_t serverVersion) {
    return serverVersion >= HostLevel::kCountedValues ? RowForm::Counted : RowForm::Text;
}

// Rows begin after the reply header, which the fetch does not read.
constexpr size_t kRowHeaderLength = 2;

// The counted form's number, as a length or a row count: an optional '-', one to ten digits,
// and the separator after them, which may be any byte but a digit. A sign alone, no digit,
// eleven digits or the end before the separator are malformed (false).
struct CountedNumber {
    bool negative = false;
    int64_t magnitude = 0;
};

// One counted value: its length as above, then as many bytes. A negative length is NULL and
// has no bytes, whatever its digits. The value-end byte after the bytes is left to the
// caller. False when the length is malformed or the bytes run past the reader's end.
struct CountedValue {
    std::string_view bytes;
    bool isNull = false;
};

// Both are inline: every value of every counted row is read through them.
inline bool ReadCountedNumber(ReplyReader& reader, CountedNumber* out) {
    // More digits than any 32-bit length has: the peer is not sending a length.
    constexpr size_t kMaxDigits = 10;
    std::string_view rest = reader.Rest();
    size_t at = 0;
    bool negative = !rest.empty() && rest[0] == '-';
    if (negative) ++at;
    size_t first = at;
    int64_t number = 0;
    for (; at < rest.size(); ++at) {
        auto digit = static_cast<unsigned>(static_cast<unsigned char>(rest[at])) - unsigned{'0'};
        if (digit > 9) break;
        if (at - first >= kMaxDigits) return false;
        number = number * 10 + digit;
    }
    // rest[at] is the separator: any byte but a digit. It must be there, and is consumed.
    if (at == first || at >= rest.size()) return false;
    out->negative = negative;
    out->magnitude = number;
    return reader.Skip(at + 1);
}

inline bool ReadCountedValue(ReplyReader& reader, CountedValue* out) {
    CountedNumber length;
    if (!ReadCountedNumber(reader, &length)) return false;
    if (length.negative) {
        out->bytes = {};
        out->isNull = true;
        return true;
    }
    out->isNull = false;
    return reader.Bytes(static_cast<size_t>(length.magnitude), &out->bytes);
}

// One value of a row as the reader stepped past it: where it begins, and its bytes (the
// counted form's counted bytes, the text form's text) or the counted form's NULL. The text
// form has no NULL of its own: there an empty text is NULL.
struct RowValue {
    const unsigned char* start = nullptr;
    std::string_view bytes;
    bool isNull = false;
};

// Walks the rows of one reply without reading past its received length; every false is a
// malformed reply, and the position is then unspecified.
class RowReader {
public:
    RowReader(const unsigned char* data, size_t length, size_t position, RowForm form)
        : data_(data), reader_(data, length), form_(form) {
        if (!reader_.Seek(position)) reader_.Seek(length);
    }

    size_t Position() const { return reader_.Position(); }
    const unsigned char* Here() const { return data_ + reader_.Position(); }

    // Counted form: the row count and the separator after it. A negative count, or one that
    // could not fit in the bytes left, is malformed.
    bool ReadRowCount(int32_t* count);
    // Text form: true when no row is left (the FF that closes the reply is under the position).
    bool AtReplyEnd() const;
    // Steps past one value of the current row. Counted form: a row with fewer values than the
    // caller asks for is malformed. Text form: once the row is at its end the position stays
    // in front of it, and the value begins at the end of the reply data, where the closing NUL
    // that every reply buffer carries reads as an empty text (NULL).
    bool NextValue(RowValue* value);
    // Steps over any values left in the row and past its row end. In the text form the byte
    // after the row end must exist (the next row or the FF).
    bool EndRow();

private:
    const unsigned char* data_;
    ReplyReader reader_;
    RowForm form_;
};
