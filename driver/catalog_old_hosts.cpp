#include "driver/catalog_old_hosts.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/prepare.h"
#include "protocol/host_protocol.h"

#include <sqlext.h>

#include <initializer_list>
#include <vector>

namespace {

constexpr const char* kPatTooLong = "PatTooLong";
constexpr const char* kZeroLengthTable = "Method cannot be called with zero-length tablename.";

// A query or subquery: its first condition opens with WHERE, later ones with AND. Tokens are
// separated by single blanks, so each piece starts with its blank and the text never ends in
// one until a closing clause brings its own.
class CatalogQuery {
public:
    explicit CatalogQuery(std::string_view start) : text_(start) {}

    void Condition(std::string_view condition) {
        text_ += opened_ ? " AND " : " WHERE ";
        text_ += condition;
        opened_ = true;
    }
    void Append(std::string_view more) { text_ += more; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    bool opened_ = false;
};

// A pattern of SQLTables or SQLColumns: absent (no condition) is decided before SQL_NTS is
// measured, so an empty text with SQL_NTS is a pattern that matches only empty names.
bool PatternAbsent(const CatalogArg& arg) {
    return !arg.text || arg.length == 0 || arg.length == SQL_NULL_DATA;
}

// Adds "COLUMN LIKE 'pattern'" for a given pattern; a lone "%" adds nothing. False when the
// pattern is longer than `limit`.
bool AddPattern(CatalogQuery* query, const char* column, const CatalogArg& arg, size_t limit) {
    if (PatternAbsent(arg)) return true;
    if (arg.Measured() > limit) return false;
    if (arg.IsPercent()) return true;
    query->Condition(std::string(column) + " LIKE " + SqlLiteral(arg.Bytes()));
    return true;
}

// An exact name: given only with a length above 0 once SQL_NTS is measured.
bool ExactGiven(const CatalogArg& arg) { return !arg.IsNull() && !arg.Bytes().empty(); }

struct ExactSlot {
    const char* column;
    CatalogArg arg;
    size_t limit;
};

// "COLUMN = 'name'" for each of qualifier, owner and table that is given. False at the first
// name over its limit (the conditions before it stay, the caller refuses the call).
bool BuildCatalogWhere(CatalogQuery* query, const CatalogArg& qualifier, const CatalogArg& owner,
                       const CatalogArg& table) {
    for (const ExactSlot& slot : {ExactSlot{"TABLE_QUALIFIER", qualifier, kOldQualifierLimit},
                                  ExactSlot{"TABLE_OWNER", owner, kOldOwnerLimit},
                                  ExactSlot{"TABLE_NAME", table, kOldTableLimit}}) {
        if (!ExactGiven(slot.arg)) continue;
        if (slot.arg.Measured() > slot.limit) return false;
        query->Condition(std::string(slot.column) + " = " + SqlLiteral(slot.arg.Bytes()));
    }
    return true;
}

// The oldest hosts name a table by one dotted text: Q.O.T, O.T or T of the parts given.
bool BuildQualifiedName(std::string* name, const CatalogArg& qualifier, const CatalogArg& owner,
                        const CatalogArg& table) {
    const ExactSlot slots[] = {{"", qualifier, kOldQualifierLimit},
                               {"", owner, kOldOwnerLimit},
                               {"", table, kOldTableLimit}};
    for (size_t i = 0; i < 3; ++i) {
        if (!ExactGiven(slots[i].arg)) continue;
        if (slots[i].arg.Measured() > slots[i].limit) return false;
        name->append(slots[i].arg.Bytes());
        if (i < 2) name->push_back('.');
    }
    return true;
}

bool AnyBadLength(std::initializer_list<CatalogArg> args) {
    for (const CatalogArg& arg : args)
        if (arg.BadLength()) return true;
    return false;
}

// The types of a table-type list. Quoted form ('TABLE', 'VIEW'): the text between each
// item's quotes, '' standing for one quote, blanks allowed around the commas. Plain form
// (TABLE,VIEW): every piece between commas as it stands, blanks and empty pieces included.
// A quoted list that cannot be read as quoted items is taken in the plain form: its pieces
// still reach the query only as literals, and match no real type.
std::vector<std::string> TableTypeList(std::string_view types) {
    std::vector<std::string> list;
    if (types[0] == '\'') {
        size_t pos = 0;
        bool wellFormed = true;
        while (wellFormed) {
            while (pos < types.size() && types[pos] == ' ') ++pos;
            if (pos >= types.size() || types[pos] != '\'') {
                wellFormed = false;
                break;
            }
            std::string item;
            bool closed = false;
            for (++pos; pos < types.size(); ++pos) {
                if (types[pos] != '\'') {
                    item += types[pos];
                } else if (pos + 1 < types.size() && types[pos + 1] == '\'') {
                    item += '\'';
                    ++pos;
                } else {
                    closed = true;
                    ++pos;
                    break;
                }
            }
            if (!closed) {
                wellFormed = false;
                break;
            }
            list.push_back(std::move(item));
            while (pos < types.size() && types[pos] == ' ') ++pos;
            if (pos >= types.size()) return list;
            if (types[pos] != ',') wellFormed = false;
            ++pos;
        }
        if (IsTraceDetail()) TraceMsg("SQLTables: malformed quoted table type list, read plain");
        list.clear();
    }
    size_t pos = 0;
    for (;;) {
        size_t comma = types.find(',', pos);
        list.emplace_back(
            types.substr(pos, comma == std::string_view::npos ? types.npos : comma - pos));
        if (comma == std::string_view::npos) return list;
        pos = comma + 1;
    }
}

}  // namespace

std::string SqlLiteral(std::string_view text) {
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    literal += '\'';
    return literal;
}

int16_t RunCatalogSql(StmtRecord* stmt, const std::string& text) {
    LastAPI = SQL_API_SQLEXECDIRECT;
    stmt->CatalogFlag = kCatalogSqlText;
    int16_t rc = DoExecDirect(stmt, reinterpret_cast<const SQLCHAR*>(text.data()),
                              static_cast<SQLINTEGER>(text.size()));
    stmt->CatalogFlag = 0;  // a refusal before the prepare leaves it set
    return rc;
}

SQLRETURN OldHostTables(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                        CatalogArg types) {
    const char* api = "SQLTables";
    if (AnyBadLength({qualifier, owner, table, types}))
        return RefuseCatalogArg(stmt, api, "invalid string length");
    int16_t level = stmt->lpdbc->ServerVersion;
    CatalogQuery query(
        "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM "
        "ODBC_TABLES");
    if (level < HostLevel::kCatalogViewsHidden) query.Condition("TABLE_NAME NOT LIKE 'ODBC_%'");
    bool fits = AddPattern(&query, "TABLE_QUALIFIER", qualifier, kOldQualifierLimit);
    fits = AddPattern(&query, "TABLE_OWNER", owner, kOldOwnerLimit) && fits;
    fits = AddPattern(&query, "TABLE_NAME", table, kOldTableLimit) && fits;
    if (!fits) return RefuseCatalogArg(stmt, api, kPatTooLong);

    bool namesAbsent = PatternAbsent(qualifier) && PatternAbsent(owner) && PatternAbsent(table);
    std::string_view typeText = types.Bytes();
    if (types.IsNull()) {
        if (level >= HostLevel::kCatalogViewsHidden)
            query.Condition("TABLE_TYPE <> 'SYSTEM TABLE'");
    } else if (types.IsPercent() && namesAbsent) {
        return RunCatalogSql(stmt, "SELECT DISTINCT '','','',TABLE_TYPE FROM ODBC_TABLES");
    } else if (!typeText.empty() && typeText[0] != '%') {
        std::string in = "TABLE_TYPE IN (";
        bool first = true;
        for (const std::string& type : TableTypeList(typeText)) {
            if (!first) in += ',';
            in += SqlLiteral(type);
            first = false;
        }
        in += ')';
        query.Condition(in);
    }
    query.Append(" ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ");

    if (qualifier.IsPercent() && PatternAbsent(owner) && PatternAbsent(table))
        return RunCatalogSql(stmt, "SELECT DISTINCT TABLE_QUALIFIER,'','','' FROM ODBC_TABLES");
    if (owner.IsPercent() && PatternAbsent(qualifier) && PatternAbsent(table))
        return RunCatalogSql(stmt, "SELECT DISTINCT '',TABLE_OWNER,'','' FROM ODBC_TABLES");
    return RunCatalogSql(stmt, query.Text());
}

SQLRETURN OldHostColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                         CatalogArg column) {
    const char* api = "SQLColumns";
    if (AnyBadLength({qualifier, owner, table, column}))
        return RefuseCatalogArg(stmt, api, "invalid string length");
    CatalogQuery query(
        "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,DATA_TYPE,TYPE_NAME,"
        "\"PRECISION\",LENGTH,SCALE,RADIX,NULLABLE,REMARKS FROM ODBC_COLUMNS");
    if (stmt->lpdbc->ServerVersion < HostLevel::kCatalogViewsHidden)
        query.Condition("TABLE_NAME NOT LIKE 'ODBC_%'");
    bool fits = AddPattern(&query, "TABLE_QUALIFIER", qualifier, kOldQualifierLimit);
    fits = AddPattern(&query, "TABLE_OWNER", owner, kOldOwnerLimit) && fits;
    fits = AddPattern(&query, "TABLE_NAME", table, kOldTableLimit) && fits;
    fits = AddPattern(&query, "COLUMN_NAME", column, kOldColumnLimit) && fits;
    if (!fits) return RefuseCatalogArg(stmt, api, kPatTooLong);
    query.Append(" ORDER BY TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ");
    return RunCatalogSql(stmt, query.Text());
}

