// Connection attributes: the input connection string, the data source's section of ODBC.INI
// read through the real installer library, and the completed connection string.
#include "driver/connect_attributes.h"

#include "driver/common/password_scrambler.h"
#include "driver/common/trace.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Slots = std::map<int, std::string>;

// Keeps only the slots whose value is non-empty, keyed by slot index. Comparing the result with a
// Slots map therefore checks both which slots hold text and that every other slot is empty. fGiven
// is not looked at, so a slot given with an empty value counts as absent here.
Slots FilledSlots(const SetupDlgRecord& rec) {
    Slots out;
    for (int i = 0; i < kAttributeCount; ++i)
        if (rec.aSlot[i].szValue[0]) out[i] = rec.aSlot[i].szValue;
    return out;
}

// Starting from a value-initialised record means every slot begins empty and unmarked, so whatever
// is filled afterwards came from the parse alone.
SetupDlgRecord Parsed(std::string_view text) {
    SetupDlgRecord rec{};
    ParseConnectString(text, &rec);
    return rec;
}

// Each row pairs a connection string with the exact set of filled slots. The rows show several
// rules: empty fields between semicolons are skipped; keys match whatever their letter case; the
// last of a repeated key wins; unknown keys are dropped; and a leading space stays part of the
// key, so " DSN" in the trimming row matches nothing and only UID is filled.
TEST(ParseConnectString, FieldsFillTheirSlots) {
    struct Case {
        std::string_view in;
        Slots slots;
    };
    const Case cases[] = {
        {"DSN=A;;;UID=b", {{kSlotDSN, "A"}, {kSlotUID, "b"}}},
        {";;DSN=A;", {{kSlotDSN, "A"}}},
        {"dsn=A;Uid=b;accpswd=c", {{kSlotDSN, "A"}, {kSlotUID, "b"}, {kSlotAccPswd, "c"}}},
        // a field without '=' runs into the next key, and neither matches
        {"DSN=A;garbage;UID=b", {{kSlotDSN, "A"}}},
        {"DSN=A;UID", {{kSlotDSN, "A"}}},
        {"no equals at all", {}},
        {"", {}},
        {";;;", {}},
        {"DSN=A;DSN=B;dsn=C", {{kSlotDSN, "C"}}},
        // braces are ordinary characters: the value stops at the first ';'
        {"DRIVER={Velm Driver};PWD={a;b}", {{kSlotDriver, "{Velm Driver}"}, {kSlotPWD, "{a"}}},
        // nothing is trimmed
        {" DSN=A;UID= b ", {{kSlotUID, " b "}}},
        {"DSN==A=", {{kSlotDSN, "=A="}}},
        // 11 characters can match, 12 never
        {"Description=d;DescriptionX=e;ServerVerXYZ=1", {{kSlotDescription, "d"}}},
        // a NUL ends the text
        {std::string_view("DSN=A\0;UID=b", 12), {{kSlotDSN, "A"}}},
    };
    // Streaming the input string after the check labels a failing row with the connection string
    // that produced it.
    for (const Case& c : cases) EXPECT_EQ(FilledSlots(Parsed(c.in)), c.slots) << c.in;
}

// Only recognised keys are marked as given, even when their value is empty. For
// "UID=;dsn=A;Bogus=x" that is slots UID and DSN; the unknown Bogus marks nothing.
TEST(ParseConnectString, MarksGivenSlotsEvenWhenEmpty) {
    SetupDlgRecord rec = Parsed("UID=;dsn=A;Bogus=x");
    for (int i = 0; i < kAttributeCount; ++i)
        EXPECT_EQ(rec.aSlot[i].fGiven, i == kSlotUID || i == kSlotDSN ? 1 : 0) << i;
    EXPECT_STREQ(rec.aSlot[kSlotUID].szValue, "");
}

// A repeated key overwrites the earlier value even with an empty one, so UID ends empty and
// FilledSlots returns nothing.
TEST(ParseConnectString, LaterEmptyValueClearsAnEarlierOne) {
    EXPECT_EQ(FilledSlots(Parsed("UID=a;UID=")), Slots{});
}

// The 300-character value keeps its first 255 characters. The rest of the long value up to its ';'
// is skipped rather than spilling over, since UID after it is still read as "u".
TEST(ParseConnectString, LongValuesAreCutTo255) {
    std::string value(300, 'v');
    SetupDlgRecord rec = Parsed("Logfile=" + value + ";UID=u");
    EXPECT_EQ(std::string(rec.aSlot[kSlotLogfile].szValue), value.substr(0, 255));
    EXPECT_STREQ(rec.aSlot[kSlotUID].szValue, "u");
}

