// Catalog functions from host level 23: the exact request bytes each call sends with 0x8021,
// the table-type lists, the name limits and what is refused before anything is sent (with its
// trace line and message), the level gates, and how the prepare's answer decides whether the
// request is executed.
#include "driver/handle_alloc.h"
#include "protocol/host_protocol.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"
#include "tests/support/temp_dir.h"
#include "driver/heap.h"
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Text;

using F = std::vector<uint16_t>;

using testsupport::Functions;

// Name limits as a connect to the emulator leaves them (qualifier 0 reported, so 255).
constexpr int32_t kQualifierLimit = 255;
// Owner, table, column and procedure names share this limit, so a name of kNameLimit + 1 bytes
// (129) is one byte too long for any of them.
constexpr int32_t kNameLimit = 128;

// Connects at host level 23 and sets the connection's name limits in ConfigureConnection. Each
// test calls AnswerCatalog before the call it checks, so the emulator holds only the replies that
// call needs and has recorded nothing yet.
class CatalogTest : public testsupport::ConnectedSession {
protected:
    // Level 23 is enough for columns, tables, statistics, special columns and type information;
    // cases for procedures (26) or keys and privileges (27) write dbc->ServerVersion themselves
    // before the call.
    CatalogTest() : ConnectedSession({.level = 23, .dsn = nullptr}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;  // the fixed replies' plans are not the host's
    }
    void ConfigureConnection() override {
        // The qualifier alone gets 255; the limit test shows that a 255-byte qualifier passes and
        // is sent as given.
        dbc->MaxQualifierLen = kQualifierLimit;
        // The chained assignment gives owner, table, column and procedure names the same 128.
        dbc->MaxOwnerLen = dbc->MaxTableLen = dbc->MaxColumnLen = dbc->MaxProcedureLen = kNameLimit;
    }
    // The next catalog prepare is answered with plan 9 and no columns, its execute with
    // success: the tests here are about what is sent.
    void AnswerCatalog(const std::string& prepareControl = "reply 8021 class=0 data=090030003000") {
        // Dropping earlier replies first means a reply left unused by a refused call cannot answer
        // a later case.
        host.Control("clear");
        // Emptying the record lets host.Requests() show only what the next call sends; the refusal
        // checks rely on it being empty.
        host.Control("record clear");
        // Class 0 means the prepare succeeds, so the call goes on to execute; tests that pass
        // another control decide that path instead.
        host.Control(prepareControl);
        // The execute (0x8027) also gets class 0, so a call that reaches it returns SQL_SUCCESS
        // unless the prepare warned.
        host.Control("reply 8027 class=0");
    }
    std::string CatalogRequest() {
        for (const RecordedRequest& r : host.Requests())
            if (r.function == 0x8021) return r.data;
        return "<none>";
    }
};

using Call = std::function<SQLRETURN(SQLHSTMT)>;

// what labels the failure output, level is written to ServerVersion before the call, and bytes is
// the whole expected prepare data.
struct RequestCase {
    const char* what;
    int level;
    Call call;
    std::string bytes;
};

