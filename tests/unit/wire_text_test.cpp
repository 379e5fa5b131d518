// The bounded reader of reply bytes and the writer of request bodies.
#include "driver/wire_text.h"
#include "driver/row_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(ReplyReader, FieldsStopAtTheirSeparatorAndNeverPassTheEnd) {
    std::string data(
        "12\xFE"
        "abc\xFE"
        "tail",
        11);
    ReplyReader reader(Bytes(data), data.size());
    std::string_view field;
    ASSERT_TRUE(reader.Field(kFieldEnd, &field));
    EXPECT_EQ(field, "12");
    ASSERT_TRUE(reader.Field(kFieldEnd, &field));
    EXPECT_EQ(field, "abc");
    EXPECT_FALSE(reader.Field(kFieldEnd, &field));  // "tail" has no separator
    EXPECT_EQ(reader.Position(), 7u);
    EXPECT_EQ(reader.Until(std::string_view("\0", 1)), "tail");
    EXPECT_TRUE(reader.AtEnd());
    unsigned char byte;
    EXPECT_FALSE(reader.Byte(&byte));
    EXPECT_FALSE(reader.Bytes(1, &field));
    EXPECT_FALSE(reader.Seek(data.size() + 1));
    EXPECT_TRUE(reader.Seek(0));
    EXPECT_TRUE(reader.Bytes(3, &field));
    EXPECT_EQ(field, std::string_view("12\xFE", 3));
}

// Until stops at the first byte of any of its stops (NUL and FE among them), or at the end,
// and leaves the stop unread.
TEST(ReplyReader, UntilStopsAtTheFirstOfItsStopsAndLeavesIt) {
    const struct {
        std::string data;
        size_t from;
        std::string stops;
        std::string taken;
    } cases[] = {
        {std::string("ab\0cd\xFE", 6), 0, std::string("\0\xFE", 2), "ab"},
        {std::string("ab\xFE"
                     "cd\0",
                     6),
         0, std::string("\0\xFE", 2), "ab"},
        {std::string("ab\0cd\xFE", 6), 3, std::string("\0\xFE", 2), "cd"},
        {std::string("\0ab", 3), 0, std::string("\0\xFE", 2), ""},
        {"abcdef", 1, std::string("\0\xFE", 2), "bcdef"},
        {"a;b;c", 2, ";", "b"},
        {"abc", 0, ";", "abc"},
        {"abc", 3, ";", ""},
        {"a=b;c", 0, "=;", "a"},
    };
    for (const auto& c : cases) {
        ReplyReader reader(Bytes(c.data), c.data.size());
        ASSERT_TRUE(reader.Seek(c.from));
        EXPECT_EQ(reader.Until(c.stops), c.taken) << c.data;
        EXPECT_EQ(reader.Position(), c.from + c.taken.size()) << c.data;
    }
}

TEST(ReplyReader, NullDataReadsAsEmpty) {
    ReplyReader reader(nullptr, 50);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.Until("x"), "");
}

// The counted value both the fetch (stepping over a row) and the conversions (reading the
// value) read: the length, its separator, the bytes; the value-end byte is the caller's.
TEST(CountedValue, ReadsLengthSeparatorAndBytesWithinTheReceivedLength) {
    const struct {
        std::string data;
        bool ok;
        bool isNull;
        std::string bytes;
        size_t position;  // where the reader stands after a good value
    } cases[] = {
        {"3 abc\x01", true, false, "abc", 5},
        {"0:\x01", true, false, "", 2},
        {"3\x02"
         "a\x01"
         "c",
         true, false,
         "a\x01"
         "c",
         5},                             // any separator but a digit
        {"-1 \x01", true, true, "", 3},  // NULL: no bytes follow
        {"-0 \x01", true, true, "", 3},  // the sign makes NULL
        {"-12345 ", true, true, "", 7},
        {"0000000003 abc", true, false, "abc", 14},  // ten digits
        {"00000000003 abc", false, false, "", 0},    // eleven
        {"4 abc", false, false, "", 0},              // bytes past the end
        {"3", false, false, "", 0},                  // no separator
        {"- 1", false, false, "", 0},                // sign without digits
        {" 3 abc", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        ReplyReader reader(Bytes(c.data), c.data.size());
        CountedValue value;
        ASSERT_EQ(ReadCountedValue(reader, &value), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(value.isNull, c.isNull);
        EXPECT_EQ(value.bytes, c.bytes);
        EXPECT_EQ(reader.Position(), c.position);
    }
    // The received length bounds the read, not the bytes beyond it.
    std::string data = "3 abc";
    ReplyReader cut(Bytes(data), 4);
    CountedValue value;
    EXPECT_FALSE(ReadCountedValue(cut, &value));
}

TEST(LeadingInt, ReadsSignAndLeadingDigits) {
    struct Case {
        const char* text;
        int32_t value;
    };
    for (Case c : {Case{"1702", 1702}, Case{"  -12x", -12}, Case{"+7", 7}, Case{"abc", 0},
                   Case{"", 0}, Case{"99999999999", INT32_MAX}, Case{"-99999999999", INT32_MIN}})
        EXPECT_EQ(LeadingInt(c.text), c.value) << c.text;
}

TEST(HexDigits, ReadsUpToTheFirstOtherCharacterAndSaturates) {
    struct Case {
        const char* text;
        uint32_t value;
        size_t end;
    };
    for (Case c : {Case{"1B000000", 0x1B000000u, 8}, Case{"7fz", 0x7Fu, 2}, Case{"x1", 0, 0},
                   Case{"", 0, 0}, Case{"123456789ABCDEF0", 0xFFFFFFFFu, 16}}) {
        size_t pos = 0;
        EXPECT_EQ(HexDigits(c.text, &pos), c.value) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

TEST(RequestWriter, WritesFieldsAndRefusesToOverflow) {
    unsigned char buffer[12];
    RequestWriter writer(buffer, sizeof buffer);
    writer.Number(17).Number(-1).Field("ab").Byte(kRequestEnd);
    ASSERT_TRUE(writer.Ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), writer.Length()),
              std::string("17\xFE-1\xFE"
                          "ab\xFE\xFF",
                          10));
    writer.Field("toolong");
    EXPECT_FALSE(writer.Ok());
    EXPECT_EQ(writer.Length(), 10u);
}

// A number field is the value in signed decimal, as "%d" writes it, then its separator; a
// writer without room for the whole field fails.
TEST(RequestWriter, NumbersInSignedDecimalWithTheirSeparator) {
    const struct {
        int32_t value;
        unsigned char separator;
        std::string field;
    } cases[] = {
        {0, kFieldEnd, "0\xFE"},
        {7, kFieldEnd, "7\xFE"},
        {-7, kFieldEnd, "-7\xFE"},
        {255, kCatalogField, "255\xFD"},
        {1000000, kFieldEnd, "1000000\xFE"},
        {-1000000, kFieldEnd, "-1000000\xFE"},
        {INT32_MAX, kFieldEnd, "2147483647\xFE"},
        {INT32_MIN, kFieldEnd, "-2147483648\xFE"},
    };
    for (const auto& c : cases) {
        unsigned char buffer[16];
        RequestWriter writer(buffer, sizeof buffer);
        writer.Byte('x').Number(c.value, c.separator);
        ASSERT_TRUE(writer.Ok()) << c.value;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), writer.Length()), "x" + c.field)
            << c.value;
        RequestWriter tight(buffer, c.field.size());
        tight.Byte('x').Number(c.value, c.separator);
        EXPECT_FALSE(tight.Ok()) << c.value;
    }
}

}  // namespace
