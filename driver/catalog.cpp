/*
 * Builds the host's catalog requests for the ODBC catalog functions and runs each one as a prepare
 * followed by an execute on the statement. Each public function first routes hosts below the
 * catalog-request level to the OldHost functions, or refuses what the host level cannot serve. It
 * then gathers the arguments through NameField into a CatalogRequestText, and a Faults object
 * keeps the first problem found. SendCatalogRequest refuses the whole request if any fault was
 * noted. Otherwise it writes the code and its 0xFD-separated fields, ended by 0xFE, into the
 * statement's request buffer and passes them to PrepAndExecCat. Because the host splits requests
 * on 0xFC, 0xFD and 0xFE, none of those bytes may appear inside a name.
 */
#include "driver/catalog.h"

#include "driver/catalog_old_hosts.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/heap.h"
#include "driver/prepare.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These short reasons are handed to RefuseCatalogArg when a request is refused.
constexpr const char* kPatTooLong = "PatTooLong";
constexpr const char* kBadLength = "invalid string length";
constexpr const char* kFramingByte = "name holds a request separator byte";
// The host splits a request at these bytes wherever they stand: inside a name they would
// end the field early and make the rest of the name a field of its own.
constexpr std::string_view kFramingBytes = "\xFC\xFD\xFE";

// The first reason a request may not be sent; every field is still looked at after it.
class Faults {
public:
    // Only the first note is kept, so the reason reported is that of the earliest faulty field,
    // even though later fields are still checked.
    void Note(const char* why) {
        if (!why_) why_ = why;
    }
    const char* Why() const { return why_; }

private:
    const char* why_ = nullptr;
};

// The request code and its fields, written into the statement's request buffer only when
// the whole request is known: a table-type list has no limit, so the buffer grows to fit.
class CatalogRequestText {
public:
    // Holds a view of the code, so the code's text must outlive the request object.
    explicit CatalogRequestText(std::string_view code) : code_(code) {}

    // Copies the bytes into a string of its own, so a view into the application's argument buffer
    // need not outlive this call.
    void Field(std::string_view bytes) { fields_.emplace_back(bytes); }
    // Numbers become decimal text; for example, an fUnique of 1 becomes the field "1".
    void Number(long value) { fields_.push_back(std::to_string(value)); }
    void SetCode(std::string_view code) { code_ = code; }
    void DropFields() { fields_.clear(); }

    // The code, 0xFD, the fields separated by 0xFD, 0xFE, and a NUL that is not counted.
    bool Write(StmtRecord* stmt, uint32_t* length) const {
        // Counts the code plus one separator and the NUL, then each field's bytes plus its
        // separator. For example, code "AB" with fields "%" and "X" needs 2+2+2+2 = 8 bytes. With
        // no fields, the count of 4 bytes matches the code, 0xFE and NUL.
        size_t size = code_.size() + 2;
        for (const std::string& field : fields_) size += field.size() + 1;
        if (size > UINT32_MAX) return false;
        // The buffer only grows. The new zeroed block is allocated before the old one is freed, so
        // a failed allocation leaves the old buffer in place.
        if (stmt->RequestBuf.size < size) {
            auto* grown = static_cast<unsigned char*>(GlobalAllocZero(size));
            if (!grown) return false;
            GlobalFreeMem(stmt->RequestBuf.data);
            stmt->RequestBuf = {static_cast<uint32_t>(size), grown};
        }
        RequestWriter writer(stmt->RequestBuf.data, stmt->RequestBuf.size);
        writer.Raw(code_);
        // With no fields, 0xFE follows the code directly.
        if (fields_.empty()) {
            writer.Byte(kFieldEnd);
        } else {
            writer.Byte(kCatalogField);
            for (size_t i = 0; i < fields_.size(); ++i)
                writer.Field(fields_[i], i + 1 < fields_.size() ? kCatalogField : kFieldEnd);
        }
        writer.Byte('\0');
        // If the writer ran out of room, Write returns false, and SendCatalogRequest reports
        // S1001.
        if (!writer.Ok()) return false;
        *length = writer.Length() - 1;
        return true;
    }

private:
    std::string_view code_;
    std::vector<std::string> fields_;
};