// Each request is a kind number, then fields separated by 0xFD, then a closing 0xFE. A null or
// empty name goes out as "%". For example, columns with owner SALES, table % and column C% sends
// kind 1, "%" for the qualifier, then SALES, %, C%.
TEST_F(CatalogTest, EachCallSendsItsCatalogRequestAndExecutesIt) {
    // The literals are split wherever a 0xFD byte is followed by a hex digit such as C, 0, 1, 7 or
    // F, because "\xFDC" would be read as a single escape.
    const RequestCase cases[] = {
        {"columns, owner and patterns", 23,
         [](SQLHSTMT h) {
             return SQLColumns(h, nullptr, 0, Text("SALES"), SQL_NTS, Text("%"), SQL_NTS,
                               Text("C%"), SQL_NTS);
         },
         "1\xFD%\xFDSALES\xFD%\xFD"
         "C%\xFE"},
        {"columns, all names null", 23,
         [](SQLHSTMT h) { return SQLColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
         "1\xFD%\xFD%\xFD%\xFD%\xFE"},
        {"an empty text is any name; %A is a name", 23,
         [](SQLHSTMT h) {
             // The empty qualifier and the null owner both become "%". "%A" with length 2 is sent
             // as a name. "%XYZ" with length 1 is cut to "%".
             return SQLColumns(h, Text(""), SQL_NTS, nullptr, SQL_NULL_DATA, Text("%A"), 2,
                               Text("%XYZ"), 1);
         },
         "1\xFD%\xFD%\xFD%A\xFD%\xFE"},
        {"owner enumeration", 23,
         [](SQLHSTMT h) {
             // An empty qualifier and table with owner "%" make the bare kind 4 request, and the
             // TABLE type is not sent.
             return SQLTables(h, Text(""), SQL_NTS, Text("%"), SQL_NTS, Text(""), SQL_NTS,
                              Text("TABLE"), SQL_NTS);
         },
         "4\xFE"},
        {"table-type enumeration", 23,
         [](SQLHSTMT h) {
             // All three names are empty and the type is "%", so the request is the bare kind 5:
             // the table-type list.
             return SQLTables(h, Text(""), SQL_NTS, Text(""), SQL_NTS, Text(""), SQL_NTS, Text("%"),
                              SQL_NTS);
         },
         "5\xFE"},
        // The enumerations judge a name empty by its first byte, not by its length.
        {"owner enumeration: NUL-led names whatever their lengths", 23,
         [](SQLHSTMT h) {
             // The lengths SQL_NULL_DATA, 1 and 2 do not matter here. "\0Q" and "\0T" start with
             // NUL and count as empty, and "%" of length 1 is the owner pattern.
             return SQLTables(h, Text("\0Q"), SQL_NULL_DATA, Text("%"), 1, Text("\0T"), 2, nullptr,
                              0);
         },
         "4\xFE"},
        {"a name of length 0 that is not NUL-led is no enumeration", 23,
         [](SQLHSTMT h) {
             // "Q" with length 0 goes out as "%", yet its first byte is not NUL, so there is no
             // enumeration and a kind 2 request carries TABLE.
             return SQLTables(h, Text("Q"), 0, Text("%"), SQL_NTS, Text(""), SQL_NTS, Text("TABLE"),
                              SQL_NTS);
         },
         "2\xFD%\xFD%\xFD%\xFDTABLE\xFE"},
        {"qualifier % with names of length 0 is no qualifier enumeration", 23,
         [](SQLHSTMT h) {
             // Owner and table of length 0 are sent as "%". Their first bytes O and T keep this
             // from being an enumeration, and the null type list is empty.
             return SQLTables(h, Text("%"), SQL_NTS, Text("O"), 0, Text("T"), 0, nullptr, 0);
         },
         "2\xFD%\xFD%\xFD%\xFD\xFE"},
        {"table-type enumeration: the type's first byte, whatever its length", 23,
         [](SQLHSTMT h) {
             // The type "%" counts by its first byte even with length 0. The owner "" and table
             // "\0" count as empty, so kind 5 is sent.
             return SQLTables(h, Text(""), SQL_NTS, Text(""), 0, Text("\0"), 1, Text("%"), 0);
         },
         "5\xFE"},
        {"type % with a null owner is no enumeration", 23,
         [](SQLHSTMT h) {
             // The enumeration needs a given owner. With a null one this is a kind 2 request, and
             // the type "%" becomes an empty list.
             return SQLTables(h, Text(""), SQL_NTS, nullptr, 0, Text(""), SQL_NTS, Text("%"),
                              SQL_NTS);
         },
         "2\xFD%\xFD%\xFD%\xFD\xFE"},
        {"a type list", 23,
         [](SQLHSTMT h) {
             // The list items are joined with 0xFC inside the type field.
             return SQLTables(h, nullptr, 0, nullptr, 0, Text("T%"), SQL_NTS,
                              Text("TABLE,VIEW,SYSTEM TABLE"), SQL_NTS);
         },
         "2\xFD%\xFD%\xFDT%\xFDTABLE\xFCVIEW\xFCSYSTEM TABLE\xFE"},
        {"special columns", 23,
         [](SQLHSTMT h) {
             // Kind 7, then the first argument, qualifier and owner as "%", table T, and then the
             // last two arguments in decimal.
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS, 0, 1);
         },
         "7\xFD"
         "1\xFD%\xFD%\xFDT\xFD"
         "0\xFD"
         "1\xFE"},
        {"special columns, options as given", 23,
         [](SQLHSTMT h) {
             // 65535, 7 and 300 go out in decimal as given, and are not checked against any range.
             return SQLSpecialColumns(h, 65535, nullptr, 0, nullptr, 0, Text("T"), 1, 7, 300);
         },
         "7\xFD"
         "65535\xFD%\xFD%\xFDT\xFD"
         "7\xFD"
         "300\xFE"},
        {"statistics with an empty table name", 23,
         [](SQLHSTMT h) {
             // An empty table name is sent as "%"; only a null table is refused (see the trace
             // test).
             return SQLStatistics(h, nullptr, 0, Text("O"), SQL_NTS, Text(""), SQL_NTS, 0, 1);
         },
         "8\xFD%\xFDO\xFD%\xFD"
         "0\xFD"
         "1\xFE"},
        {"foreign keys to a primary-key table", 27,
         [](SQLHSTMT h) {
             // With no foreign-key table named, only the primary-key table P is given, and this is
             // kind 18.
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Text("P"), SQL_NTS, nullptr, 0,
                                   nullptr, 0, Text("%"), SQL_NTS);
         },
         "18\xFD%\xFD%\xFDP\xFD%\xFD%\xFD%\xFE"},
        {"foreign keys of a named table", 27,
         [](SQLHSTMT h) {
             // Naming the foreign-key owner O and table F changes the kind to 19.
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Text("P"), SQL_NTS, nullptr, 0,
                                   Text("O"), SQL_NTS, Text("F"), SQL_NTS);
         },
         "19\xFD%\xFD%\xFDP\xFD%\xFDO\xFD"
         "F\xFE"},
        {"primary keys", 27,
         [](SQLHSTMT h) { return SQLPrimaryKeys(h, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS); },
         "12\xFD%\xFD%\xFDT\xFE"},
        {"procedures", 26,
         [](SQLHSTMT h) { return SQLProcedures(h, nullptr, 0, Text("O"), 1, Text("P%"), 2); },
         "13\xFD%\xFDO\xFDP%\xFE"},
        {"procedure columns", 26,
         [](SQLHSTMT h) {
             // The procedure P and column C with length 1 each are sent as given, under kind 14.
             return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, Text("P"), 1, Text("C"), 1);
         },
         "14\xFD%\xFD%\xFDP\xFD"
         "C\xFE"},
        {"column privileges", 27,
         [](SQLHSTMT h) {
             // A given qualifier Q is sent as is; only the qualifier enumeration is refused.
             return SQLColumnPrivileges(h, Text("Q"), 1, nullptr, 0, Text("T"), 1, nullptr, 0);
         },
         "16\xFDQ\xFD%\xFDT\xFD%\xFE"},
        {"table privileges", 27,
         [](SQLHSTMT h) { return SQLTablePrivileges(h, nullptr, 0, nullptr, 0, Text("T"), 1); },
         "17\xFD%\xFD%\xFDT\xFE"},
        {"all types", 23, [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_ALL_TYPES); },
         "6\xFD"
         "0\xFE"},
        {"long character type", 23, [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_LONGVARCHAR); },
         "6\xFD-1\xFE"},
        {"varchar type", 27, [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_VARCHAR); },
         "6\xFD"
         "12\xFE"},
        {"a type the host does not know", 23, [](SQLHSTMT h) { return SQLGetTypeInfo(h, -32768); },
         "6\xFD-32768\xFE"},
    };
    // One fixture serves all the cases, so each loop resets the level, the held plan and the
    // emulator's replies.
    for (const RequestCase& c : cases) {
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        // With no plan held, no drop request comes before the prepare
        // (AHeldPlanIsDroppedBeforeACatalogPrepare shows the extra request).
        stmt->AccessPlan = 0;
        AnswerCatalog();
        // Printing the diagnostic state shows why a case failed instead of succeeding.
        EXPECT_EQ(c.call(hstmt), SQL_SUCCESS) << c.what << ": " << Diag().state;
        auto requests = host.Requests();
        // Exactly one prepare and one execute, in that order.
        EXPECT_EQ(Functions(requests), (F{0x8021, 0x8027})) << c.what;
        EXPECT_EQ(testsupport::Hex(CatalogRequest()), testsupport::Hex(c.bytes)) << c.what;
        // The guard keeps requests[1] from being read when the function check above already failed
        // with fewer requests.
        if (requests.size() == 2) {
            // The execute names plan 9, taken from the prepare's reply, followed by the end byte.
            EXPECT_EQ(requests[1].data, "9\xFE") << c.what;
        }
        // The catalog mark is cleared once the call is done, so the statement's next prepare is
        // not treated as a catalog one.
        EXPECT_EQ(stmt->CatalogFlag, 0) << c.what;
    }
}

