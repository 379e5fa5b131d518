// Host values returned as text (SQL_C_CHAR) or as bytes (SQL_C_BINARY). Character and
// binary values come back in pieces over several SQLGetData calls; a value longer than its
// column's declared length is the column-overflow case, which velmsql.ini's ColOverflow
// decides and which may ask the user.
#include "driver/convert.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "platform/dialog.h"
#include "protocol/host_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace conv {
namespace {

// Caption of the question box that ColumnOverflow shows when the setting asks the user.
constexpr const char* kOverflowCaption = "Velmora driver - Data conversion error!";

// Outcomes for a value longer than its column's precision. OverflowDecision turns them into either
// a refusal or a choice of which length the indicator reports.
enum class Overflow {
    Refuse,    // R1006, nothing copied
    CutAtMax,  // cut, the length indicator reporting what was copied
    Cut,       // ordinary truncation, the indicator keeping the full length
};

// Text that names the column in the question and in the trace. A null or empty column name falls
// back to "parameter " followed by iCol.
std::string ColumnLabel(const COLUMN* column) {
    if (column->szColName && column->szColName[0]) return column->szColName;
    // The temporary column of an output parameter has no name.
    return "parameter " + std::to_string(column->iCol);
}

// With detail tracing on, the question also names the trace log file, where ColumnOverflow's trace
// line goes.
std::string OverflowText(const COLUMN* column) {
    std::string text = "Column '" + ColumnLabel(column) + "' Data length too long.\n";
    if (IsTraceDetail()) {
        text += "Run 'SQL VERIFY TableName' from TCL on the Velmora host,\n";
        text += "see log file '" + std::string(TraceLogFile()) + "' for further details.\n";
    } else {
        text += "Run 'SQL VERIFY TableName' from TCL on the Velmora host.\n";
    }
    text += "\nWould you like to truncate the data and continue without returning an error?";
    return text;
}

// The TraceColOverflow setting decides the outcome: 0 refuses, 1 cuts and reports the copied
// length, 2 asks the user, and any other value does ordinary truncation.
Overflow ColumnOverflow(const COLUMN* column, size_t length) {
    switch (TraceColOverflow()) {
    case 0:
        return Overflow::Refuse;
    case 1:
        return Overflow::CutAtMax;
    case 2: {
        if (IsTraceDetail())
            TraceMsg("Column '%s' length %zu exceeds its precision %u", ColumnLabel(column).c_str(),
                     length, column->iColPrecision);
        std::string text = OverflowText(column);
        // The box has no owner window, so it blocks this call until the user answers.
        int answer =
            MessageBox(nullptr, text.c_str(), kOverflowCaption, MB_YESNO | MB_ICONQUESTION);
        if (answer == IDYES) return Overflow::CutAtMax;
        if (answer == IDNO) return Overflow::Refuse;
        // Any answer other than Yes or No, including the 0 that MessageBox returns when it cannot
        // show the box, falls back to ordinary truncation.
        return Overflow::Cut;
    }
    default:
        return Overflow::Cut;
    }
}

// The most a call may place in the buffer, the terminator not counted. `whole` is what the
// value needs when the buffer states no size (SQLSetParam).
SQLLEN MaxCopyLen(const StmtRecord* stmt, const COLUMN* column, bool terminated, SQLLEN whole) {
    // A buffer with no stated size takes StmtMaxLength when that is set to 1 or more. Otherwise it
    // takes `whole`, so the whole value always fits.
    if (column->cbValueMax == SQL_SETPARAM_VALUE_MAX)
        return stmt->StmtMaxLength >= 1 ? stmt->StmtMaxLength : whole;
    // One byte is kept for the terminator of text targets, and the result is clamped at 0. For
    // example, cbValueMax 1 gives 0 for text, and cbValueMax 0 gives max(-1, 0) = 0.
    return std::max<SQLLEN>(terminated ? column->cbValueMax - 1 : column->cbValueMax, 0);
}

char* CharOut(StmtRecord* stmt, const COLUMN* column) {
    // A zero-length buffer yields null, so the writers skip copying and only the length indicator
    // is set.
    if (column->cbValueMax == 0) return nullptr;
    return static_cast<char*>(GetRowValuePtr(stmt, column));
}

// Copies `text` with its terminator; the buffer was checked to hold it.
void PutText(char* out, std::string_view text) {
    // A null buffer is a request for the length alone.
    if (!out) return;
    std::memcpy(out, text.data(), text.size());
    // The caller must have room for text.size() + 1 bytes.
    out[text.size()] = '\0';
}

// Shared by the three piece readers: returns -1 for a refusal, else whether the
// indicator is to report MaxCopyLen; `length` counts what the overflow compares.
int OverflowDecision(StmtRecord* stmt, const COLUMN* column, size_t length, bool* atMax) {
    *atMax = false;
    // Only a value longer than the column's precision is an overflow. A value that merely outgrows
    // the application's buffer is cut as ordinary truncation, without a question. For example,
    // precision 10, an 8-byte value and a 5-byte buffer return 0 with atMax false.
    if (length <= column->iColPrecision) return 0;
    switch (ColumnOverflow(column, length)) {
    case Overflow::Refuse:
        // The caller returns SQL_ERROR and copies nothing.
        stmt->StmtErrState = ErrState::kR1006;
        return -1;
    case Overflow::CutAtMax:
        *atMax = true;
        return 0;
    case Overflow::Cut:
        return 0;
    }
    // Reached only if the enum held a value other than its three members.
    return 0;
}

// Maps 0 to 15 to a hex digit; for example 11 gives 'B', or 'b' when upper is false.
char HexDigit(unsigned value, bool upper) {
    return static_cast<char>(value < 10 ? '0' + value : (upper ? 'A' : 'a') + value - 10);
}

// Copies a whole value in one call, never in pieces. The buffer must be at least `minimum` bytes
// and larger than the text, leaving room for its terminator. A 10-character text with cbValueMax
// 10 fails with 22003; with 11 it is copied.
int16_t FixedTextToChar(StmtRecord* stmt, COLUMN* column, const char* name, SQLLEN minimum) {
    std::string_view text = CurrentValue(stmt).text;
    SQLLEN length = static_cast<SQLLEN>(text.size());
    if (column->cbValueMax < minimum || column->cbValueMax <= length)
        return Fail(stmt, ErrState::k22003, name, "buffer too short");
    StoreLength(stmt, column, length);
    PutText(CharOut(stmt, column), text);
    return SQL_SUCCESS;
}

}  // namespace