// A name or pattern field against its limit: "%" for an absent argument or a lone "%",
// otherwise exactly the application's bytes. The limit test comes first and also holds a
// null pointer to the length it came with.
std::string_view NameField(const CatalogArg& arg, int32_t limit, Faults* faults) {
    // An empty view is returned on a fault; it still becomes a field, but SendCatalogRequest will
    // refuse the request before anything is written.
    if (arg.BadLength()) {
        faults->Note(kBadLength);
        return {};
    }
    // A negative limit counts as 0, so any non-empty argument fails. With a limit of 30, a 31-byte
    // name is noted as PatTooLong.
    if (arg.Measured() > static_cast<size_t>(std::max<int32_t>(limit, 0))) {
        faults->Note(kPatTooLong);
        return {};
    }
    std::string_view bytes = arg.Bytes();
    if (bytes.empty()) return "%";
    if (bytes.find_first_of(kFramingBytes) != std::string_view::npos) {
        faults->Note(kFramingByte);
        return {};
    }
    return bytes;
}

SQLRETURN SendCatalogRequest(StmtRecord* stmt, const char* api, const CatalogRequestText& request,
                             const Faults& faults) {
    // A noted fault is reported through RefuseCatalogArg; nothing is written to the buffer or
    // sent.
    if (faults.Why()) return RefuseCatalogArg(stmt, api, faults.Why());
    uint32_t length = 0;
    if (!request.Write(stmt, &length)) {
        stmt->StmtErrState = ErrState::kS1001;
        if (TraceLevel >= 3) TraceMsg("%s: SQL_ERROR: State=S1001, request buffer", api);
        return SQL_ERROR;
    }
    // Steps are traced, when detail tracing is on.
    return PrepAndExecCat(stmt, stmt->RequestBuf.data, length, true);
}

// The lowest host level a catalog function needs, and the reason traced when the connection's
// level is below it.
struct LevelGate {
    int16_t level;
    const char* message;
};
constexpr LevelGate kProcedureGate{HostLevel::kProcedures, "Not Supported on pre-V11 server"};
constexpr LevelGate kKeysGate{HostLevel::kKeysAndPrivileges, "Not Supported on pre-V14.2 server"};

bool RefusedByLevel(StmtRecord* stmt, const char* api, const LevelGate& gate) {
    int16_t level = stmt->lpdbc->ServerVersion;
    // At or above the gate's level nothing is stored. Below it, the statement gets S1C00 and the
    // caller returns SQL_ERROR.
    if (level >= gate.level) return false;
    stmt->StmtErrState = ErrState::kS1C00;
    if (TraceLevel >= 3) {
        TraceMsg("%s: SQL_ERROR: State=S1C00, %s", api, gate.message);
        TraceMsg("%s: ServerVersion=%d, needs %d", api, level, gate.level);
    }
    return true;
}

bool RefusedNullTable(StmtRecord* stmt, const char* api, const CatalogArg& table) {
    // Only a null pointer is refused with S1090; an empty name passes this check.
    if (table.text) return false;
    stmt->StmtErrState = ErrState::kS1090;
    if (TraceLevel >= 3)
        TraceMsg("%s: SQL_ERROR: State=S1090, Method cannot be called with null tablename.", api);
    return true;
}

bool OldHost(const StmtRecord* stmt) {
    // Hosts below the catalog-request level are served by the OldHost functions instead of one
    // request.
    return stmt->lpdbc->ServerVersion < HostLevel::kCatalogRequests;
}

// Requests whose fields are names only (qualifier, owner, then a table or procedure and
// possibly a column).
struct NameSlot {
    CatalogArg arg;
    int32_t limit;
};

SQLRETURN NamesRequest(StmtRecord* stmt, const char* api, std::string_view code,
                       std::initializer_list<NameSlot> slots) {
    CatalogRequestText request(code);
    Faults faults;
    // Fields are added in the order the slots are listed, each checked against its own limit.
    for (const NameSlot& slot : slots) request.Field(NameField(slot.arg, slot.limit, &faults));
    return SendCatalogRequest(stmt, api, request, faults);
}

}  // namespace