// Items are comma-separated and either plain (first letter uppercase) or single-quoted, and are
// joined with 0xFC. A list that starts with "%" or is empty gives an empty field. Any malformed
// item empties the whole list, but the request is still sent.
TEST_F(CatalogTest, TableTypeListsAreReadInTheirQuotedOrPlainForm) {
    struct Case {
        const char* types;
        std::string list;
    };
    const Case cases[] = {
        {"TABLE,VIEW", "TABLE\xFCVIEW"},
        {"'TABLE','VIEW'", "TABLE\xFCVIEW"},
        {"TABLE,", "TABLE"},
        {"'TABLE',", "TABLE"},
        {"Table", "Table"},                     // only the first letter must be uppercase
        {"'TABLE'x,'VIEW'", "TABLE\xFCVIEW"},   // text after the closing quote is dropped
        {"'TAB'LE','VIEW'", "TAB'LE\xFCVIEW"},  // the last quote before the comma closes
        {"%", ""},
        {"%TABLE", ""},
        {"", ""},
        // Malformed: the whole list is empty, and the request still goes.
        {"table", ""},
        {"TABLE, VIEW", ""},
        {"'TABLE', 'VIEW'", ""},
        {"TABLE'", ""},
        {"TABLE,'VIEW'", ""},
        {"'TABLE,VIEW", ""},
        {"'TABLE", ""},
        {"'TABLE',VIEW", ""},
    };
    // The qualifier, owner and table are null, so the first three fields are "%" and only the type
    // field changes from case to case.
    for (const Case& c : cases) {
        AnswerCatalog();
        EXPECT_EQ(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, Text(c.types), SQL_NTS),
                  SQL_SUCCESS)
            << c.types;
        EXPECT_EQ(testsupport::Hex(CatalogRequest()),
                  testsupport::Hex("2\xFD%\xFD%\xFD%\xFD" + c.list + "\xFE"))
            << c.types;
    }
    // A type list has no limit: the request buffer grows for it.
    std::string many;
    // The list is 5 + 399 × 6 = 2399 bytes, more than the request buffer holds at first.
    for (int i = 0; i < 400; ++i) many += i == 0 ? "TABLE" : ",TABLE";
    std::string expected = "TABLE";
    for (int i = 1; i < 400; ++i) expected += "\xFCTABLE";
    AnswerCatalog();
    ASSERT_EQ(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, Text(many.c_str()), SQL_NTS),
              SQL_SUCCESS);
    // A plain comparison is used here, because a hex diff of about 2400 bytes would be unreadable.
    EXPECT_EQ(CatalogRequest(), "2\xFD%\xFD%\xFD%\xFD" + expected + "\xFE");
}

