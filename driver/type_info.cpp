/*
 * Builds SQLGetTypeInfo's work in one of two ways, chosen by the host level on the statement's
 * connection. Below the catalog-request level, TypeInfoQuery builds a SELECT over ODBC_TYPEINFO
 * and RunCatalogSql runs it. From that level on, GetTypeInfo writes a short catalog request into
 * the statement's request buffer and hands it to PrepAndExecCat.
 */
#include "driver/type_info.h"

#include "driver/catalog.h"
#include "driver/catalog_old_hosts.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/heap.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <cstdio>
#include <string_view>

namespace {

// The oldest hosts and those from 18 call the precision column PRECISION, a reserved word
// that must be quoted.
// The code, 0xFD, a 16-bit signed number, 0xFE and the NUL: always within this.
constexpr uint32_t kTypeRequestSize = 10;
// sizeof counts the literal's closing NUL, so the check also covers the '\0' GetTypeInfo appends;
// -32768 is the longest text a SQLSMALLINT can give.
static_assert(CatalogCode(CatalogRequest::kTypeInfo).size() + sizeof "\xFD-32768\xFE" <=
              kTypeRequestSize);

}  // namespace

std::string TypeInfoQuery(int16_t level, SQLSMALLINT fSqlType) {
    bool maxPrecision =
        level >= HostLevel::kMaxPrecisionFrom && level <= HostLevel::kMaxPrecisionTo;
    std::string text = "SELECT TYPE_NAME,DATA_TYPE,";
    text += maxPrecision ? "MAX_PRECISION" : "\"PRECISION\"";
    text +=
        ",LITERAL_PREFIX,LITERAL_SUFFIX,CREATE_PARAMS,NULLABLE,CASE_SENSITIVE,SEARCHABLE,"
        "UNSIGNED_ATTRIBUTE,MONEY,AUTO_INCREMENT,LOCAL_TYPE_NAME,MINIMUM_SCALE,MAXIMUM_SCALE "
        "FROM ODBC_TYPEINFO WHERE SUPPORTED = 1";
    // 0 leaves out the filter so every supported type is listed; a type of -5, for example, adds "
    // AND DATA_TYPE = -5".
    if (fSqlType != 0) text += " AND DATA_TYPE = " + std::to_string(fSqlType);
    text += " ORDER BY DATA_TYPE,TYPE_NAME ";
    return text;
}

SQLRETURN GetTypeInfo(StmtRecord* stmt, SQLSMALLINT fSqlType) {
    int16_t level = stmt->lpdbc->ServerVersion;
    if (level < HostLevel::kCatalogRequests)
        return RunCatalogSql(stmt, TypeInfoQuery(level, fSqlType));

    // The zeroed buffer is allocated before the old one is freed, so on S1001 the statement keeps
    // its old buffer and recorded size.
    if (stmt->RequestBuf.size < kTypeRequestSize) {
        auto* grown = static_cast<unsigned char*>(GlobalAllocZero(kTypeRequestSize));
        if (!grown) return FailStmt(stmt, ErrState::kS1001);
        GlobalFreeMem(stmt->RequestBuf.data);
        stmt->RequestBuf = {kTypeRequestSize, grown};
    }
    RequestWriter request(stmt->RequestBuf.data, stmt->RequestBuf.size);
    request.Raw(CatalogCode(CatalogRequest::kTypeInfo))
        .Byte(kCatalogField)
        .Number(fSqlType, kFieldEnd)
        .Byte('\0');
    // The writer stops at capacity and stays failed, so this one check covers every append above.
    if (!request.Ok()) return FailStmt(stmt, ErrState::kS1001);
    // The length leaves out the trailing NUL, which stays in the buffer behind the request.
    return PrepAndExecCat(stmt, stmt->RequestBuf.data, request.Length() - 1, false);
}