int16_t PrepAndExecCat(StmtRecord* stmt, const unsigned char* request, uint32_t length,
                       bool traceSteps) {
    // Step tracing happens only when the caller asks for it and detail tracing is on.
    bool detail = traceSteps && IsTraceDetail();
    auto* text = reinterpret_cast<const char*>(request);
    if (detail)
        TraceMsg("PrepAndExecCat: Request=%s, Length=%u",
                 TraceStr(text, static_cast<int32_t>(length)), length);
    // The flag is set before DoPrepare runs, so the prepare sees this statement as a catalog
    // request.
    stmt->CatalogFlag = kCatalogRequest;
    int16_t result = DoPrepare(stmt, request, static_cast<SQLINTEGER>(length));
    if (detail) TraceMsg("PrepAndExecCat: DoPrepare=%d", result);
    // A prepare that reports no data means the host did not recognise the request; it is turned
    // into an S1000 error.
    if (result == SQL_NO_DATA_FOUND) {
        stmt->StmtErrState = ErrState::kS1000;
        if (TraceLevel >= 3)
            TraceMsg("PrepAndExecCat: SQL_ERROR: State=S1000, the host found no catalog request");
        result = SQL_ERROR;
    } else if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) {
        int16_t executed = ExecuteStmt(stmt);
        if (detail) TraceMsg("PrepAndExecCat: ExecuteStmt=%d", executed);
        if (executed != SQL_SUCCESS) result = executed;
    }
    if (detail) TraceMsg("PrepAndExecCat: returns %d", result);
    return result;
}

std::string ParseTableTypes(std::string_view types, const char** problem) {
    *problem = nullptr;
    std::string list;
    // An empty list or one starting with '%' gives an empty field. For example, "TABLE,VIEW" or
    // "'TABLE','VIEW'" both give TABLE, the item separator, then VIEW.
    if (types.empty() || types[0] == '%') return list;
    const bool quoted = types[0] == '\'';
    auto malformed = [&](const char* why) {
        *problem = why;
        return std::string();
    };
    size_t pos = 0;
    for (;;) {
        // If the list's first character is a quote, every item must start with one.
        if (quoted) {
            if (pos >= types.size() || types[pos] != '\'')
                return malformed("invalid list of table types");
            ++pos;
        }
        // Each item must start with an uppercase letter; only that first character is checked.
        if (pos >= types.size() || types[pos] < 'A' || types[pos] > 'Z')
            return malformed("invalid table type");
        size_t comma = types.find(',', pos);
        bool more = comma != std::string_view::npos;
        size_t end;
        if (!quoted) {
            end = more ? comma : types.size();
            // An unquoted item may not end with a quote, so "TABLE'" is malformed.
            if (types[end - 1] == '\'') return malformed("invalid table type list");
        } else if (more) {
            // The item's closing quote is the last one before the comma; what follows it up
            // to the comma is dropped.
            size_t close = types.substr(pos + 1, comma - pos - 1).rfind('\'');
            if (close == std::string_view::npos) return malformed("unterminated table type");
            end = pos + 1 + close;
        } else {
            // The last quoted item ends at its next quote; anything after that quote is dropped.
            end = types.find('\'', pos + 1);
            if (end == std::string_view::npos) return malformed("unterminated table type");
        }
        list.append(types.substr(pos, end - pos));
        if (!more || comma + 1 == types.size()) break;  // a trailing comma adds nothing
        list.push_back(static_cast<char>(kCatalogItem));
        pos = comma + 1;
    }
    return list;
}