TEST_F(CatalogTest, NamesOverTheirLimitOrWithBadLengthsAreRefusedBeforeSending) {
    // Exactly 255 bytes: the limit is inclusive.
    const std::string atQualifierLimit(kQualifierLimit, 'Q');
    const std::string overTableLimit(kNameLimit + 1, 'T');
    // As a 16-bit length this one is negative: it must still count as long.
    const std::string wrapsIn16Bits(32768, 'T');
    struct Case {
        const char* what;
        Call call;
        bool refused;
    };
    const Case cases[] = {
        {"qualifier at its limit",
         [&](SQLHSTMT h) {
             // SQL_NTS makes the driver measure the 255 bytes itself.
             return SQLColumns(h, Text(atQualifierLimit.c_str()), SQL_NTS, nullptr, 0, nullptr, 0,
                               nullptr, 0);
         },
         false},
        {"table one over its limit",
         [&](SQLHSTMT h) {
             return SQLColumns(h, nullptr, 0, nullptr, 0, Text(overTableLimit.c_str()), SQL_NTS,
                               nullptr, 0);
         },
         true},
        {"32768-byte table name",
         [&](SQLHSTMT h) {
             return SQLTables(h, nullptr, 0, nullptr, 0, Text(wrapsIn16Bits.c_str()), SQL_NTS,
                              nullptr, 0);
         },
         true},
        {"a null pointer with a length over the limit",
         [&](SQLHSTMT h) {
             // The pointer is null, but the length of 129 is still checked and refused.
             return SQLColumns(h, nullptr, 0, nullptr, kNameLimit + 1, nullptr, 0, nullptr, 0);
         },
         true},
        {"an over-long name still refuses the owner enumeration",
         [&](SQLHSTMT h) {
             // The empty table with length 129 would otherwise, by its first byte, be an owner
             // enumeration; the length check is made first.
             return SQLTables(h, Text(""), SQL_NTS, Text("%"), SQL_NTS, Text(""), kNameLimit + 1,
                              nullptr, 0);
         },
         true},
        {"a negative length that means nothing",
         [&](SQLHSTMT h) {
             // -5 is neither SQL_NTS nor SQL_NULL_DATA, so it is refused.
             return SQLColumns(h, nullptr, 0, nullptr, 0, Text("T"), -5, nullptr, 0);
         },
         true},
        {"a bad length on the type list",
         [&](SQLHSTMT h) {
             // The type list has no length limit, but a bad length is still refused.
             return SQLTables(h, nullptr, 0, nullptr, 0, Text("T"), 1, Text("TABLE"), -100);
         },
         true},
        {"a separator byte inside a name",
         [&](SQLHSTMT h) {
             // The split keeps B out of the escape, so the name is A, then 0xFD, then B.
             return SQLColumns(h, nullptr, 0,
                               Text("A\xFD"
                                    "B"),
                               SQL_NTS, nullptr, 0, nullptr, 0);
         },
         true},
        {"an item separator inside the foreign-key table",
         [&](SQLHSTMT h) {
             // The length 2 includes the 0xFC byte, so the separator is part of the name.
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Text("P"), 1, nullptr, 0, nullptr, 0,
                                   Text("F\xFC"), 2);
         },
         true},
        {"a request end inside a type",
         [&](SQLHSTMT h) {
             // A 0xFE byte inside a type item is refused like one in a name.
             return SQLTables(h, nullptr, 0, nullptr, 0, nullptr, 0, Text("TABLE\xFE"), SQL_NTS);
         },
         true},
    };
    // Level 27 lets the foreign-key case get past its level gate and reach the length checks.
    dbc->ServerVersion = 27;
    for (const Case& c : cases) {
        AnswerCatalog();
        SQLRETURN rc = c.call(hstmt);
        if (c.refused) {
            EXPECT_EQ(rc, SQL_ERROR) << c.what;
            EXPECT_EQ(Diag().state, "S1090") << c.what;
            // The name checks come before anything is sent, so the record stays empty.
            EXPECT_TRUE(host.Requests().empty()) << c.what;
        } else {
            EXPECT_EQ(rc, SQL_SUCCESS) << c.what;
            // The 255-byte qualifier goes out unchanged, with the other three fields as "%".
            EXPECT_EQ(CatalogRequest(), "1\xFD" + atQualifierLimit + "\xFD%\xFD%\xFD%\xFE");
        }
    }

    // A statement whose connection never learned the host's limits refuses every given name.
    stmt->MaxTableLen = 0;
    // With the statement's table limit at 0, even a 1-byte table is over it.
    AnswerCatalog();
    EXPECT_EQ(SQLColumns(hstmt, nullptr, 0, nullptr, 0, Text("T"), 1, nullptr, 0), SQL_ERROR);
    EXPECT_TRUE(host.Requests().empty());
    AnswerCatalog();
    // With no name given there is nothing to measure, so a limit of 0 does not refuse the call.
    EXPECT_EQ(SQLColumns(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), SQL_SUCCESS);
}