// A private ODBC.INI and velmsql.ini in a temporary folder. The installer library keeps what
// it has read for the life of the process and forgets it only when something is written
// through it, so every key, and a write at the start, goes through the library.
class DataSourceFile : public ::testing::Test {
protected:
    // The fields below are constructed before SetUp runs, so the installer library already sees
    // the temporary folder. This write then makes the library drop anything it read earlier in the
    // process.
    void SetUp() override {
        ASSERT_TRUE(SQLWritePrivateProfileString("Unrelated", "UID", "nobody", "ODBC.INI"));
    }

    // An ASSERT inside a void helper returns only from the helper, not from the test that called
    // it.
    void Store(const char* dsn, const char* key, const std::string& value) {
        ASSERT_TRUE(SQLWritePrivateProfileString(dsn, key, value.c_str(), "ODBC.INI"));
    }
    // The setup library's form: scrambled with the last character of the name beside it.
    void StorePassword(const char* dsn, const char* key, const std::string& clear,
                       const std::string& name) {
        // One byte more than the value size leaves room for the terminator, which is written at
        // the count EncryptPassword reports.
        char stored[kAttributeValueSize + 1];
        int32_t count = 0;
        // The seed is the last character of the user id or account stored beside the password, or
        // '\0' when there is no name; GetIniInfo must unscramble with the same seed.
        EncryptPassword(name.empty() ? '\0' : name.back(), clear.c_str(), &count, stored);
        stored[count] = '\0';
        Store(dsn, key, stored);
    }
    // Written straight to the file rather than through the installer library, into the folder that
    // VELMSQL_CONFIG_DIR names.
    void HostLogging(const std::string& value) {
        WriteFile(dir / "velmsql.ini", "[Options]\nHostLogging=" + value + "\n");
    }

    // Members are built in declaration order, so the folder exists before the three environment
    // overrides take its path.
    TempDir dir;
    ScopedEnv sysIni{"ODBCSYSINI", dir.path().string()};
    ScopedEnv userIni{"ODBCINI", dir / "odbc.ini"};
    ScopedEnv config{"VELMSQL_CONFIG_DIR", dir.path().string()};
};

// A stored password comes back unscrambled only when the user id in effect, given or stored,
// equals the stored one exactly. Otherwise PWD is left empty. A password in the connection string
// is kept as it is in every row.
TEST_F(DataSourceFile, StoredPasswordGoesOnlyWithItsOwnUserId) {
    Store("Sales", "UID", "scott");
    StorePassword("Sales", "PWD", "tiger", "scott");
    struct Case {
        const char* given;
        const char* uid;
        const char* pwd;
    };
    const Case cases[] = {
        {"DSN=Sales", "scott", "tiger"},  // both stored values, unscrambled
        {"DSN=Sales;UID=scott", "scott", "tiger"},
        {"DSN=Sales;UID=Scott", "Scott", ""},  // compared exactly, letter case too
        {"DSN=Sales;UID=adams", "adams", ""},
        {"DSN=Sales;PWD=given", "scott", "given"},  // a given password is used as it is
        {"DSN=Sales;UID=scott;PWD=~x", "scott", "~x"},
    };
    for (const Case& c : cases) {
        SetupDlgRecord rec = Parsed(c.given);
        // GetIniInfo returns 1 in every row here; a user id mismatch empties the password but does
        // not fail the call.
        EXPECT_EQ(GetIniInfo(&rec), 1) << c.given;
        EXPECT_STREQ(rec.aSlot[kSlotUID].szValue, c.uid) << c.given;
        EXPECT_STREQ(rec.aSlot[kSlotPWD].szValue, c.pwd) << c.given;
    }
}

// With no stored UID the seed is '\0' on both sides, so the scrambled value round-trips to
// "s3cret" and UID stays empty.
TEST_F(DataSourceFile, PasswordWithoutStoredUserIdIsReadWithSeedZero) {
    StorePassword("Anon", "PWD", "s3cret", "");
    SetupDlgRecord rec = Parsed("DSN=Anon");
    EXPECT_EQ(GetIniInfo(&rec), 1);
    EXPECT_STREQ(rec.aSlot[kSlotUID].szValue, "");
    EXPECT_STREQ(rec.aSlot[kSlotPWD].szValue, "s3cret");
}

