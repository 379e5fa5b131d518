// A connect whose every reply is the input's: the login (and the old form after a refused new
// one), host logging, the null text and the name limits the connect asks for, the connection
// options stacked before it; then the connection's own requests: information of each reply
// letter, connection options, native SQL, transactions, and the diagnostics after each failure.
//
// Input: one byte of choices (bit 0: autocommit off stacked before the connect, bit 1: an
// isolation stacked, bit 2: a data source that asks for level 23, so the old login is never
// tried), then the reply records (scripted_netlib.h).
#include "fuzz/fuzz_session.h"

#include <cstring>

namespace {

using fuzzsession::AfterCall;

// Information the host answers, one of each reply form it is usually given in and a few
// that applications read as text.
constexpr SQLUSMALLINT kHostInfo[] = {
    SQL_DBMS_NAME,
    SQL_DBMS_VER,
    SQL_IDENTIFIER_QUOTE_CHAR,
    SQL_MAX_TABLE_NAME_LEN,
    SQL_TXN_CAPABLE,
    SQL_CONVERT_FUNCTIONS,
    SQL_KEYWORDS,
    SQL_DEFAULT_TXN_ISOLATION,
};

void HostInformation(fuzzsession::Session& s) {
    for (SQLUSMALLINT type : kHostInfo) {
        // A buffer too small for most texts, then one large enough.
        for (SQLSMALLINT room : {SQLSMALLINT{4}, SQLSMALLINT{256}}) {
            char value[256];
            std::memset(value, 0, sizeof value);
            SQLSMALLINT length = 0;
            SQLRETURN rc = SQLGetInfo(s.hdbc, type, value, room, &length);
            AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
        }
    }
    // The driver's own answers and the data source name need no host.
    char name[64];
    SQLSMALLINT length = 0;
    SQLGetInfo(s.hdbc, SQL_DATA_SOURCE_NAME, name, sizeof name, &length);
}

void ConnectionOptions(fuzzsession::Session& s) {
    for (SQLUSMALLINT option : {SQL_AUTOCOMMIT, SQL_TXN_ISOLATION, SQL_CURRENT_QUALIFIER}) {
        char value[256] = {};
        SQLRETURN rc = SQLGetConnectOption(s.hdbc, option, value);
        AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
    }
    SQLRETURN rc = SQLSetConnectOption(s.hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
    rc = SQLSetConnectOption(s.hdbc, SQL_TXN_ISOLATION, SQL_TXN_SERIALIZABLE);
    AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
    rc = SQLSetConnectOption(s.hdbc, SQL_CURRENT_QUALIFIER,
                             reinterpret_cast<SQLULEN>(const_cast<char*>("QUAL")));
    AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
}

void NativeSql(fuzzsession::Session& s) {
    static const char kText[] = "SELECT {fn UCASE(A)} FROM T WHERE D = {d '1999-01-02'}";
    for (SQLINTEGER room : {SQLINTEGER{8}, SQLINTEGER{512}}) {
        char out[512];
        SQLINTEGER length = 0;
        SQLRETURN rc = SQLNativeSql(s.hdbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kText)),
                                    SQL_NTS, reinterpret_cast<SQLCHAR*>(out), room, &length);
        AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
    }
}

void Transactions(fuzzsession::Session& s) {
    for (SQLUSMALLINT type : {SQL_COMMIT, SQL_ROLLBACK}) {
        SQLRETURN rc = SQLTransact(SQL_NULL_HENV, s.hdbc, type);
        AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
    }
    // Through the environment: each of its connections.
    SQLRETURN rc = SQLTransact(s.henv, SQL_NULL_HDBC, SQL_COMMIT);
    AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsession::PrepareProcess(fuzzsession::Tracing::kDetail);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsession::Choices choices(data, size);
    uint8_t flags = choices.Next();
    fuzzsession::Session s(choices.Rest(), choices.RestSize());
    if (!s.hdbc) return 0;
    if (flags & 1) SQLSetConnectOption(s.hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    if (flags & 2) SQLSetConnectOption(s.hdbc, SQL_TXN_ISOLATION, SQL_TXN_READ_COMMITTED);
    bool connected;
    if (flags & 4) {
        static const char kLevel23[] =
            "DRIVER={VelmSQL};System=FUZZ;UID=u;PWD=p;Account=a;ServerVer=23";
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        SQLRETURN rc = SQLDriverConnect(s.hdbc, nullptr,
                                        reinterpret_cast<SQLCHAR*>(const_cast<char*>(kLevel23)),
                                        SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
        AfterCall(rc, s.henv, s.hdbc, SQL_NULL_HSTMT);
        connected = SQL_SUCCEEDED(rc);
    } else {
        connected = s.Connect();
    }
    if (!connected) return 0;
    HostInformation(s);
    ConnectionOptions(s);
    NativeSql(s);
    Transactions(s);
    return 0;
}
