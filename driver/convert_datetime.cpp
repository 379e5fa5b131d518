// Host values returned as the ODBC date, time and timestamp structures. The host writes
// YYYY-MM-DD, hh:mm:ss and "date time[.fraction]". Strict readers check every field and
// refuse with 22008; lenient readers (for the host's own date and time columns) take what they
// find. Every reader stops at the value's end: from host level 26 the value is counted, and
// the byte after it is the row form's marker, not text.
#include "driver/convert.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "protocol/host_protocol.h"

#include <cstring>

namespace conv {
namespace {

// A read position over one value's text. Every read tests `at` against the size, so nothing past
// the value's end is looked at.
struct Cursor {
    std::string_view text;
    size_t at = 0;

    bool AtEnd() const { return at >= text.size(); }
    // At the end, Peek returns '\0', so a test for any real separator fails there.
    char Peek() const { return AtEnd() ? '\0' : text[at]; }
    bool Take(char c) {
        if (Peek() != c || AtEnd()) return false;
        ++at;
        return true;
    }
    // A decimal integer as the C library reads one: blanks, a sign, digits. False without
    // digits (nothing consumed).
    bool Integer(long* out) {
        // Works on a local position, so a failed read leaves `at` where it was.
        size_t pos = at;
        while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
            ++pos;
        bool negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            negative = text[pos++] == '-';
        size_t digits = 0;
        long value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the first nine still advance the position but are not added, once the
            // value reaches 100000000. A long run of digits therefore stays out of range for every
            // Field rather than overflowing.
            if (value < 100000000) value = value * 10 + (text[pos] - '0');
            ++pos, ++digits;
        }
        // Without digits, `*out` is left unwritten.
        if (digits == 0) return false;
        *out = negative ? -value : value;
        at = pos;
        return true;
    }
};

// An inclusive range, with the name that the trace reports.
struct Field {
    const char* name;
    long low;
    long high;
};

constexpr Field kYear{"year", 1, 9999};
constexpr Field kMonth{"month", 1, 12};
constexpr Field kDay{"day", 1, 31};
constexpr Field kHour{"hour", 0, 23};
constexpr Field kMinute{"minute", 0, 59};
constexpr Field kSecond{"second", 0, 59};

bool Check(const Field& field, long value, const char* function) {
    if (value >= field.low && value <= field.high) return true;
    if (IsTraceDetail()) TraceMsg("%s: Invalid %s", function, field.name);
    return false;
}

// Reads a field and its range; the caller checks what follows.
bool ReadField(Cursor& cursor, const Field& field, const char* function, long* out) {
    // Fails when no integer is found or it lies outside the range. Because Integer accepts blanks
    // and a sign, a field written " 7" or "+7" passes.
    if (cursor.Integer(out) && Check(field, *out, function)) return true;
    // Check has already traced a range failure; this traces only an integer missing because the
    // text ran out.
    if (IsTraceDetail() && cursor.AtEnd()) TraceMsg("%s: Invalid %s", function, field.name);
    return false;
}

// Fields default to 0, so a form that omits a part (as in CharToTimestamp) stores zeros for it.
struct Date {
    long year = 0, month = 0, day = 0;
};
struct Time {
    long hour = 0, minute = 0, second = 0;
};

// month '-' day, after a year and its '-' were read.
bool ReadMonthDay(Cursor& cursor, const char* function, Date* date) {
    return ReadField(cursor, kMonth, function, &date->month) && cursor.Take('-') &&
           ReadField(cursor, kDay, function, &date->day);
}

bool ReadDate(Cursor& cursor, const char* function, Date* date) {
    return ReadField(cursor, kYear, function, &date->year) && cursor.Take('-') &&
           ReadMonthDay(cursor, function, date);
}

// ':' minute ':' second, after an hour was read.
bool ReadMinuteSecond(Cursor& cursor, const char* function, Time* time) {
    return cursor.Take(':') && ReadField(cursor, kMinute, function, &time->minute) &&
           cursor.Take(':') && ReadField(cursor, kSecond, function, &time->second);
}

bool ReadTime(Cursor& cursor, const char* function, Time* time) {
    return ReadField(cursor, kHour, function, &time->hour) &&
           ReadMinuteSecond(cursor, function, time);
}

// The value of `count` decimal digits at `p`, or -1 when one of them is no digit.
inline long Digits(const char* p, int count) {
    long value = 0;
    for (int i = 0; i < count; ++i) {
        // The unsigned subtraction wraps bytes below '0' to large values, so one test rejects
        // anything outside '0' to '9'. The caller must ensure `count` bytes exist.
        unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
        if (digit > 9) return -1;
        value = value * 10 + digit;
    }
    return value;
}

// The host's own layout, YYYY-MM-DD hh:mm:ss (the first 19 bytes of `text`), read in one step
// when every field has its full width of digits and lies in range. The general readers give
// the same fields for such text; anything else (other widths, blanks, signs, a field out of
// range, which the general readers report) is left to them.
bool FixedDateTime(std::string_view text, Date* date, Time* time) {
    // The fixed offsets below need all 19 bytes.
    if (text.size() < 19) return false;
    const char* p = text.data();
    if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
    // Seconds of more than two digits ("00:00:012") are the general reader's: it takes the
    // whole run of digits.
    if (text.size() > 19 && p[19] >= '0' && p[19] <= '9') return false;
    long year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2);
    long hour = Digits(p + 11, 2), minute = Digits(p + 14, 2), second = Digits(p + 17, 2);
    // Digits returns -1 for a non-digit, and every field's low bound is at least 0, so these tests
    // also reject non-digits. A four-digit year cannot exceed the 9999 high bound.
    if (year < kYear.low || month < kMonth.low || month > kMonth.high || day < kDay.low ||
        day > kDay.high || hour < kHour.low || hour > kHour.high || minute < kMinute.low ||
        minute > kMinute.high || second < kSecond.low || second > kSecond.high)
        return false;
    *date = Date{year, month, day};
    *time = Time{hour, minute, second};
    return true;
}