SQLRETURN CatalogTables(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                        CatalogArg types) {
    // Hosts below the catalog-request level take the older path with the arguments unchanged.
    if (OldHost(stmt)) return OldHostTables(stmt, qualifier, owner, table, types);

    CatalogRequestText request(CatalogCode(CatalogRequest::kTables));
    Faults faults;
    request.Field(NameField(qualifier, stmt->MaxQualifierLen, &faults));
    request.Field(NameField(owner, stmt->MaxOwnerLen, &faults));
    request.Field(NameField(table, stmt->MaxTableLen, &faults));

    // This case is refused with S1C00 at once, before any fault noted above is reported.
    if (qualifier.IsPercent() && owner.IsEmptyText() && table.IsEmptyText()) {
        stmt->StmtErrState = ErrState::kS1C00;
        if (TraceLevel >= 3)
            TraceMsg(
                "SQLTables: SQL_ERROR: State=S1C00, Qualifiers not supported by Velmora SQL "
                "Engine");
        return SQL_ERROR;
    }
    std::string_view typeText = types.Bytes();
    // A bad length for the type list is noted even when one of the branches below drops the list.
    if (types.BadLength()) faults.Note(kBadLength);
    // An empty qualifier and table with owner "%" asks for the owner list, and a type list
    // starting with '%' with every name empty asks for the table types. Neither request carries
    // fields.
    if (qualifier.IsEmptyText() && owner.IsPercent() && table.IsEmptyText()) {
        request.SetCode(CatalogCode(CatalogRequest::kOwners));
        request.DropFields();
    } else if (types.StartsWith('%') && qualifier.IsEmptyText() && owner.IsEmptyText() &&
               table.IsEmptyText()) {
        request.SetCode(CatalogCode(CatalogRequest::kTableTypes));
        request.DropFields();
    } else {
        // A separator byte inside a type would split the list into other fields, as in a name.
        if (typeText.find_first_of(kFramingBytes) != std::string_view::npos)
            faults.Note(kFramingByte);
        const char* problem = nullptr;
        // A malformed list is only traced, at detail level; it is sent as an empty field, not
        // refused.
        request.Field(ParseTableTypes(typeText, &problem));
        if (problem && IsTraceDetail())
            TraceMsg("SQLTables: %s: %s", problem,
                     TraceStr(reinterpret_cast<const char*>(types.text), types.length));
    }
    return SendCatalogRequest(stmt, "SQLTables", request, faults);
}

SQLRETURN CatalogColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                         CatalogArg column) {
    if (OldHost(stmt)) return OldHostColumns(stmt, qualifier, owner, table, column);
    return NamesRequest(stmt, "SQLColumns", CatalogCode(CatalogRequest::kColumns),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {table, stmt->MaxTableLen},
                         {column, stmt->MaxColumnLen}});
}

SQLRETURN CatalogStatistics(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg table, SQLUSMALLINT fUnique, SQLUSMALLINT fAccuracy) {
    // The null table check comes before the old-host branch, so both paths refuse it the same way.
    if (RefusedNullTable(stmt, "SQLStatistics", table)) return SQL_ERROR;
    if (OldHost(stmt)) return OldHostStatistics(stmt, qualifier, owner, table);
    CatalogRequestText request(CatalogCode(CatalogRequest::kStatistics));
    Faults faults;
    request.Field(NameField(qualifier, stmt->MaxQualifierLen, &faults));
    request.Field(NameField(owner, stmt->MaxOwnerLen, &faults));
    request.Field(NameField(table, stmt->MaxTableLen, &faults));
    // The two options follow the three names as decimal fields.
    request.Number(fUnique);
    request.Number(fAccuracy);
    return SendCatalogRequest(stmt, "SQLStatistics", request, faults);
}

SQLRETURN CatalogSpecialColumns(StmtRecord* stmt, SQLUSMALLINT fColType, CatalogArg qualifier,
                                CatalogArg owner, CatalogArg table, SQLUSMALLINT fScope,
                                SQLUSMALLINT fNullable) {
    if (RefusedNullTable(stmt, "SQLSpecialColumns", table)) return SQL_ERROR;
    if (OldHost(stmt)) return OldHostSpecialColumns(stmt, fColType, qualifier, owner, table);
    CatalogRequestText request(CatalogCode(CatalogRequest::kSpecialColumns));
    Faults faults;
    // The column type goes first, before the names, and the scope and nullability come last.
    request.Number(fColType);
    request.Field(NameField(qualifier, stmt->MaxQualifierLen, &faults));
    request.Field(NameField(owner, stmt->MaxOwnerLen, &faults));
    request.Field(NameField(table, stmt->MaxTableLen, &faults));
    request.Number(fScope);
    request.Number(fNullable);
    return SendCatalogRequest(stmt, "SQLSpecialColumns", request, faults);
}