SQLRETURN OldHostStatistics(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg table) {
    const char* api = "SQLStatistics";
    if (AnyBadLength({qualifier, owner, table}))
        return RefuseCatalogArg(stmt, api, "invalid string length");
    if (table.IsEmptyText()) return RefuseCatalogArg(stmt, api, kZeroLengthTable);
    CatalogQuery query(
        "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,"
        "TYPE,SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,FILTER_CONDITION");
    bool fits;
    if (stmt->lpdbc->ServerVersion >= HostLevel::kCatalogViewsHidden) {
        query.Append(" FROM ODBC_INDEXES");
        fits = BuildCatalogWhere(&query, qualifier, owner, table);
    } else {
        query.Append(" FROM ODBC_TABLES");
        std::string name;
        fits = BuildQualifiedName(&name, qualifier, owner, table);
        query.Condition("TABLE_NAME = " + SqlLiteral(name));
    }
    if (!fits) return RefuseCatalogArg(stmt, api, kPatTooLong);
    query.Append(" ORDER BY NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,SEQ_IN_INDEX");
    return RunCatalogSql(stmt, query.Text());
}

SQLRETURN OldHostSpecialColumns(StmtRecord* stmt, SQLUSMALLINT fColType, CatalogArg qualifier,
                                CatalogArg owner, CatalogArg table) {
    const char* api = "SQLSpecialColumns";
    if (AnyBadLength({qualifier, owner, table}))
        return RefuseCatalogArg(stmt, api, "invalid string length");
    bool oldest = stmt->lpdbc->ServerVersion < HostLevel::kCatalogViewsHidden;
    if (!oldest && table.IsEmptyText()) return RefuseCatalogArg(stmt, api, kZeroLengthTable);
    CatalogQuery query(
        "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN "
        "FROM ODBC_COLUMNS");
    CatalogQuery keys("SELECT PRIMARY_KEY FROM ODBC_TABLES");
    bool fits;
    if (oldest) {
        std::string name;
        fits = BuildQualifiedName(&name, qualifier, owner, table);
        keys.Condition("TABLE_NAME = " + SqlLiteral(name));
    } else {
        fits = BuildCatalogWhere(&query, qualifier, owner, table) &&
               BuildCatalogWhere(&keys, qualifier, owner, table);
    }
    if (!fits) return RefuseCatalogArg(stmt, api, kPatTooLong);
    // The views know no row-version columns: an always-false condition answers with none.
    if (fColType == SQL_ROWVER) keys.Condition("1+1 = 3");
    query.Condition((oldest ? "\"KEY\" = (" : "COLUMN_NAME IN (") + keys.Text() + ")");
    query.Append(" ORDER BY SCOPE");
    return RunCatalogSql(stmt, query.Text());
}