int16_t CharToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    // `current.read` is how far earlier calls got into the value; Rest yields the part not yet
    // returned, so each SQLGetData call continues from there.
    Current& current = CurrentValue(stmt);
    std::string_view rest = Rest(stmt);
    SQLLEN length = static_cast<SQLLEN>(rest.size());
    SQLLEN maxCopy = MaxCopyLen(stmt, column, true, length);
    // The indicator reports the whole remaining length, even when less is copied below, unless
    // CutAtMax replaces it.
    StoreLength(stmt, column, length);
    char* out = CharOut(stmt, column);
    if (length <= maxCopy) {
        if (out) {
            // Zeroing length + 1 bytes guarantees the terminator even when the copy below stops
            // early at an embedded NUL.
            std::memset(out, 0, static_cast<size_t>(length) + 1);
            // A NUL inside the value ends it, as a string copy would.
            size_t end = rest.find('\0');
            std::memcpy(out, rest.data(), end == std::string_view::npos ? rest.size() : end);
        }
        // Marks the value fully read, so the next call finds nothing left.
        current.read = current.text.size();
        return SQL_SUCCESS;
    }
    bool atMax = false;
    // The overflow test uses the remaining length, so each later piece that is still longer than
    // the precision is decided again, and can ask again.
    if (OverflowDecision(stmt, column, rest.size(), &atMax) < 0) return SQL_ERROR;
    if (atMax) StoreLength(stmt, column, maxCopy);
    if (!out) {
        current.more = true;  // only the length was asked for
        return Warn(stmt);
    }  // a zero-length buffer takes nothing
    // For example, 25 remaining bytes and cbValueMax 10 give maxCopy 9: nine bytes plus a NUL are
    // written, read advances 9, and 16 bytes remain for the next call.
    PutText(out, rest.substr(0, static_cast<size_t>(maxCopy)));
    current.read += static_cast<size_t>(maxCopy);
    current.more = true;
    return Warn(stmt);
}

int16_t BinaryToBinary(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBinaryConversions, "BinaryToBinary")) return SQL_ERROR;
    Current& current = CurrentValue(stmt);
    std::string_view rest = Rest(stmt);
    SQLLEN length = static_cast<SQLLEN>(rest.size());
    // Bytes carry no terminator, so all of cbValueMax is usable. For example, 25 bytes into
    // cbValueMax 10 copies 10 and leaves 15.
    SQLLEN maxCopy = MaxCopyLen(stmt, column, false, length);
    StoreLength(stmt, column, length);
    auto* out = static_cast<unsigned char*>(GetRowValuePtr(stmt, column));
    // A zero-length buffer is treated like a missing one: only the length is reported.
    if (column->cbValueMax == 0) out = nullptr;
    if (length <= maxCopy) {
        if (out && length > 0) std::memcpy(out, rest.data(), rest.size());
        current.read = current.text.size();
        return SQL_SUCCESS;
    }
    bool atMax = false;
    if (OverflowDecision(stmt, column, rest.size(), &atMax) < 0) return SQL_ERROR;
    if (atMax) StoreLength(stmt, column, maxCopy);
    if (!out) {
        current.more = true;  // only the length was asked for
        return Warn(stmt);
    }
    std::memcpy(out, rest.data(), static_cast<size_t>(maxCopy));
    current.read += static_cast<size_t>(maxCopy);
    current.more = true;
    return Warn(stmt);
}