// Class 0 with a warning still leads to the execute. A failure class or "no data" stops after the
// prepare.
TEST_F(CatalogTest, APrepareWarningStillExecutesAndAPrepareFailureDoesNot) {
    // Plan 9, no parameters, no columns, and host warning 1702 "warn".
    AnswerCatalog(
        "reply 8021 qual=010007 data=090030003000"
        "31373032FE7761726E00");
    // The warning from the prepare is carried into the call's return, although the execute itself
    // succeeded.
    EXPECT_EQ(SQLColumns(hstmt, nullptr, 0, nullptr, 0, Text("T"), 1, nullptr, 0),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Functions(host.Requests()), (F{0x8021, 0x8027}));
    EXPECT_EQ(Diag().native, 1702);
    // The statement ends executed, just as it would without the warning.
    EXPECT_EQ(stmt->StmtState, StmtState::kExecuted);

    AnswerCatalog("reply 8021 class=2 data=31373038FE6E6F00");
    // Plan 9 from the first call is cleared, so no drop request comes before this prepare.
    stmt->AccessPlan = 0;
    EXPECT_EQ(SQLGetTypeInfo(hstmt, SQL_ALL_TYPES), SQL_ERROR);
    // Only the prepare is recorded; a failed prepare is never executed.
    EXPECT_EQ(Functions(host.Requests()), (F{0x8021}));
    testsupport::Diagnostic d = Diag();
    EXPECT_EQ(d.native, 1708);
    // The failure's native number and state come from the prepare's reply.
    EXPECT_EQ(d.state, "S0002");

    // "No data" for a catalog prepare leaves no result set to execute.
    AnswerCatalog("reply 8021 class=3 data=090030003000");
    stmt->AccessPlan = 0;
    EXPECT_EQ(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(Functions(host.Requests()), (F{0x8021}));
    // Any diagnostic will do here, as long as the refusal leaves one.
    EXPECT_NE(Diag().state, "none");
}

TEST_F(CatalogTest, AHeldPlanIsDroppedBeforeACatalogPrepare) {
    struct Case {
        int level;
        F functions;
    };
    // Level 27 drops a held plan with 0x806D, and level 26 with 0x802C, each before the prepare.
    const Case cases[] = {{27, {0x806D, 0x8021, 0x8027}}, {26, {0x802C, 0x8021, 0x8027}}};
    for (const Case& c : cases) {
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        // Plan 7 stands for a plan left by an earlier statement.
        stmt->AccessPlan = 7;
        AnswerCatalog();
        // At level 26, primary keys is refused by its gate, so SQLProcedures (gate 26) is the call
        // that sends the drop.
        EXPECT_EQ(SQLPrimaryKeys(hstmt, nullptr, 0, nullptr, 0, Text("T"), 1),
                  c.level >= HostLevel::kKeysAndPrivileges ? SQL_SUCCESS : SQL_ERROR);
        if (c.level < HostLevel::kKeysAndPrivileges) {
            // Refused by its level: nothing sent, the plan kept.
            EXPECT_TRUE(host.Requests().empty());
            EXPECT_EQ(stmt->AccessPlan, 7);
            AnswerCatalog();
            EXPECT_EQ(SQLProcedures(hstmt, nullptr, 0, nullptr, 0, Text("P"), 1), SQL_SUCCESS);
        }
        auto requests = host.Requests();
        EXPECT_EQ(Functions(requests), c.functions) << c.level;
        if (!requests.empty()) {
            // The drop request names the held plan 7 first.
            EXPECT_EQ(requests[0].data,
                      "7\xFE"
                      "1\xFE")
                << c.level;
        }
        // After the call, the statement holds plan 9 from the prepare's reply.
        EXPECT_EQ(stmt->AccessPlan, 9);
    }
}

// Refusals write their reason to the trace at level 3 and keep their state for SQLError.
class CatalogTraceTest : public CatalogTest {
protected:
    void SetUp() override {
        // The session is connected before the trace starts.
        CatalogTest::SetUp();
        StartTrace();
    }
};

// Each case is refused before sending. Its state and message come from the diagnostic, and each
// listed line must appear somewhere in the log.
TEST_F(CatalogTraceTest, RefusalsNameTheirReasonAndSendNothing) {
    const std::string overTable(kNameLimit + 1, 'T');
    struct Case {
        const char* what;
        int level;
        Call call;
        const char* state;
        const char* message;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"table over its limit",
         23,
         [&](SQLHSTMT h) {
             // This is at level 23, so only the name limit refuses it.
             return SQLTables(h, nullptr, 0, nullptr, 0, Text(overTable.c_str()), SQL_NTS, nullptr,
                              0);
         },
         "S1090",
         "Invalid string or buffer length.",
         {"SQLTables: SQL_ERROR: State=S1090, PatTooLong"}},
        {"procedures below 26",
         25,
         [](SQLHSTMT h) { return SQLProcedures(h, nullptr, 0, nullptr, 0, nullptr, 0); },
         "S1C00",
         "Driver not capable.",
         {"SQLProcedures: SQL_ERROR: State=S1C00, Not Supported on pre-V11 server",
          "SQLProcedures: ServerVersion=25, needs 26"}},
        {"procedure columns below 26",
         9,
         [](SQLHSTMT h) {
             // Level 9 is below the procedures gate of 26.
             return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
         },
         "S1C00",
         "Driver not capable.",
         {"SQLProcedureColumns: SQL_ERROR: State=S1C00, Not Supported on pre-V11 server"}},
        {"primary keys below 27",
         26,
         [](SQLHSTMT h) { return SQLPrimaryKeys(h, nullptr, 0, nullptr, 0, Text("T"), 1); },
         "S1C00",
         "Driver not capable.",
         {"SQLPrimaryKeys: SQL_ERROR: State=S1C00, Not Supported on pre-V14.2 server",
          "SQLPrimaryKeys: ServerVersion=26, needs 27"}},
        {"foreign keys below 27",
         23,
         [](SQLHSTMT h) {
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Text("T"), 1, nullptr, 0, nullptr, 0,
                                   nullptr, 0);
         },
         "S1C00",
         "Driver not capable.",
         {"SQLForeignKeys: SQL_ERROR: State=S1C00, Not Supported on pre-V14.2 server"}},
        {"table privileges below 27",
         15,
         [](SQLHSTMT h) { return SQLTablePrivileges(h, nullptr, 0, nullptr, 0, nullptr, 0); },
         "S1C00",
         "Driver not capable.",
         {"SQLTablePrivileges: SQL_ERROR: State=S1C00, Not Supported on pre-V14.2 server"}},
        {"column privileges below 27",
         26,
         [](SQLHSTMT h) {
             return SQLColumnPrivileges(h, nullptr, 0, nullptr, 0, Text("T"), 1, nullptr, 0);
         },
         "S1C00",
         "Driver not capable.",
         {"SQLColumnPrivileges: SQL_ERROR: State=S1C00, Not Supported on pre-V14.2 server"}},
        {"qualifier enumeration",
         23,
         [](SQLHSTMT h) {
             // Qualifier "%" with empty owner and table asks for the qualifier enumeration, which
             // is refused rather than sent.
             return SQLTables(h, Text("%"), SQL_NTS, Text(""), SQL_NTS, Text(""), SQL_NTS,
                              Text("%"), SQL_NTS);
         },
         "S1C00",
         "Driver not capable.",
         {"SQLTables: SQL_ERROR: State=S1C00, Qualifiers not supported by Velmora SQL Engine"}},
        {"statistics without a table",
         23,
         [](SQLHSTMT h) { return SQLStatistics(h, nullptr, 0, nullptr, 0, nullptr, 5, 0, 0); },
         "S1090",
         "Invalid string or buffer length.",
         {"SQLStatistics: SQL_ERROR: State=S1090, Method cannot be called with null "
          "tablename."}},
        {"special columns without a table, older host",
         15,
         [](SQLHSTMT h) {
             // Even the older level 15 gets the null-table check.
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, nullptr, SQL_NTS, 0, 0);
         },
         "S1090",
         "Invalid string or buffer length.",
         {"SQLSpecialColumns: SQL_ERROR: State=S1090, Method cannot be called with null "
          "tablename."}},
    };
    for (const Case& c : cases) {
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        // Replies are armed even though the call should be refused, so a request sent by mistake
        // would be answered and recorded.
        AnswerCatalog();
        EXPECT_EQ(c.call(hstmt), SQL_ERROR) << c.what;
        EXPECT_TRUE(host.Requests().empty()) << c.what;
        testsupport::Diagnostic d = Diag();
        EXPECT_EQ(d.state, c.state) << c.what;
        // The test searches the message for the text, because the message can carry more than the
        // expected text.
        EXPECT_NE(d.message.find(c.message), std::string::npos) << c.what << ": " << d.message;
        std::string log = Log();
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line;
    }
}

