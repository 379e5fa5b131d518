/*
 * Turns the catalog functions' string arguments into byte counts and views, stores the S1090
 * refusal, and builds the entry trace line. Bytes relies on Measured, so both read a length the
 * same way.
 */
#include "driver/catalog_args.h"

#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"

#include <cstdio>
#include <cstring>
#include <string>

size_t CatalogArg::Measured() const {
    if (length >= 0) return static_cast<size_t>(length);
    // The application's own NUL-terminated text: there is no length to bound it by.
    if (length == SQL_NTS && text) return std::strlen(reinterpret_cast<const char*>(text));
    // A null pointer with SQL_NTS, SQL_NULL_DATA or a bad length measures 0. A null pointer with a
    // length of 0 or more keeps that length.
    return 0;
}

std::string_view CatalogArg::Bytes() const {
    // The bad length is checked here so that Measured never turns it into a byte count.
    if (!text || length == SQL_NULL_DATA || BadLength()) return {};
    return {reinterpret_cast<const char*>(text), Measured()};
}

SQLRETURN RefuseCatalogArg(StmtRecord* stmt, const char* api, const char* why) {
    stmt->StmtErrState = ErrState::kS1090;
    if (TraceLevel >= 3) TraceMsg("%s: SQL_ERROR: State=S1090, %s", api, why);
    return SQL_ERROR;
}

void TraceCatalogEntry(const char* api, const void* hstmt, std::initializer_list<CatalogArg> args,
                       std::initializer_list<unsigned> options) {
    if (TraceLevel < 4) return;
    char piece[kTraceLineSize];
    std::snprintf(piece, sizeof piece, "%s: hstmt=%p", api, hstmt);
    std::string line = piece;
    int i = 0;
    for (const CatalogArg& arg : args) {
        ++i;
        // snprintf cuts each piece to kTraceLineSize, so a very long argument is truncated in the
        // trace.
        std::snprintf(piece, sizeof piece, ", sz%d=%s, cb%d=%d", i,
                      TraceStr(reinterpret_cast<const char*>(arg.text), arg.length), i,
                      static_cast<int>(arg.length));
        line += piece;
    }
    // Options are numbered from 1 again, so they appear as f1, f2 after sz1/cb1.
    i = 0;
    for (unsigned option : options) {
        ++i;
        std::snprintf(piece, sizeof piece, ", f%d=%u", i, option);
        line += piece;
    }
    TraceEnter("%s", line.c_str());
}