// The host's own date, exactly YYYY-MM-DD, read in one step; the lenient reader gives the same
// fields for it (it checks no range).
bool FixedDate(std::string_view text, Date* date) {
    if (text.size() != 10) return false;
    const char* p = text.data();
    if (p[4] != '-' || p[7] != '-') return false;
    long year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2);
    // Only non-digits are rejected here; out-of-range fields pass, as they do in the lenient
    // reader.
    if (year < 0 || month < 0 || day < 0) return false;
    *date = Date{year, month, day};
    return true;
}

int16_t Invalid(StmtRecord* stmt, const char* function) {
    // Every strict reader's refusal goes through here, as state 22008.
    return Fail(stmt, ErrState::k22008, function, "***SQL_ERROR***");
}

void PutDate(StmtRecord* stmt, COLUMN* column, const Date& date) {
    // The fields are narrowed to the struct's types without a check. The lenient readers can pass
    // unchecked values here.
    DATE_STRUCT out{static_cast<SQLSMALLINT>(date.year), static_cast<SQLUSMALLINT>(date.month),
                    static_cast<SQLUSMALLINT>(date.day)};
    // A null row pointer skips the write; the length may still have been stored by the caller.
    if (void* to = GetRowValuePtr(stmt, column)) std::memcpy(to, &out, sizeof out);
}

void PutTime(StmtRecord* stmt, COLUMN* column, const Time& time) {
    TIME_STRUCT out{static_cast<SQLUSMALLINT>(time.hour), static_cast<SQLUSMALLINT>(time.minute),
                    static_cast<SQLUSMALLINT>(time.second)};
    if (void* to = GetRowValuePtr(stmt, column)) std::memcpy(to, &out, sizeof out);
}

