// SQLBrowseConnect's input strings as an application passes them, step by step: the input
// cut at its NULs into the strings of successive calls on one connection (the first byte
// picks the output buffer's size). The systems offered come from a WINWKZ.INI whose hosts
// refuse at once, and ODBC.INI is empty, so a browse that completes makes a connect that
// fails quickly instead of reaching a host.
#include "fuzz/fuzz_support.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxSteps = 6;

void Prepare() {
    static const bool done = [] {
        const std::string& config = fuzzsupport::ConfigFolder();
        fuzzsupport::WriteWhole(config + "/WINWKZ.INI",
                                "[SYSC]\nHost=127.0.0.1\nPort=1\nDbase=c\n"
                                "[SYSB]\nHost=127.0.0.1\nPort=1\n"
                                "[SYSA]\nHost=127.0.0.1\nPort=1\nDbase=a\n");
        fuzzsupport::WriteWhole(config + "/odbc.ini", "");
        fuzzsupport::WriteWhole(config + "/odbcinst.ini", "");
        ::setenv("ODBCSYSINI", config.c_str(), 1);
        ::setenv("ODBCINI", (config + "/odbc.ini").c_str(), 1);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Prepare();
    if (size < 1 || size > kMaxInput) return 0;
    static constexpr SQLSMALLINT kOutSizes[] = {1024, 1024, 1024, 300, 64, 10, 1, 0};
    const SQLSMALLINT outMax = kOutSizes[data[0] & 7];
    const std::vector<std::string> steps =
        fuzzsupport::SplitOnNul(fuzzsupport::AsText(data + 1, size - 1), kMaxSteps);

    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    if (SQLAllocEnv(&henv) != SQL_SUCCESS || SQLAllocConnect(henv, &hdbc) != SQL_SUCCESS)
        std::abort();
    for (const std::string& step : steps) {
        std::vector<SQLCHAR> out(1100, 0xEE);
        SQLSMALLINT length = -1;
        const SQLRETURN rc =
            SQLBrowseConnect(hdbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(step.c_str())),
                             static_cast<SQLSMALLINT>(step.size()), out.data(), outMax, &length);
        // Nothing past the caller's buffer is touched, and what is in it ends in a NUL.
        for (size_t i = outMax > 0 ? static_cast<size_t>(outMax) : 0; i < out.size(); ++i)
            if (out[i] != 0xEE) fuzzsupport::Broken("written past the output buffer");
        if ((rc == SQL_NEED_DATA || rc == SQL_SUCCESS) &&
            std::memchr(out.data(), 0, static_cast<size_t>(outMax)) == nullptr)
            fuzzsupport::Broken("an output without its NUL");
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) SQLDisconnect(hdbc);
    }
    SQLFreeConnect(hdbc);
    SQLFreeEnv(henv);
    return 0;
}
