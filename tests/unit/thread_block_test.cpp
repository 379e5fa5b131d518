// TraceStr's cuts and the per-thread block's life.
#include "driver/common/thread_block.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// The fixture gives each test a thread slot first. TearDown frees this thread's block and then the
// slot, so no test starts with a block or depth left by another.
class ThreadBlockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(AllocThreadSlot(nullptr)); }
    void TearDown() override {
        FreeThreadBlock();
        FreeThreadSlot();
    }
};

// A length of SQL_NULL_DATA wins even over a null pointer. A null pointer with any other length
// gives "<null ptr>", and other negative lengths are invalid. A copy keeps at most 255 bytes:
// text256 (252 'b' then "cdef") comes back as its 252 'b' plus "...", which is again 255
// characters.
TEST_F(ThreadBlockTest, TraceStrFollowsTheOdbcLengthConventions) {
    const std::string text255(255, 'a');
    const std::string text256 = std::string(252, 'b') + "cdef";
    struct Case {
        const char* text;
        int32_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", SQL_NULL_DATA, "<SQL_NULL_DATA>"},
        {nullptr, SQL_NULL_DATA, "<SQL_NULL_DATA>"},
        {nullptr, SQL_NTS, "<null ptr>"},
        {nullptr, 5, "<null ptr>"},
        {"abcdef", 3, "abc"},
        {"abcdef", 0, ""},
        {text255.c_str(), 255, text255},
        {text256.c_str(), 256, std::string(252, 'b') + "..."},
        {"abcdef", -2, "<invalid length>"},
        {"abcdef", -100, "<invalid length>"},
        {"abc\0def", 7, std::string("abc")},  // a copy is NUL-terminated text
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(TraceStr(c.text, c.length)), c.expected) << c.length;
}

// With SQL_NTS nothing is copied, so the result lives exactly as long as the caller's string.
TEST_F(ThreadBlockTest, TraceStrWithNtsReturnsTheCallersPointer) {
    const char* text = "SELECT 1";
    EXPECT_EQ(TraceStr(text, SQL_NTS), text);
}

// Results come from a ring of eight buffers. Calls one to eight stay readable, and the ninth call
// gets the first call's buffer back.
TEST_F(ThreadBlockTest, EightResultsStayIntactAndTheNinthReusesTheFirstSlot) {
    const char* results[9];
    std::string inputs[9];
    for (int i = 0; i < 9; ++i) {
        inputs[i] = "value-" + std::to_string(i);
        results[i] = TraceStr(inputs[i].c_str(), static_cast<int32_t>(inputs[i].size()));
    }
    // The check starts at 1 because results[0] now holds "value-8".
    for (int i = 1; i < 9; ++i) EXPECT_STREQ(results[i], inputs[i].c_str());
    EXPECT_EQ(results[8], results[0]);
}

// A fixed answer such as "<SQL_NULL_DATA>" still takes a ring step. One copy plus seven constants
// is eight calls, so the ninth call lands on the first buffer again.
TEST_F(ThreadBlockTest, RingAdvancesEvenForConstantResults) {
    const char* first = TraceStr("a", 1);
    for (int i = 0; i < 7; ++i) TraceStr(nullptr, SQL_NULL_DATA);
    EXPECT_EQ(TraceStr("b", 1), first);
}

// A new thread gets its own block on first use, at depth 0, whatever depth this thread has
// reached.
TEST_F(ThreadBlockTest, ThreadWithoutABlockGetsOneOnFirstUseAtDepthZero) {
    ThreadTraceBlock* mine = GetThreadBlock();
    ASSERT_NE(mine, nullptr);
    mine->Depth = 4;
    ThreadTraceBlock* theirs = nullptr;
    int16_t theirDepth = -1;
    std::thread([&] {
        theirs = GetThreadBlock();
        theirDepth = theirs ? theirs->Depth : -1;
    }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirDepth, 0);
}

// Without a slot, a case that needs no buffer still gets its fixed answer, but a copy gets "<no
// trace block>". The slot is allocated again so TearDown frees a live one.
TEST_F(ThreadBlockTest, NoSlotMeansNoBlockButTraceStrStillAnswers) {
    FreeThreadSlot();
    EXPECT_EQ(GetThreadBlock(), nullptr);
    EXPECT_STREQ(TraceStr(nullptr, SQL_NTS), "<null ptr>");
    EXPECT_STREQ(TraceStr("abc", 3), "<no trace block>");
    ASSERT_TRUE(AllocThreadSlot(nullptr));
}

}  // namespace