void PutTimestamp(StmtRecord* stmt, COLUMN* column, const Date& date, const Time& time,
                  unsigned long fraction) {
    // Zero-initialized so that every member, including padding, is defined before the copy.
    TIMESTAMP_STRUCT out{};
    out.year = static_cast<SQLSMALLINT>(date.year);
    out.month = static_cast<SQLUSMALLINT>(date.month);
    out.day = static_cast<SQLUSMALLINT>(date.day);
    out.hour = static_cast<SQLUSMALLINT>(time.hour);
    out.minute = static_cast<SQLUSMALLINT>(time.minute);
    out.second = static_cast<SQLUSMALLINT>(time.second);
    out.fraction = static_cast<SQLUINTEGER>(fraction);
    if (void* to = GetRowValuePtr(stmt, column)) std::memcpy(to, &out, sizeof out);
}

void Clear(StmtRecord* stmt, COLUMN* column, size_t size) {
    if (void* to = GetRowValuePtr(stmt, column)) std::memset(to, 0, size);
}

// The lenient reader's parts: a number (0 without digits), then past the next `separator`;
// once the text has run out every later part is 0.
struct Parts {
    Cursor cursor;
    bool ended = false;

    // Reads an integer (0 when there are no digits), then skips to just past the next `separator`
    // found from the current position. Any text in between is ignored. A '\0' separator searches
    // nothing and ends the parts.
    long Next(char separator) {
        if (ended) return 0;
        long value = 0;
        // The result is set to 0 explicitly on failure, because Integer does not write `value`
        // when it finds no digits.
        if (!cursor.Integer(&value)) value = 0;
        size_t found = separator ? cursor.text.find(separator, cursor.at) : std::string_view::npos;
        if (found == std::string_view::npos) {
            // For example, TimeToTime on "12:30": hour reads 12 and jumps past ':', minute reads
            // 30 and finds no ':', so ended is set and second becomes 0.
            ended = true;
        } else {
            cursor.at = found + 1;
        }
        return value;
    }
};

}  // namespace

int16_t CharToDate(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "CharToDate";
    Cursor cursor{CurrentValue(stmt).text};
    Date date;
    // The date part is strict: each field is range-checked and the separators must be '-'.
    if (!ReadDate(cursor, kName, &date)) return Invalid(stmt, kName);
    // The date is stored before any time part is checked. A bad time part therefore returns 22008
    // with the date already in the buffer.
    StoreLength(stmt, column, sizeof(DATE_STRUCT));
    PutDate(stmt, column, date);
    if (cursor.AtEnd()) return SQL_SUCCESS;
    Time time;
    if (!cursor.Take(' ') || !ReadTime(cursor, kName, &time) || !cursor.AtEnd())
        return Invalid(stmt, kName);
    // A time of all zeros is dropped silently; any other time part gives a warning.
    if (time.hour == 0 && time.minute == 0 && time.second == 0) return SQL_SUCCESS;
    return Warn(stmt);
}

int16_t CharToTime(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "CharToTime";
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, kName)) return SQL_ERROR;
    Cursor cursor{CurrentValue(stmt).text};
    long first = 0;
    if (!cursor.Integer(&first)) return Invalid(stmt, kName);
    Time time;
    // A '-' right after the first integer selects the "date hh:mm:ss" form. Its date is checked
    // but then discarded.
    if (cursor.Peek() == '-') {
        Date date;
        date.year = first;
        if (!Check(kYear, first, kName) || !cursor.Take('-') ||
            !ReadMonthDay(cursor, kName, &date) || !cursor.Take(' ') ||
            !ReadField(cursor, kHour, kName, &time.hour))
            return Invalid(stmt, kName);
    } else {
        if (!Check(kHour, first, kName)) return Invalid(stmt, kName);
        time.hour = first;
    }
    // Both forms end with ":mm:ss", and nothing may follow it.
    if (!ReadMinuteSecond(cursor, kName, &time) || !cursor.AtEnd()) return Invalid(stmt, kName);
    StoreLength(stmt, column, sizeof(TIME_STRUCT));
    PutTime(stmt, column, time);
    return SQL_SUCCESS;
}

