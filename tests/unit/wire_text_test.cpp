// The bounded reader of reply bytes and the writer of request bodies.
#include "driver/wire_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(ReplyReader, FieldsStopAtTheirSeparatorAndNeverPassTheEnd) {
    std::string data("12\xFE" "abc\xFE" "tail", 11);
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

TEST(ReplyReader, NullDataReadsAsEmpty) {
    ReplyReader reader(nullptr, 50);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.Until("x"), "");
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
              std::string("17\xFE-1\xFE" "ab\xFE\xFF", 10));
    writer.Field("toolong");
    EXPECT_FALSE(writer.Ok());
    EXPECT_EQ(writer.Length(), 10u);
}

}  // namespace
