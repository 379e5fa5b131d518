#include "driver/catalog_args.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"

#include <cstring>

size_t CatalogArg::Measured() const {
    if (length >= 0) return static_cast<size_t>(length);
    // The application's own NUL-terminated text: there is no length to bound it by.
    if (length == SQL_NTS && text) return std::strlen(reinterpret_cast<const char*>(text));
    return 0;
}

std::string_view CatalogArg::Bytes() const {
    if (!text || length == SQL_NULL_DATA || BadLength()) return {};
    return {reinterpret_cast<const char*>(text), Measured()};
}

SQLRETURN RefuseCatalogArg(StmtRecord* stmt, const char* api, const char* why) {
    stmt->StmtErrState = ErrState::kS1090;
    if (TraceLevel >= 3) TraceMsg("%s: SQL_ERROR: State=S1090, %s", api, why);
    return SQL_ERROR;
}
