// Stored passwords: their exact form, both directions, and the trip through ODBC.INI as the
// installer library writes and reads it.
#include "driver/common/password_scrambler.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <odbcinst.h>

#include <cstring>
#include <string>
#include <vector>

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

std::string Encrypt(char seed, const std::string& clear) {
    std::vector<char> out(clear.size() + 2, '\x7f');
    int32_t count = -1;
    EncryptPassword(seed, clear.c_str(), &count, out.data());
    return std::string(out.data(), static_cast<size_t>(count));
}

std::string Decrypt(char seed, const std::string& stored) {
    std::vector<char> out(stored.size() + 1, '\x7f');
    DecryptPassword(seed, static_cast<int32_t>(stored.size()), stored.data(), out.data());
    return std::string(out.data());
}

// Written once and never to change: a stored password must read back in every later build.
// The seeds from 0x80 up count as negative bytes; read as unsigned they would give other keys.
TEST(PasswordScrambler, StoredFormIsFixed) {
    struct Case {
        char seed;
        const char* clear;
        const char* stored;
    };
    const Case cases[] = {
        {'\0', "password", "~y`zybscl"}, {'a', "Ab1", "~@`2"}, {'\xff', "Ab1", "~Ok0"},
        {'\x80', "Zz9~", "~[g:i"},       {'t', "", "~"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encrypt(c.seed, c.clear), c.stored) << c.clear;
        EXPECT_EQ(Decrypt(c.seed, c.stored), c.clear) << c.stored;
    }
}

TEST(PasswordScrambler, WriteGivesMarkerAndOneCharacterPerClearCharacterAndNoNul) {
    std::vector<char> out(8, '#');
    int32_t count = 0;
    EncryptPassword('u', "secret", &count, out.data());
    EXPECT_EQ(count, 7);
    EXPECT_EQ(out[0], kScrambleMarker);
    EXPECT_EQ(out[7], '#');  // the caller closes it

    char before = out[1];
    EncryptPassword('u', "", &count, out.data());
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out[0], kScrambleMarker);
    EXPECT_EQ(out[1], before);  // nothing written past the marker
}

TEST(PasswordScrambler, StoredValuesOfOneCharacterOrLessReadBackEmpty) {
    for (int32_t length : {-5, 0, 1}) {
        char out[4] = {'x', 'x', 'x', 'x'};
        DecryptPassword('a', length, "~abc", out);
        EXPECT_EQ(out[0], '\0') << length;
    }
}

// The read direction drops the first stored character unseen and stops at the count given.
TEST(PasswordScrambler, ReadIgnoresTheMarkerAndReadsOnlyTheCount) {
    std::string stored = Encrypt('k', "abcdef");
    stored[0] = 'Q';
    std::vector<char> out(8, '\x7f');
    DecryptPassword('k', 4, stored.data(), out.data());
    EXPECT_STREQ(out.data(), "abc");
}

TEST(PasswordScrambler, AnotherSeedReadsOtherTextOfTheSameLength) {
    // 'a' and 'b' start the key at different masked values, so every character differs.
    for (const char* clear : {"tiger", "1234", "!?~ x"}) {
        std::string stored = Encrypt('a', clear);
        std::string other = Decrypt('b', stored);
        EXPECT_EQ(other.size(), std::strlen(clear));
        EXPECT_NE(other, clear);
        for (size_t i = 0; i < other.size(); ++i)
            EXPECT_NE(other[i], clear[i]) << clear << " at " << i;
    }
}

TEST(PasswordScrambler, SafetyCheckRefusesWhatAProfileFileWouldChange) {
    struct Case {
        std::string stored;
        bool safe;
    };
    const Case cases[] = {
        {"~", true},
        {"~a b", true},
        {"~a\x7f", true},     // DEL survives the file
        {"~\xc3\xa9", true},  // so do 8-bit bytes
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},  // a 256-byte read would cut it
        {"~ab ", false},                 // trailing blank is trimmed
        {" ab", false},                  // so is a leading one
        {"~a\tb", false},
        {"~a\nb", false},
        {std::string("~a\0b", 4), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StoredPasswordIsSafe(c.stored.data(), static_cast<int32_t>(c.stored.size())),
                  c.safe)
            << "[" << c.stored << "]";
    EXPECT_FALSE(StoredPasswordIsSafe(nullptr, 3));
}