int16_t CharToTimestamp(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "CharToTimestamp";
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, kName)) return SQL_ERROR;
    Cursor cursor{CurrentValue(stmt).text};
    long first = 0;
    Date date;
    Time time;
    // Accepts a date alone, a date and a time, or a time alone. The fraction is always 0, so a
    // text such as "12:00:00.5" fails the end test.
    bool read = cursor.Integer(&first);
    if (read && cursor.Peek() == '-') {
        date.year = first;
        if (!Check(kYear, first, kName) || !cursor.Take('-') || !ReadMonthDay(cursor, kName, &date))
            return Invalid(stmt, kName);
        // A date with nothing after it keeps the time at 00:00:00.
        if (!cursor.AtEnd() && (!cursor.Take(' ') || !ReadTime(cursor, kName, &time)))
            return Invalid(stmt, kName);
    } else if (read && cursor.Peek() == ':') {
        // A time alone leaves the date fields at 0.
        time.hour = first;
        if (!Check(kHour, first, kName) || !ReadMinuteSecond(cursor, kName, &time))
            return Invalid(stmt, kName);
    } else {
        if (IsTraceDetail()) TraceMsg("%s: should start with date or time", kName);
        return Invalid(stmt, kName);
    }
    if (!cursor.AtEnd()) return Invalid(stmt, kName);
    StoreLength(stmt, column, sizeof(TIMESTAMP_STRUCT));
    PutTimestamp(stmt, column, date, time, 0);
    return SQL_SUCCESS;
}

int16_t TimestampToDate(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "TimestampToDate";
    // Cleared before the level check, so even a refusal leaves the target zeroed. The length is
    // then stored before parsing, so it is set on failure too.
    Clear(stmt, column, sizeof(DATE_STRUCT));
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, kName)) return SQL_ERROR;
    StoreLength(stmt, column, sizeof(DATE_STRUCT));
    Cursor cursor{CurrentValue(stmt).text};
    Date date;
    if (!ReadDate(cursor, kName, &date) || !cursor.Take(' ')) return Invalid(stmt, kName);
    // The date is written before the time part is checked.
    PutDate(stmt, column, date);
    Time time;
    if (!ReadTime(cursor, kName, &time) || !cursor.AtEnd()) return Invalid(stmt, kName);
    if (time.hour == 0 && time.minute == 0 && time.second == 0) return SQL_SUCCESS;
    return Warn(stmt);
}

int16_t TimestampToTime(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "TimestampToTime";
    Clear(stmt, column, sizeof(TIME_STRUCT));
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, kName)) return SQL_ERROR;
    StoreLength(stmt, column, sizeof(TIME_STRUCT));
    std::string_view text = CurrentValue(stmt).text;
    // The date part is not parsed, only skipped up to the first blank.
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        if (IsTraceDetail()) TraceMsg("%s: Invalid timestamp", kName);
        return Invalid(stmt, kName);
    }
    Cursor cursor{text, blank + 1};
    Time time;
    if (!ReadTime(cursor, kName, &time) || !cursor.AtEnd()) return Invalid(stmt, kName);
    PutTime(stmt, column, time);
    return SQL_SUCCESS;
}

int16_t TimestampToTimestamp(StmtRecord* stmt, COLUMN* column, int16_t) {
    constexpr const char* kName = "TimestampToTimestamp";
    // A failure leaves the target cleared; a success writes all of it.
    auto fail = [&](int16_t rc) {
        Clear(stmt, column, sizeof(TIMESTAMP_STRUCT));
        return rc;
    };
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, kName)) return fail(SQL_ERROR);
    Cursor cursor{CurrentValue(stmt).text};
    Date date;
    Time time;
    // The fast path leaves the cursor at byte 19, where the fraction reading below picks up, as it
    // does after ReadTime.
    if (FixedDateTime(cursor.text, &date, &time)) {
        cursor.at = 19;
    } else if (!ReadDate(cursor, kName, &date) || !cursor.Take(' ') ||
               !ReadTime(cursor, kName, &time)) {
        return fail(Invalid(stmt, kName));
    }
    // ODBC counts the fraction in billionths: ".5" is 500000000; digits past the ninth go.
    unsigned long fraction = 0;
    if (cursor.Take('.')) {
        int digits = 0;
        while (!cursor.AtEnd() && cursor.Peek() >= '0' && cursor.Peek() <= '9') {
            // Digits past the ninth are consumed but not added, so ".123456789012" gives
            // 123456789.
            if (digits < 9)
                fraction = fraction * 10 + static_cast<unsigned long>(cursor.Peek() - '0');
            ++digits;
            ++cursor.at;
        }
        // Scales up to billionths: ".5" has 1 digit and becomes 5 × 10^8.
        for (int scale = digits; scale < 9; ++scale) fraction *= 10;
    }
    // Any trailing text after the seconds or the fraction is refused.
    if (!cursor.AtEnd()) return fail(Invalid(stmt, kName));
    StoreLength(stmt, column, sizeof(TIMESTAMP_STRUCT));
    PutTimestamp(stmt, column, date, time, fraction);
    return SQL_SUCCESS;
}