// A given Account must equal the stored one exactly, and a missing stored account also fails. On
// failure GetIniInfo returns 0. System has already been read at that point, which is why DEMO
// appears in every row, while AccPswd and ServerVer, read after the check, stay empty.
TEST_F(DataSourceFile, GivenAccountMustEqualTheStoredOne) {
    Store("Acct", "System", "DEMO");
    Store("Acct", "Account", "payroll");
    StorePassword("Acct", "AccPswd", "m0ney!", "payroll");
    Store("Acct", "Logfile", "trail");
    Store("Acct", "ServerVer", "23");
    Store("NoAcct", "System", "DEMO");
    struct Case {
        const char* given;
        int16_t result;
        const char* accPswd;
        const char* serverVer;
    };
    const Case cases[] = {
        {"DSN=Acct", 1, "m0ney!", "23"},
        {"DSN=Acct;Account=payroll", 1, "m0ney!", "23"},
        {"DSN=Acct;Account=payroll;AccPswd=mine", 1, "mine", "23"},
        {"DSN=Acct;Account=Payroll", 0, "", ""},  // compared exactly; nothing further is read
        {"DSN=NoAcct;Account=payroll", 0, "", ""},
    };
    for (const Case& c : cases) {
        SetupDlgRecord rec = Parsed(c.given);
        EXPECT_EQ(GetIniInfo(&rec), c.result) << c.given;
        EXPECT_STREQ(rec.aSlot[kSlotAccPswd].szValue, c.accPswd) << c.given;
        EXPECT_STREQ(rec.aSlot[kSlotSystem].szValue, "DEMO") << c.given;  // read before the check
        EXPECT_STREQ(rec.aSlot[kSlotServerVer].szValue, c.serverVer) << c.given;
    }
}

// Values from the connection string win over stored ones: System stays GIVEN and ServerVer stays
// 27. Stored keys fill the slots still empty, except Driver and Description, which are never taken
// from the file.
TEST_F(DataSourceFile, GivenValuesStandAndDriverAndDescriptionAreNeverRead) {
    Store("Full", "Driver", "VelmSQL Driver 64bit");
    Store("Full", "Description", "stored description");
    Store("Full", "System", "STORED");
    Store("Full", "Logitem", "item");
    Store("Full", "Logoption", "1");
    Store("Full", "ServerVer", "25");
    SetupDlgRecord rec = Parsed("DSN=Full;System=GIVEN;ServerVer=27");
    EXPECT_EQ(GetIniInfo(&rec), 1);
    EXPECT_EQ(FilledSlots(rec), (Slots{{kSlotDSN, "Full"},
                                       {kSlotSystem, "GIVEN"},
                                       {kSlotLogitem, "item"},
                                       {kSlotLogoption, "1"},
                                       {kSlotServerVer, "27"}}));
}

// Logoption counts only when velmsql.ini holds HostLogging=1; with 0 or no file wLogBits is 0. A
// given Logoption replaces the stored 3. Text that is not a number ("x2") and a missing section
// both give 0.
TEST_F(DataSourceFile, HostLoggingDecidesWhetherTheLogOptionCounts) {
    Store("Logged", "Logoption", "3");
    Store("Odd", "Logoption", "x2");
    struct Case {
        const char* hostLogging;  // nullptr: no velmsql.ini at all
        const char* given;
        uint16_t bits;
    };
    const Case cases[] = {
        {nullptr, "DSN=Logged", 0},
        {"0", "DSN=Logged", 0},
        {"1", "DSN=Logged", 3},
        {"1", "DSN=Logged;Logoption=2", 2},
        {"0", "DSN=Logged;Logoption=2", 0},
        {"1", "DSN=Odd", 0},
        {"1", "DSN=Missing", 0},
    };
    for (const Case& c : cases) {
        // Each row starts without the settings file, so a previous row's HostLogging cannot carry
        // over; a null row leaves it missing.
        std::filesystem::remove(dir / "velmsql.ini");
        if (c.hostLogging) HostLogging(c.hostLogging);
        SetupDlgRecord rec = Parsed(c.given);
        // Presetting every bit shows that GetIniInfo assigns wLogBits in every row, including the
        // rows that expect 0.
        rec.wLogBits = 0xFFFF;
        EXPECT_EQ(GetIniInfo(&rec), 1);
        EXPECT_EQ(rec.wLogBits, c.bits)
            << (c.hostLogging ? c.hostLogging : "none") << " " << c.given;
    }
}