int16_t BinaryToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBinaryConversions, "BinaryToChar")) return SQL_ERROR;
    Current& current = CurrentValue(stmt);
    std::string_view rest = Rest(stmt);
    // Each byte becomes two hex digits, so 3 bytes need 6 characters and a cbValueMax of 7.
    SQLLEN textLength = 2 * static_cast<SQLLEN>(rest.size());
    SQLLEN maxCopy = MaxCopyLen(stmt, column, true, textLength);
    StoreLength(stmt, column, textLength);
    char* out = CharOut(stmt, column);
    if (textLength <= maxCopy) {
        if (out) {
            size_t at = 0;
            for (unsigned char byte : rest) {
                out[at++] = HexDigit(byte >> 4, true);
                out[at++] = HexDigit(byte & 0xF, true);
            }
            out[at] = '\0';
        }
        current.read = current.text.size();
        return SQL_SUCCESS;
    }
    bool atMax = false;
    // The overflow test counts the remaining bytes, not the hex text's length.
    if (OverflowDecision(stmt, column, rest.size(), &atMax) < 0) return SQL_ERROR;
    if (atMax) StoreLength(stmt, column, maxCopy);
    if (!out) {
        current.more = true;  // only the length was asked for
        return Warn(stmt);
    }
    // Only whole bytes are written. cbValueMax 10 gives maxCopy 9, so 4 bytes become 8 digits plus
    // a NUL, and read advances by 4 bytes.
    size_t bytes = static_cast<size_t>(maxCopy / 2);
    size_t at = 0;
    for (size_t i = 0; i < bytes; ++i) {
        auto byte = static_cast<unsigned char>(rest[i]);
        out[at++] = HexDigit(byte >> 4, false);
        out[at++] = HexDigit(byte & 0xF, false);
    }
    out[at] = '\0';
    current.read += bytes;
    current.more = true;
    return Warn(stmt);
}

int16_t NumToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    // A number is returned whole in one call; CurrentValue's read position is neither used nor
    // advanced.
    std::string_view text = CurrentValue(stmt).text;
    SQLLEN length = static_cast<SQLLEN>(text.size());
    char* out = CharOut(stmt, column);
    // An empty text reports length 0 and leaves the buffer untouched.
    if (length == 0) {
        StoreLength(stmt, column, 0);
        return SQL_SUCCESS;
    }
    SQLLEN maxCopy = MaxCopyLen(stmt, column, true, length);
    if (length <= maxCopy) {
        StoreLength(stmt, column, length);
        PutText(out, text);
        return SQL_SUCCESS;
    }
    // Only the fraction may go: an exponent form cut short would change the value.
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // The sign, if any, stays part of the integer digits kept.
    size_t start = at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    std::string_view whole = text.substr(start, at - start);
    bool exponent = text.find_first_of("eE") != std::string_view::npos;
    // A cut is allowed only when a '.' follows the integer digits, no 'e' or 'E' appears anywhere,
    // and the integer part is shorter than maxCopy. With "-123.456", cbValueMax 6 gives maxCopy 5,
    // and "-123" (4) is written with a warning. cbValueMax 5 gives maxCopy 4 and fails with 22003.
    if (at >= text.size() || text[at] != '.' || exponent ||
        static_cast<SQLLEN>(whole.size()) >= maxCopy)
        return Fail(stmt, ErrState::k22003, "NumToChar", "whole digits do not fit");
    // Unlike the piece readers, the indicator reports the truncated length.
    StoreLength(stmt, column, static_cast<SQLLEN>(whole.size()));
    PutText(out, whole);
    return Warn(stmt);
}

int16_t BitToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToChar")) return SQL_ERROR;
    std::string_view text = CurrentValue(stmt).text;
    size_t point = text.find('.');
    // Everything from the first '.' is dropped, so "1.0" becomes "1".
    if (point != std::string_view::npos) text = text.substr(0, point);
    SQLLEN length = static_cast<SQLLEN>(text.size());
    // A buffer of no stated size takes the whole value.
    SQLLEN room = column->cbValueMax == SQL_SETPARAM_VALUE_MAX ? length + 1 : column->cbValueMax;
    // With no room, only the length is reported, with a warning.
    if (room <= 0) {
        StoreLength(stmt, column, length);
        return Warn(stmt);
    }
    if (point != std::string_view::npos && length >= room)
        return Fail(stmt, ErrState::k22003, "BitToChar", "integer part does not fit");
    StoreLength(stmt, column, length);
    char* out = CharOut(stmt, column);
    // A dropped fraction alone still returns SQL_SUCCESS.
    if (length < room) {
        PutText(out, text);
        return SQL_SUCCESS;
    }
    PutText(out, text.substr(0, static_cast<size_t>(room - 1)));
    return Warn(stmt);
}

int16_t DateToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    // Date text needs no host-level check, unlike the time and timestamp forms below.
    return FixedTextToChar(stmt, column, "DateToChar", 11);
}

int16_t TimeToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "TimeToChar")) return SQL_ERROR;
    return FixedTextToChar(stmt, column, "TimeToChar", 9);
}

int16_t TimestampToChar(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "TimestampToChar"))
        return SQL_ERROR;
    return FixedTextToChar(stmt, column, "TimestampToChar", 20);
}

}  // namespace conv