// ODBC.INI in a temporary folder, written and read by the real installer library.
class StoredPasswordFile : public ::testing::Test {
protected:
    // What a 256-byte profile read gives back after the value was written.
    std::string RoundTrip(const std::string& value) {
        EXPECT_TRUE(SQLWritePrivateProfileString("Scrambled", "PWD", value.c_str(), "ODBC.INI"));
        char buffer[256];
        std::memset(buffer, 0, sizeof buffer);
        SQLGetPrivateProfileString("Scrambled", "PWD", "", buffer, sizeof buffer, "ODBC.INI");
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    TempDir dir;
    ScopedEnv sysIni{"ODBCSYSINI", dir.path().string()};
    ScopedEnv userIni{"ODBCINI", dir / "odbc.ini"};
};

// Every printable character at every position (the 95 rotations of the printable set), and
// as the last character at every key position (lengths 1 to 8). A form the check passes
// must come back exactly; a form it refuses must really be changed by the file, and may only
// come from a password ending in a character the mask can turn into a blank.
TEST_F(StoredPasswordFile, EveryPrintablePasswordReadsBackOrIsRefused) {
    std::string printable;
    for (char c = ' '; c <= '~'; ++c) printable.push_back(c);
    std::vector<std::string> passwords;
    for (size_t shift = 0; shift < printable.size(); ++shift)
        passwords.push_back(printable.substr(shift) + printable.substr(0, shift));
    for (size_t length = 1; length <= kScrambleMask + 1; ++length)
        for (char last : printable) passwords.push_back(std::string(length - 1, 'x') + last);

    for (char seed : {'\0', 'a', '\x80', '\xff'}) {
        int refused = 0;
        for (const std::string& clear : passwords) {
            std::string stored = Encrypt(seed, clear);
            if (StoredPasswordIsSafe(stored.data(), static_cast<int32_t>(stored.size()))) {
                std::string back = RoundTrip(stored);
                ASSERT_EQ(back, stored) << "seed " << int(seed) << " clear [" << clear << "]";
                ASSERT_EQ(Decrypt(seed, back), clear);
            } else {
                ++refused;
                EXPECT_EQ(stored.back(), ' ') << "[" << clear << "]";
                EXPECT_NE(std::string(" !\"#$%&'").find(clear.back()), std::string::npos) << clear;
                EXPECT_NE(RoundTrip(stored), stored)
                    << "refused but would survive: [" << clear << "]";
            }
        }
        // For a given seed and length exactly one last character turns into a blank: one
        // refusal among the rotations (all of one length), one for each of the 8 lengths.
        EXPECT_EQ(refused, 1 + static_cast<int>(kScrambleMask + 1)) << int(seed);
    }
}

TEST_F(StoredPasswordFile, EmptyPasswordIsTheMarkerAloneAndReadsBackEmpty) {
    std::string stored = Encrypt('s', "");
    EXPECT_EQ(stored, std::string(1, kScrambleMarker));
    EXPECT_EQ(RoundTrip(stored), stored);
    EXPECT_EQ(Decrypt('s', RoundTrip(stored)), "");
}

TEST_F(StoredPasswordFile, LongestPasswordFitsAProfileReadAndOneMoreIsRefused) {
    std::string clear;
    for (int i = 0; i < 254; ++i) clear.push_back(static_cast<char>('0' + i % 43));
    std::string stored = Encrypt('z', clear);
    ASSERT_EQ(stored.size(), 255u);
    ASSERT_TRUE(StoredPasswordIsSafe(stored.data(), 255));
    EXPECT_EQ(Decrypt('z', RoundTrip(stored)), clear);

    std::string longer = Encrypt('z', clear + "A");
    ASSERT_EQ(longer.size(), 256u);
    EXPECT_FALSE(StoredPasswordIsSafe(longer.data(), 256));
    EXPECT_EQ(Decrypt('z', RoundTrip(longer)), clear);  // what storing it anyway would lose
}

}  // namespace