// An empty section name would let the installer library match the first section it finds.
TEST_F(DataSourceFile, NoDataSourceNameReadsTheDefaultSection) {
    // First is stored before Default, so reading "wrong" would show the empty name matched the
    // first section instead of Default.
    Store("First", "UID", "wrong");
    Store("Default", "UID", "dflt");
    // No DSN is given at all; GetIniInfo fills the DSN slot with "Default" and reads that section.
    SetupDlgRecord rec{};
    EXPECT_EQ(GetIniInfo(&rec), 1);
    EXPECT_STREQ(rec.aSlot[kSlotDSN].szValue, "Default");
    EXPECT_STREQ(rec.aSlot[kSlotUID].szValue, "dflt");
}

// An absent section is not an error: the call returns 1 and only the given DSN is filled.
TEST_F(DataSourceFile, MissingSectionLeavesSlotsEmpty) {
    SetupDlgRecord rec = Parsed("DSN=Nowhere");
    EXPECT_EQ(GetIniInfo(&rec), 1);
    EXPECT_EQ(FilledSlots(rec), (Slots{{kSlotDSN, "Nowhere"}}));
}

// Stored values get the same 255-character cut as parsed ones: 400 'f' characters come back as
// 255.
TEST_F(DataSourceFile, StoredValuesAreCutTo255) {
    Store("Long", "Logfile", std::string(400, 'f'));
    SetupDlgRecord rec = Parsed("DSN=Long");
    EXPECT_EQ(GetIniInfo(&rec), 1);
    EXPECT_EQ(std::string(rec.aSlot[kSlotLogfile].szValue), std::string(255, 'f'));
}

// Keys come out in their canonical spelling, in table order rather than input order, each followed
// by ';'. Description is omitted although it was given.
constexpr std::string_view kCompleted = "DRIVER=X;DSN=A;UID=b;PWD=p;Logoption=3;";

SetupDlgRecord CompletedRecord() {
    return Parsed("driver=X;Description=never;dsn=A;uid=b;pwd=p;LOGOPTION=3");
}

// The old text in szConnString is replaced, not appended to. The length reported excludes the
// terminator.
TEST(GenConnectString, CanonicalKeywordsInTableOrderWithoutDescription) {
    DbcRecord dbc;
    std::strcpy(dbc.szConnString, "left from an earlier connect;");
    SetupDlgRecord rec = CompletedRecord();
    char out[100];
    SQLSMALLINT length = -1;
    GenConnectString(&dbc, &rec, out, sizeof out, &length);
    EXPECT_EQ(std::string_view(dbc.szConnString), kCompleted);
    EXPECT_EQ(std::string_view(out), kCompleted);
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(kCompleted.size()));
}

// max counts the terminator. At full+1 the whole string fits. At full the last ';' is dropped and
// length reports full-1. At 5, four characters fit. At 1, only the NUL fits. At 0 or below the
// buffer is untouched and length still reports the full size. dbc receives the whole string every
// time.
TEST(GenConnectString, CopyIsCutSilentlyToTheCallersBuffer) {
    const auto full = static_cast<SQLSMALLINT>(kCompleted.size());
    struct Case {
        SQLSMALLINT max;
        std::string_view copied;  // what the caller's buffer holds afterwards
        SQLSMALLINT length;
    };
    const std::string_view untouched = "########";
    const Case cases[] = {
        {static_cast<SQLSMALLINT>(full + 1), kCompleted, full},
        {full, kCompleted.substr(0, kCompleted.size() - 1), static_cast<SQLSMALLINT>(full - 1)},
        {5, "DRIV", 4},
        {1, "", 0},
        {0, untouched, full},
        {-3, untouched, full},
    };
    for (const Case& c : cases) {
        DbcRecord dbc;
        SetupDlgRecord rec = CompletedRecord();
        char out[64];
        // Filling with '#' and terminating the last byte lets string_view find an end, and shows
        // which bytes were written.
        std::memset(out, '#', sizeof out);
        out[sizeof out - 1] = '\0';
        SQLSMALLINT length = -1;
        GenConnectString(&dbc, &rec, out, c.max, &length);
        EXPECT_EQ(std::string_view(out).substr(0, c.copied.size()), c.copied) << c.max;
        // The untouched rows have no NUL at position 8, so only the '#' check below applies to
        // them.
        if (c.copied != untouched) {
            EXPECT_EQ(out[c.copied.size()], '\0') << c.max;
        }
        EXPECT_EQ(out[c.copied.size() + 1], '#') << c.max;  // nothing written past the NUL
        EXPECT_EQ(length, c.length) << c.max;
        EXPECT_EQ(std::string_view(dbc.szConnString), kCompleted) << c.max;
    }
}