SQLRETURN CatalogPrimaryKeys(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                             CatalogArg table) {
    // There is no old-host branch here; the keys gate alone refuses hosts below its level.
    if (RefusedByLevel(stmt, "SQLPrimaryKeys", kKeysGate)) return SQL_ERROR;
    return NamesRequest(stmt, "SQLPrimaryKeys", CatalogCode(CatalogRequest::kPrimaryKeys),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {table, stmt->MaxTableLen}});
}

SQLRETURN CatalogForeignKeys(StmtRecord* stmt, CatalogArg pkQualifier, CatalogArg pkOwner,
                             CatalogArg pkTable, CatalogArg fkQualifier, CatalogArg fkOwner,
                             CatalogArg fkTable) {
    if (RefusedByLevel(stmt, "SQLForeignKeys", kKeysGate)) return SQL_ERROR;
    // The named variant is chosen only when the foreign-key table is neither empty nor "%". For
    // example, a null fkTable or "%" selects kForeignKeys, while "ORDERS" selects
    // kForeignKeysNamed.
    bool fkNamed = !fkTable.Bytes().empty() && !fkTable.IsPercent();
    return NamesRequest(stmt, "SQLForeignKeys",
                        fkNamed ? CatalogCode(CatalogRequest::kForeignKeysNamed)
                                : CatalogCode(CatalogRequest::kForeignKeys),
                        {{pkQualifier, stmt->MaxQualifierLen},
                         {pkOwner, stmt->MaxOwnerLen},
                         {pkTable, stmt->MaxTableLen},
                         {fkQualifier, stmt->MaxQualifierLen},
                         {fkOwner, stmt->MaxOwnerLen},
                         {fkTable, stmt->MaxTableLen}});
}

SQLRETURN CatalogProcedures(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg procedure) {
    // Procedures need the procedure level; no old-host path is offered.
    if (RefusedByLevel(stmt, "SQLProcedures", kProcedureGate)) return SQL_ERROR;
    return NamesRequest(stmt, "SQLProcedures", CatalogCode(CatalogRequest::kProcedures),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {procedure, stmt->MaxProcedureLen}});
}

SQLRETURN CatalogProcedureColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                  CatalogArg procedure, CatalogArg column) {
    // The column slot uses the column limit, while the procedure slot uses the procedure limit.
    if (RefusedByLevel(stmt, "SQLProcedureColumns", kProcedureGate)) return SQL_ERROR;
    return NamesRequest(stmt, "SQLProcedureColumns", CatalogCode(CatalogRequest::kProcedureColumns),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {procedure, stmt->MaxProcedureLen},
                         {column, stmt->MaxColumnLen}});
}

SQLRETURN CatalogTablePrivileges(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                 CatalogArg table) {
    // Refused below the keys level, like the key functions.
    if (RefusedByLevel(stmt, "SQLTablePrivileges", kKeysGate)) return SQL_ERROR;
    return NamesRequest(stmt, "SQLTablePrivileges", CatalogCode(CatalogRequest::kTablePrivileges),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {table, stmt->MaxTableLen}});
}

SQLRETURN CatalogColumnPrivileges(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                  CatalogArg table, CatalogArg column) {
    // Four name fields: qualifier, owner, table and column, each checked against its own limit.
    if (RefusedByLevel(stmt, "SQLColumnPrivileges", kKeysGate)) return SQL_ERROR;
    return NamesRequest(stmt, "SQLColumnPrivileges", CatalogCode(CatalogRequest::kColumnPrivileges),
                        {{qualifier, stmt->MaxQualifierLen},
                         {owner, stmt->MaxOwnerLen},
                         {table, stmt->MaxTableLen},
                         {column, stmt->MaxColumnLen}});
}