int16_t DateToDate(StmtRecord* stmt, COLUMN* column, int16_t) {
    std::string_view text = CurrentValue(stmt).text;
    Date date;
    // This path never fails and checks no range. Text that is not in the fixed form goes to Parts:
    // "7" gives year 7, month 0 and day 0.
    if (!FixedDate(text, &date)) {
        Parts parts{Cursor{text}};
        date.year = parts.Next('-');
        date.month = parts.Next('-');
        date.day = parts.Next('\0');
    }
    StoreLength(stmt, column, sizeof(DATE_STRUCT));
    PutDate(stmt, column, date);
    return SQL_SUCCESS;
}

int16_t DateToTimestamp(StmtRecord* stmt, COLUMN* column, int16_t) {
    std::string_view text = CurrentValue(stmt).text;
    // An empty text returns success without storing a length or touching the buffer.
    if (text.empty()) return SQL_SUCCESS;
    Parts parts{Cursor{text}};
    Date date;
    Time time;
    date.year = parts.Next('-');
    date.month = parts.Next('-');
    date.day = parts.Next(' ');
    time.hour = parts.Next(':');
    time.minute = parts.Next(':');
    // Seconds end at a '-', and the integer after it is stored as the fraction as read, without
    // scaling to billionths.
    time.second = parts.Next('-');
    unsigned long fraction = static_cast<unsigned long>(parts.Next('\0'));
    StoreLength(stmt, column, sizeof(TIMESTAMP_STRUCT));
    PutTimestamp(stmt, column, date, time, fraction);
    return SQL_SUCCESS;
}

int16_t TimeToTime(StmtRecord* stmt, COLUMN* column, int16_t) {
    // Cleared before the level check, so a refusal leaves zeros.
    Clear(stmt, column, sizeof(TIME_STRUCT));
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "TimeToTime")) return SQL_ERROR;
    Parts parts{Cursor{CurrentValue(stmt).text}};
    Time time;
    time.hour = parts.Next(':');
    time.minute = parts.Next(':');
    time.second = parts.Next('\0');
    StoreLength(stmt, column, sizeof(TIME_STRUCT));
    PutTime(stmt, column, time);
    return SQL_SUCCESS;
}

int16_t TimeToTimestamp(StmtRecord* stmt, COLUMN* column, int16_t) {
    Clear(stmt, column, sizeof(TIMESTAMP_STRUCT));
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "TimeToTimestamp"))
        return SQL_ERROR;
    Parts parts{Cursor{CurrentValue(stmt).text}};
    Time time;
    time.hour = parts.Next(':');
    time.minute = parts.Next(':');
    // Seconds end at '.', and the fraction digits are stored unscaled: "12:30:05.5" stores
    // fraction 5.
    time.second = parts.Next('.');
    unsigned long fraction = static_cast<unsigned long>(parts.Next('\0'));
    struct tm today {};
    ConvertToday(&today);
    Date date;
    // ConvertToday fills a struct tm, whose year counts from 1900 and whose month from 0. Hence
    // the two offsets when building today's date for the timestamp.
    date.year = today.tm_year + 1900;
    date.month = today.tm_mon + 1;
    date.day = today.tm_mday;
    StoreLength(stmt, column, sizeof(TIMESTAMP_STRUCT));
    PutTimestamp(stmt, column, date, time, fraction);
    return SQL_SUCCESS;
}

}  // namespace conv