// With no output buffer the count is left at -1. The second call, with no count pointer either,
// only has to complete.
TEST(GenConnectString, NoOutputBufferStillFillsTheConnectionAndLeavesTheCount) {
    DbcRecord dbc;
    SetupDlgRecord rec = CompletedRecord();
    SQLSMALLINT length = -1;
    GenConnectString(&dbc, &rec, nullptr, 100, &length);
    EXPECT_EQ(std::string_view(dbc.szConnString), kCompleted);
    EXPECT_EQ(length, -1);
    GenConnectString(&dbc, &rec, nullptr, 100, nullptr);
}

// A record with no slots filled gives an empty string of length 0 and clears the earlier "old"
// text.
TEST(GenConnectString, EmptyRecordGivesEmptyString) {
    DbcRecord dbc;
    std::strcpy(dbc.szConnString, "old");
    SetupDlgRecord rec{};
    char out[8] = "xxxxxxx";
    SQLSMALLINT length = -1;
    GenConnectString(&dbc, &rec, out, sizeof out, &length);
    EXPECT_STREQ(dbc.szConnString, "");
    EXPECT_STREQ(out, "");
    EXPECT_EQ(length, 0);
}

// Every keyword row gets 255 copies of its own letter ('a' plus the slot index); the loop stops at
// the row whose key is empty. The expected text skips Description as the output does. Its total is
// well past 1023, so both copies end exactly at 1023 characters, in the middle of a value.
TEST(GenConnectString, StopsAt1023CharactersEvenInsideAValue) {
    SetupDlgRecord rec{};
    std::string expected;
    for (const AttributeKeyword* row = AttributeKeywords; row->szKey[0]; ++row) {
        std::string value(255, static_cast<char>('a' + row->iSlot));
        SetSlot(rec.aSlot[row->iSlot], value);
        if (row->iSlot != kSlotDescription) expected += std::string(row->szKey) + "=" + value + ";";
    }
    DbcRecord dbc;
    char out[2048];
    SQLSMALLINT length = 0;
    GenConnectString(&dbc, &rec, out, sizeof out, &length);
    EXPECT_EQ(std::string(dbc.szConnString), expected.substr(0, 1023));
    EXPECT_EQ(length, 1023);
    EXPECT_STREQ(out, dbc.szConnString);
}

// Both lines, the completed string and the copy that was cut, hide the passwords: the values
// of PWD and AccPswd, and a password after the comma of a user id or account.
TEST(GenConnectString, DetailTraceShowsTheStringWithPasswordsMasked) {
    // Level 5 tracing makes the driver write the completed string. The 30-byte buffer forces a
    // cut, so a second "cut" line is logged. The second row shows a password after the comma of
    // UID or Account masked; searching for "secret" also covers "secret2".
    struct Case {
        const char* in;
        const char* shown;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"DSN=A;UID=b;PWD=tiger;Account=c;AccPswd=lion",
         "DSN=A;Account=c;AccPswd=********;UID=b;PWD=********;",
         {"tiger", "lion"}},
        {"DSN=A;UID=demo,secret;Account=acct,secret2",
         "DSN=A;Account=acct,********;UID=demo,********;",
         {"secret"}},
    };
    for (const Case& c : cases) {
        // Each row has its own folder and settings file, and the log is read only after
        // DeleteTrace.
        TempDir dir;
        ScopedEnv config{"VELMSQL_CONFIG_DIR", dir.path().string()};
        WriteFile(dir / "velmsql.ini",
                  "[QVLSQL32.DLL]\nLogFile=" + (dir / "velm.log") + "\nLogLevel=5\n");
        CreateTrace();
        DbcRecord dbc;
        SetupDlgRecord rec = Parsed(c.in);
        char out[30];
        GenConnectString(&dbc, &rec, out, sizeof out, nullptr);
        DeleteTrace();
        std::string log = ReadFile(dir / "velm.log");
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        EXPECT_NE(log.find("cut"), std::string::npos) << log;
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
        // The string itself, for the application and the XA open, keeps every value.
        EXPECT_NE(std::string(dbc.szConnString).find(c.secrets.front()), std::string::npos);
    }
}

}  // namespace