// The malformed list is written to the trace, and the request goes with an empty type field.
TEST_F(CatalogTraceTest, AMalformedTypeListIsTracedAndTheRequestStillGoes) {
    AnswerCatalog();
    EXPECT_EQ(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, Text("TABLE, VIEW"), SQL_NTS),
              SQL_SUCCESS);
    EXPECT_EQ(CatalogRequest(), "2\xFD%\xFD%\xFD%\xFD\xFE");
    std::string log = Log();
    EXPECT_NE(log.find("SQLTables: invalid table type: TABLE, VIEW"), std::string::npos);
    // This line shows the call's entry was traced as well as the refusal.
    EXPECT_NE(log.find("SQLTables: hstmt="), std::string::npos);  // the entry line
    // This line shows the internal prepare-and-execute step traced the request it sent.
    EXPECT_NE(log.find("PrepAndExecCat: Request="), std::string::npos);
}

// Each allocation of every kind of catalog call fails in turn, on a statement of its own: every
// failure is S1001 and leaves no catalog mark for the statement's next prepare, the statement's
// heap as it was but for what a finished call also keeps, and the same call then goes through.
TEST_F(CatalogTest, EachFailedAllocationOfEveryCatalogCallIsS1001) {
    // The levels are chosen so that every call gets past its gate.
    const struct {
        const char* what;
        int level;
        Call call;
    } cases[] = {
        {"tables", 23,
         [](SQLHSTMT h) {
             return SQLTables(h, nullptr, 0, Text("O"), SQL_NTS, Text("T%"), SQL_NTS, Text("TABLE"),
                              SQL_NTS);
         }},
        {"columns", 23,
         [](SQLHSTMT h) {
             return SQLColumns(h, nullptr, 0, Text("O"), SQL_NTS, Text("T"), SQL_NTS, Text("C%"),
                               SQL_NTS);
         }},
        {"statistics", 23,
         [](SQLHSTMT h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS, SQL_INDEX_ALL,
                                  SQL_QUICK);
         }},
        {"special columns", 23,
         [](SQLHSTMT h) {
             return SQLSpecialColumns(h, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS,
                                      SQL_SCOPE_SESSION, SQL_NULLABLE);
         }},
        {"primary keys", 27,
         [](SQLHSTMT h) { return SQLPrimaryKeys(h, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS); }},
        {"foreign keys", 27,
         [](SQLHSTMT h) {
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS, nullptr, 0,
                                   nullptr, 0, Text("U"), SQL_NTS);
         }},
        {"procedures", 27,
         [](SQLHSTMT h) { return SQLProcedures(h, nullptr, 0, nullptr, 0, Text("P%"), SQL_NTS); }},
        {"procedure columns", 27,
         [](SQLHSTMT h) {
             return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, Text("P"), SQL_NTS, nullptr, 0);
         }},
        {"table privileges", 27,
         [](SQLHSTMT h) { return SQLTablePrivileges(h, nullptr, 0, nullptr, 0, Text("T"), 1); }},
        {"column privileges", 27,
         [](SQLHSTMT h) {
             return SQLColumnPrivileges(h, nullptr, 0, nullptr, 0, Text("T"), 1, nullptr, 0);
         }},
        {"type information", 23, [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_ALL_TYPES); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        // What a finished call keeps on a fresh statement, seen on a statement of its own.
        auto kept = [&](SQLHSTMT* h) {
            EXPECT_EQ(SQLAllocStmt(hdbc, h), SQL_SUCCESS);
            const long before = HeapBlocksInUse();
            AnswerCatalog();
            EXPECT_EQ(c.call(*h), SQL_SUCCESS) << Diag().state;
            return HeapBlocksInUse() - before;
        };
        SQLHSTMT twin = nullptr, failing = nullptr;
        const long grown = kept(&twin);
        ASSERT_EQ(SQLAllocStmt(hdbc, &failing), SQL_SUCCESS);
        // The cast reaches CatalogFlag on the failing statement.
        auto* s = static_cast<StmtRecord*>(failing);
        const long before = HeapBlocksInUse();
        // The callback is called with allocation n failing, until it returns true on a success;
        // the count of failed runs is returned.
        int failures = testsupport::EachAllocationFailing([&](int n) {
            AnswerCatalog();
            SQLRETURN rc = c.call(failing);
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, failing).state, "S1001") << n;
            EXPECT_EQ(s->CatalogFlag, 0) << n;
            // A failure may keep no more blocks than a success does.
            EXPECT_LE(HeapBlocksInUse() - before, grown) << n;
            return false;
        });
        EXPECT_GE(failures, 2);  // at least the statement's copy and the kept description
        // Once the call succeeds, the heap has grown by exactly what the twin's did, so the
        // earlier failures kept nothing.
        EXPECT_EQ(HeapBlocksInUse() - before, grown);
        EXPECT_NE(CatalogRequest(), "<none>");
        // Both statements are dropped, so the next case starts fresh.
        for (SQLHSTMT h : {twin, failing}) {
            static_cast<StmtRecord*>(h)->AccessPlan = 0;  // the fixed reply's plan
            EXPECT_EQ(SQLFreeStmt(h, SQL_DROP), SQL_SUCCESS);
        }
    }
}

