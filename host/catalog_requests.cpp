#include "host/catalog_requests.h"

#include "host/catalog_views.h"
#include "host/option_requests.h"
#include "host/sql_requests.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmhost {

namespace {

constexpr uint8_t kFieldSeparator = 0xFD;
constexpr uint8_t kItemSeparator = 0xFC;
constexpr std::string_view kAny = "%";

using FieldList = std::vector<std::string_view>;

// The SQL of an answer, or the reply that refuses the request.
struct Answer {
    std::string sql;
    std::optional<HostReply> refused;
};

Answer Refuse(std::string_view why) { return {"", ErrorReply(kOptionErrorRefused, why)}; }

// Fields only ever reach the SQL as string literals with their quotes doubled.
std::string Literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Conditions joined by AND after one WHERE.
class Where {
public:
    void Add(std::string condition) {
        text_ += text_.empty() ? " WHERE " : " AND ";
        text_ += condition;
    }
    // A name pattern: "%" adds nothing, anything else is matched with LIKE, its % and _ being
    // wildcards. SQLite's LIKE ignores ASCII letter case, as SQLite's names do.
    void Pattern(std::string_view column, std::string_view field) {
        if (field != kAny) Add(std::string(column) + " LIKE " + Literal(field));
    }
    // A name the ODBC call takes as it is: "%" still means any, since the driver sends it for
    // an absent argument. The catalog's name columns compare without regard to ASCII case.
    void Exact(std::string_view column, std::string_view field) {
        if (field != kAny) Add(std::string(column) + " = " + Literal(field));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::optional<int32_t> Number(std::string_view field) {
    bool negative = !field.empty() && field.front() == '-';
    if (negative) field.remove_prefix(1);
    auto magnitude = ParseDecimal(AsBytes(field), negative ? 2147483648u : 2147483647u);
    if (!magnitude) return std::nullopt;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude))
                    : static_cast<int32_t>(*magnitude);
}

// A number option that must be one of [min, max].
std::optional<int32_t> Option(std::string_view field, int32_t min, int32_t max) {
    auto value = Number(field);
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
}

std::string Select(std::string_view columns, std::string_view view, const Where& where,
                   std::string_view order) {
    return "SELECT " + std::string(columns) + " FROM " + std::string(view) + where.text() +
           " ORDER BY " + std::string(order);
}

constexpr std::string_view kTableColumns =
    "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS";

// 2: qualifier, owner, table (patterns), then the table types joined by FC. Without types every
// table but the system tables.
Answer Tables(const FieldList& f) {
    Where where;
    where.Pattern("TABLE_QUALIFIER", f[0]);
    where.Pattern("TABLE_OWNER", f[1]);
    where.Pattern("TABLE_NAME", f[2]);
    std::string_view list = f[3];
    if (list.empty()) {
        where.Add("TABLE_TYPE <> 'SYSTEM TABLE'");
    } else {
        std::string types;
        ByteReader items(list);
        while (!items.AtEnd()) {
            Bytes item = items.Word(kItemSeparator);
            if (item.empty()) continue;
            types += (types.empty() ? "" : ",") + Literal(AsText(item));
        }
        where.Add("TABLE_TYPE IN (" + (types.empty() ? Literal("") : types) + ")");
    }
    return {"SELECT DISTINCT " + std::string(kTableColumns) + " FROM ODBC_TABLES" + where.text() +
                " ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME",
            {}};
}

// 4: owners. SQLite has none, so the answer is an empty result of the tables shape; the driver
// also hangs its packet-size exchange on this plan.
Answer Owners(const FieldList&) {
    return {"SELECT " + std::string(kTableColumns) + " FROM VELM_OWNERS", {}};
}

// 6: the SQL type, 0 for all.
Answer TypeInfo(const FieldList& f) {
    auto type = Number(f[0]);
    if (!type) return Refuse("The SQL type of a type-information request is not a number");
    Where where;
    where.Add("SUPPORTED = 1");
    if (*type != 0) where.Add("DATA_TYPE = " + std::to_string(*type));
    return {Select("TYPE_NAME,DATA_TYPE,\"PRECISION\",LITERAL_PREFIX,LITERAL_SUFFIX,"
                   "CREATE_PARAMS,NULLABLE,CASE_SENSITIVE,SEARCHABLE,UNSIGNED_ATTRIBUTE,MONEY,"
                   "AUTO_INCREMENT,LOCAL_TYPE_NAME,MINIMUM_SCALE,MAXIMUM_SCALE",
                   "ODBC_TYPEINFO", where, "DATA_TYPE,TYPE_NAME"),
            {}};
}

// 7: column type (1 best row id, 2 row version), qualifier, owner, table, scope (0 to 2),
// nullable (0 no nulls, 1 nullable). The key lasts for the session, so every scope is met; no
// column changes by itself on update, so row versions are none.
Answer SpecialColumns(const FieldList& f) {
    auto columnType = Option(f[0], 1, 2);
    auto scope = Option(f[4], 0, 2);
    auto nullable = Option(f[5], 0, 1);
    if (!columnType || !scope || !nullable)
        return Refuse("Column type, scope or nullable of a special-columns request is not taken");
    Where where;
    where.Exact("TABLE_QUALIFIER", f[1]);
    where.Exact("TABLE_OWNER", f[2]);
    where.Exact("TABLE_NAME", f[3]);
    if (*nullable == 0) where.Add("NULLABLE = 0");
    if (*columnType == 2) where.Add("1 = 0");
    return {Select("SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,"
                   "PSEUDO_COLUMN",
                   "VELM_SPECIAL_COLUMNS", where, "SCOPE"),
            {}};
}

// 8: qualifier, owner, table, unique (0 unique indexes only, 1 all), accuracy (0 or 1; the
// answer is always exact).
Answer Statistics(const FieldList& f) {
    auto unique = Option(f[3], 0, 1);
    auto accuracy = Option(f[4], 0, 1);
    if (!unique || !accuracy)
        return Refuse("Unique or accuracy of a statistics request is not taken");
    Where where;
    where.Exact("TABLE_QUALIFIER", f[0]);
    where.Exact("TABLE_OWNER", f[1]);
    where.Exact("TABLE_NAME", f[2]);
    if (*unique == 0) where.Add("(TYPE = 0 OR NON_UNIQUE = 0)");
    return {
        Select("TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,"
               "TYPE,SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,"
               "FILTER_CONDITION",
               "ODBC_INDEXES", where, "NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,SEQ_IN_INDEX"),
        {}};
}

// 18 (no foreign-key table) and 19: the primary-key table's qualifier, owner and name, then the
// foreign-key table's. Keys that point at a named table come in the order of the tables that
// hold them; otherwise in the order of the tables they point at.
Answer ForeignKeys(const FieldList& f) {
    Where where;
    where.Exact("PKTABLE_QUALIFIER", f[0]);
    where.Exact("PKTABLE_OWNER", f[1]);
    where.Exact("PKTABLE_NAME", f[2]);
    where.Exact("FKTABLE_QUALIFIER", f[3]);
    where.Exact("FKTABLE_OWNER", f[4]);
    where.Exact("FKTABLE_NAME", f[5]);
    std::string_view order = f[2] != kAny ? "FKTABLE_QUALIFIER,FKTABLE_OWNER,FKTABLE_NAME,KEY_SEQ"
                                          : "PKTABLE_QUALIFIER,PKTABLE_OWNER,PKTABLE_NAME,KEY_SEQ";
    return {Select("PKTABLE_QUALIFIER,PKTABLE_OWNER,PKTABLE_NAME,PKCOLUMN_NAME,"
                   "FKTABLE_QUALIFIER,FKTABLE_OWNER,FKTABLE_NAME,FKCOLUMN_NAME,KEY_SEQ,"
                   "UPDATE_RULE,DELETE_RULE,FK_NAME,PK_NAME",
                   "VELM_FOREIGN_KEYS", where, order),
            {}};
}

// Codes whose answer is one view filtered field by field: field i is compared with
// filters[i].column, and a field of "%" adds no condition.
enum class Match { kExact, kPattern };

struct Filter {
    std::string_view column;
    Match match;
};

constexpr size_t kMaxFilteredFields = 4;

struct FilteredCode {
    uint32_t code;
    size_t fields;
    std::string_view columns;
    std::string_view view;
    Filter filters[kMaxFilteredFields];
    std::string_view order;
};

constexpr Filter kQualifier{"TABLE_QUALIFIER", Match::kPattern};
constexpr Filter kOwner{"TABLE_OWNER", Match::kPattern};
constexpr Filter kTable{"TABLE_NAME", Match::kPattern};
constexpr Filter kColumn{"COLUMN_NAME", Match::kPattern};
constexpr Filter kProcedureQualifier{"PROCEDURE_QUALIFIER", Match::kPattern};
constexpr Filter kProcedureOwner{"PROCEDURE_OWNER", Match::kPattern};
constexpr Filter kProcedure{"PROCEDURE_NAME", Match::kPattern};
constexpr Filter kQualifierName{"TABLE_QUALIFIER", Match::kExact};
constexpr Filter kOwnerName{"TABLE_OWNER", Match::kExact};
constexpr Filter kTableName{"TABLE_NAME", Match::kExact};

constexpr FilteredCode kFilteredCodes[] = {
    // 1: qualifier, owner, table, column (patterns).
    {1,
     4,
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,DATA_TYPE,TYPE_NAME,"
     "\"PRECISION\",LENGTH,SCALE,RADIX,NULLABLE,REMARKS",
     "ODBC_COLUMNS",
     {kQualifier, kOwner, kTable, kColumn},
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,ORDINAL"},
    // 5: the table types.
    {5, 0, kTableColumns, "VELM_TABLE_TYPES", {}, "TABLE_TYPE"},
    // 12: qualifier, owner, table (names).
    {12,
     3,
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,KEY_SEQ,PK_NAME",
     "VELM_PRIMARY_KEYS",
     {kQualifierName, kOwnerName, kTableName},
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,KEY_SEQ"},
    // 13: qualifier, owner, procedure (patterns).
    {13,
     3,
     "PROCEDURE_QUALIFIER,PROCEDURE_OWNER,PROCEDURE_NAME,NUM_INPUT_PARAMS,"
     "NUM_OUTPUT_PARAMS,NUM_RESULT_SETS,REMARKS,PROCEDURE_TYPE",
     "VELM_PROCEDURES",
     {kProcedureQualifier, kProcedureOwner, kProcedure},
     "PROCEDURE_QUALIFIER,PROCEDURE_OWNER,PROCEDURE_NAME"},
    // 14: qualifier, owner, procedure, column (patterns).
    {14,
     4,
     "PROCEDURE_QUALIFIER,PROCEDURE_OWNER,PROCEDURE_NAME,COLUMN_NAME,COLUMN_TYPE,"
     "DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,RADIX,NULLABLE,REMARKS",
     "VELM_PROCEDURE_COLUMNS",
     {kProcedureQualifier, kProcedureOwner, kProcedure, kColumn},
     "PROCEDURE_QUALIFIER,PROCEDURE_OWNER,PROCEDURE_NAME"},
    // 16: qualifier, owner, table (names), column (pattern).
    {16,
     4,
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,GRANTOR,GRANTEE,"
     "PRIVILEGE,IS_GRANTABLE",
     "VELM_COLUMN_PRIVILEGES",
     {kQualifierName, kOwnerName, kTableName, kColumn},
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,PRIVILEGE"},
    // 17: qualifier, owner, table (patterns).
    {17,
     3,
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,GRANTOR,GRANTEE,PRIVILEGE,IS_GRANTABLE",
     "VELM_TABLE_PRIVILEGES",
     {kQualifier, kOwner, kTable},
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,PRIVILEGE"},
};

// Every field has its filter and no filter is left without a field.
constexpr bool FiltersMatchFields() {
    for (const FilteredCode& entry : kFilteredCodes) {
        if (entry.fields > kMaxFilteredFields) return false;
        for (size_t i = 0; i < kMaxFilteredFields; ++i)
            if (entry.filters[i].column.empty() != (i >= entry.fields)) return false;
    }
    return true;
}
static_assert(FiltersMatchFields());

Answer Filtered(const FilteredCode& entry, const FieldList& f) {
    Where where;
    for (size_t i = 0; i < entry.fields; ++i) {
        const Filter& filter = entry.filters[i];
        if (filter.match == Match::kExact)
            where.Exact(filter.column, f[i]);
        else
            where.Pattern(filter.column, f[i]);
    }
    return {Select(entry.columns, entry.view, where, entry.order), {}};
}

// Codes with logic of their own: option fields, lists, conditions beyond the fields, an order
// that depends on them.
struct CatalogCode {
    uint32_t code;
    size_t fields;
    Answer (*answer)(const FieldList& fields);
};

constexpr CatalogCode kCatalogCodes[] = {
    {2, 4, Tables},     {4, 0, Owners},       {6, 1, TypeInfo},     {7, 6, SpecialColumns},
    {8, 5, Statistics}, {18, 6, ForeignKeys}, {19, 6, ForeignKeys},
};

template <typename Entry, size_t N>
const Entry* FindCode(const Entry (&table)[N], std::optional<uint32_t> code) {
    for (const Entry& entry : table)
        if (code && entry.code == *code) return &entry;
    return nullptr;
}

// The code and the fields of `code FD field FD ... field FE`, or `code FE` for a request without
// fields. Nothing when the FE is missing or not last.
bool SplitRequest(Bytes body, Bytes* code, FieldList* fields) {
    if (body.empty() || body.back() != kFieldEnd) return false;
    Bytes inner = body.first(body.size() - 1);
    for (uint8_t byte : inner)
        if (byte == kFieldEnd) return false;
    ByteReader parts(inner);
    auto head = parts.Field(kFieldSeparator);
    if (!head) {
        *code = inner;
        return true;
    }
    *code = *head;
    while (auto field = parts.Field(kFieldSeparator)) fields->push_back(AsText(*field));
    fields->push_back(AsText(parts.Rest()));
    return true;
}

}  // namespace

HostReply PrepareCatalog(SessionContext& session, Bytes body) {
    Bytes codeText;
    FieldList fields;
    if (!SplitRequest(body, &codeText, &fields))
        return MalformedRequest(HostFn::kPrepareCatalog, "expected code, FD fields, FE");
    auto code = ParseDecimal(codeText, 999);
    const FilteredCode* filtered = FindCode(kFilteredCodes, code);
    const CatalogCode* own = FindCode(kCatalogCodes, code);
    if (!filtered && !own)
        return ErrorReply(kHostErrorNotSupported,
                          "Catalog request " + std::string(AsText(codeText)) + " is not supported");
    size_t expected = filtered ? filtered->fields : own->fields;
    if (fields.size() != expected)
        return MalformedRequest(HostFn::kPrepareCatalog, "catalog request " +
                                                             std::to_string(*code) + " takes " +
                                                             std::to_string(expected) + " fields");
    Answer answer = filtered ? Filtered(*filtered, fields) : own->answer(fields);
    if (answer.refused) return *answer.refused;
    // The answer is compiled on a new plan like any query, so executing and fetching it are
    // those of SQL; the views read the level the session works at.
    session.db.SetHostLevel(session.level);
    return PrepareOld(session, AsBytes(answer.sql));
}

}  // namespace velmhost
