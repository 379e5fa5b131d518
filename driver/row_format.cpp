#include "driver/row_format.h"

#include <string_view>

namespace {

constexpr unsigned char kTextValueEnd = 0x00;
constexpr unsigned char kTextRowEnd = 0xFE;
constexpr unsigned char kTextReplyEnd = 0xFF;
constexpr unsigned char kCountedValueEnd = 0x01;
constexpr unsigned char kCountedRowEnd = 0x02;
// More digits than any 32-bit length has: the peer is not sending a length.
constexpr int kMaxDigits = 10;

bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

}  // namespace

bool ReadCountedNumber(ReplyReader& reader, CountedNumber* out) {
    unsigned char byte = 0;
    if (!reader.Byte(&byte)) return false;
    bool negative = byte == '-';
    if (negative && !reader.Byte(&byte)) return false;
    int64_t number = 0;
    int digits = 0;
    while (IsDigit(byte)) {
        if (++digits > kMaxDigits) return false;
        number = number * 10 + (byte - '0');
        if (!reader.Byte(&byte)) return false;
    }
    // `byte` is the separator: any byte but a digit.
    if (digits == 0) return false;
    out->negative = negative;
    out->magnitude = number;
    return true;
}

bool ReadCountedValue(ReplyReader& reader, CountedValue* out) {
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

bool RowReader::ReadRowCount(int32_t* count) {
    CountedNumber number;
    if (!ReadCountedNumber(reader_, &number)) return false;
    // Every row takes at least its row-end byte. "-0" counts no rows.
    if ((number.negative && number.magnitude != 0) ||
        static_cast<uint64_t>(number.magnitude) > reader_.Remaining())
        return false;
    *count = static_cast<int32_t>(number.magnitude);
    return true;
}

bool RowReader::AtReplyEnd() const {
    return reader_.AtEnd() || data_[reader_.Position()] == kTextReplyEnd;
}

bool RowReader::NextValue(RowValue* value) {
    value->start = Here();
    value->isNull = false;
    if (form_ == RowForm::Text) {
        value->bytes = reader_.Until(std::string_view("\0\xFE", 2));
        if (reader_.AtEnd()) return false;
        if (data_[reader_.Position()] == kTextRowEnd) {
            // The row has fewer values than the result columns. The position stays in front
            // of the row end; the column reads the reply's closing NUL, an empty text. A
            // value that runs into the row end was cut.
            bool cut = !value->bytes.empty();
            value->start = data_ + reader_.Position() + reader_.Remaining();
            value->bytes = std::string_view(reinterpret_cast<const char*>(value->start), 0);
            return !cut;
        }
        unsigned char end = 0;
        return reader_.Byte(&end) && end == kTextValueEnd;
    }
    CountedValue counted;
    if (!ReadCountedValue(reader_, &counted)) return false;
    value->bytes = counted.bytes;
    value->isNull = counted.isNull;
    unsigned char end = 0;
    return reader_.Byte(&end) && end == kCountedValueEnd;
}

bool RowReader::EndRow() {
    unsigned char byte = 0;
    if (form_ == RowForm::Text) {
        // Values beyond the result columns go with the row; no value holds an FE.
        std::string_view skipped;
        if (!reader_.Field(kTextRowEnd, &skipped)) return false;
        return !reader_.AtEnd();
    }
    for (;;) {
        if (reader_.AtEnd()) return false;
        if (data_[reader_.Position()] == kCountedRowEnd) return reader_.Byte(&byte);
        RowValue value;
        if (!NextValue(&value)) return false;
    }
}