// Each allocation of a catalog call whose type list outgrows the request buffer fails in turn:
// every failure is S1001, and the buffer's own growth failing sends nothing.
TEST_F(CatalogTest, EachFailedAllocationOfACatalogCallIsS1001) {
    std::string many, expected;
    // The list is long enough (2399 bytes) to force the request buffer to grow.
    for (int i = 0; i < 400; ++i) {
        many += i == 0 ? "TABLE" : ",TABLE";
        expected += i == 0 ? "TABLE" : "\xFCTABLE";
    }
    // The buffer size is recorded so the loop can tell whether the growth happened.
    const uint32_t before = stmt->RequestBuf.size;
    int failures = testsupport::EachAllocationFailing([&](int n) {
        AnswerCatalog();
        SQLRETURN rc =
            SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, Text(many.c_str()), SQL_NTS);
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        // An unchanged size means the failure came at or before the growth, and nothing may have
        // gone to the host.
        if (stmt->RequestBuf.size == before) {
            EXPECT_TRUE(host.Requests().empty()) << n;
        }
        return false;
    });
    EXPECT_GE(failures, 1);
    // The successful run left the buffer grown, and that buffer carries the whole list.
    EXPECT_GT(stmt->RequestBuf.size, before);
    EXPECT_EQ(CatalogRequest(), "2\xFD%\xFD%\xFD%\xFD" + expected + "\xFE");
}

}  // namespace
