#include "driver/row_format.h"

#include <string_view>

namespace {

constexpr unsigned char kTextValueEnd = 0x00;
constexpr unsigned char kTextRowEnd = 0xFE;
constexpr unsigned char kTextReplyEnd = 0xFF;
constexpr unsigned char kCountedValueEnd = 0x01;
constexpr unsigned char kCountedRowEnd = 0x02;

}  // namespace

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
