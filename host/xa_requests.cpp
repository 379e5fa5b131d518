/*
 * Serves the XA verbs against one process-wide table of branches guarded by a single mutex. Each
 * verb's body is parsed before the lock is taken. Under the lock, a code queued by the control
 * port is used up first and answered without touching any branch. A branch owns a SQLite
 * connection with a transaction open: start swaps it into the session so the session's SQL runs
 * inside the branch, and end swaps it back. Prepare, commit and rollback then work on the
 * connection held in the table and erase the branch once it is finished.
 */
#include "host/xa_requests.h"

#include "host/requests.h"

#include <sqlite3.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmhost {

namespace {

// Active between start and end, Ended after end, Prepared after a prepare that found changes; a
// finished branch is erased rather than given a state.
enum class BranchState { Active, Ended, Prepared };

struct Branch {
    SqliteConnection db;  // while Active: the session's own connection, swapped out
    BranchState state = BranchState::Active;
    uint32_t session = 0;  // the session that started it
    // sqlite3_total_changes just after BEGIN; Prepare compares against it to tell whether the
    // branch wrote anything.
    int changesAtStart = 0;
    bool rollbackOnly = false;  // ended with TMFAIL: its work can only be rolled back
};

struct XaHost {
    std::mutex mutex;
    std::map<std::string, Branch> branches;  // by canonical XidText
    // Codes queued by ForceXaCode, oldest first; each verb that reaches the lock takes at most
    // one.
    std::deque<int32_t> forced;
};

// A function-local static, built on first use; every session reaches the same table through it.
XaHost& Host() {
    static XaHost host;
    return host;
}

// An XA verb's answer: the code in decimal and FE; a negative code as the code-first error.
HostReply XaReply(int32_t code, std::string_view why = {}) {
    // Code 3 is answered as "3" FE; code -4 goes to CodeFirstErrorReply with the text "-4" and
    // kHostErrorXa.
    std::string text = std::to_string(code);
    if (code < 0) return CodeFirstErrorReply(text, kHostErrorXa, why.empty() ? "XA error" : why);
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(kFieldEnd);
    return SuccessReply(std::move(data));
}

std::optional<int64_t> SignedDecimal(Bytes text) {
    // A leading minus is stripped and the rest must parse as an unsigned decimal.
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text = text.subspan(1);
    auto magnitude = ParseDecimal(text);
    if (!magnitude) return std::nullopt;
    return negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
}

std::optional<int32_t> SignedField(ByteReader& reader, uint8_t terminator) {
    auto field = reader.Field(terminator);
    if (!field) return std::nullopt;
    auto value = SignedDecimal(*field);
    // Values outside int32 are refused: 2147483648 fails, -2147483648 passes.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

// `rmid FE flags FE`, as every verb begins.
struct VerbHead {
    int32_t rmid = 0;
    uint32_t flags = 0;
};

std::optional<VerbHead> ReadHead(ByteReader& reader) {
    auto rmid = SignedField(reader, kFieldEnd);
    auto flags = rmid ? SignedField(reader, kFieldEnd) : std::nullopt;
    if (!flags) return std::nullopt;
    // Flags are read as signed and reinterpreted, so "-1" becomes 0xFFFFFFFF with every flag bit
    // set.
    return VerbHead{*rmid, static_cast<uint32_t>(*flags)};
}

// "formatID,gtrid_length,bqual_length,HEX" with each length 0 to 64 and exactly two digits a
// byte; the key is the same text with upper-case digits.
std::optional<std::string> ReadXidKey(Bytes text) {
    ByteReader reader(text);
    auto format = SignedField(reader, ',');
    auto gtrid = format ? SignedField(reader, ',') : std::nullopt;
    auto bqual = gtrid ? SignedField(reader, ',') : std::nullopt;
    // The two lengths are range-checked before any hex is parsed.
    if (!bqual || *gtrid < 0 || *gtrid > kXidPartMax || *bqual < 0 || *bqual > kXidPartMax)
        return std::nullopt;
    auto data = ParseHex(reader.Rest());
    // The byte count must equal gtrid + bqual, so "1,2,3," must be followed by ten hex digits. The
    // key is rebuilt from the parsed values, not copied, so spellings that parse the same land on
    // one branch.
    if (!data || data->size() != static_cast<size_t>(*gtrid + *bqual)) return std::nullopt;
    return std::to_string(*format) + "," + std::to_string(*gtrid) + "," + std::to_string(*bqual) +
           "," + HexText(*data);
}

struct XidVerb {
    VerbHead head;
    std::string key;
};

std::optional<XidVerb> ReadXidVerb(Bytes body) {
    ByteReader reader(body);
    auto head = ReadHead(reader);
    auto xid = head ? reader.Field(kFieldEnd) : std::nullopt;
    auto key = xid ? ReadXidKey(*xid) : std::nullopt;
    if (!key) return std::nullopt;
    // After the XID's FE the body must end with exactly one 0xFF byte.
    auto end = reader.U8();
    if (end != 0xFF || !reader.AtEnd()) return std::nullopt;
    return XidVerb{*head, std::move(*key)};
}

constexpr std::string_view kXidVerbForm = "expected rmid FE flags FE XidText FE FF";

// A code the control port asked for, taken under the lock.
std::optional<int32_t> TakeForced(XaHost& host) {
    // Called only with the host mutex held.
    if (host.forced.empty()) return std::nullopt;
    int32_t code = host.forced.front();
    host.forced.pop_front();
    return code;
}

bool RunOn(sqlite3* db, const char* sql) {
    // A null connection counts as failure; the error text is left on the connection for the
    // caller.
    return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives the session its own connection back from an active branch.
void Detach(SessionContext& session, Branch& branch) {
    // A swap, not a move: while Active the branch parks the session's own connection, and after
    // this swap branch.db holds the branch's connection again.
    std::swap(session.db, branch.db);
    session.xaBranch.clear();
}

using XidVerbFn = HostReply (*)(SessionContext&, XaHost&, const XidVerb&);

HostReply RunXidVerb(uint16_t function, SessionContext& session, Bytes body, XidVerbFn run) {
    auto verb = ReadXidVerb(body);
    if (!verb) return MalformedRequest(function, kXidVerbForm);
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    // A forced code is used up even when the XID is unknown, and the verb then does nothing else.
    if (auto forced = TakeForced(host)) return XaReply(*forced);
    return run(session, host, *verb);
}

HostReply Start(SessionContext& session, XaHost& host, const XidVerb& verb) {
    auto found = host.branches.find(verb.key);
    // Join or resume reattaches an Ended branch, possibly on another session, which then owns it
    // for EndSessionBranches.
    if (verb.head.flags & (XaFlag::kJoin | XaFlag::kResume)) {
        if (found == host.branches.end()) return XaReply(XaCode::kNoSuchXid, "unknown branch");
        if (found->second.state != BranchState::Ended || !session.xaBranch.empty())
            return XaReply(XaCode::kProtocol, "branch cannot be joined now");
        found->second.state = BranchState::Active;
        found->second.session = session.number;
        std::swap(session.db, found->second.db);
        session.xaBranch = verb.key;
        return XaReply(XaCode::kOk);
    }
    if (found != host.branches.end()) return XaReply(XaCode::kDuplicateXid, "branch exists");
    if (!session.xaBranch.empty())
        return XaReply(XaCode::kProtocol, "the session is in another branch");
    Branch branch;
    std::string why;
    // The new branch gets its own connection to the session's database with BEGIN already run; on
    // failure nothing is added to the table.
    if (!branch.db.Open(session.databasePath, &why) || !RunOn(branch.db.get(), "BEGIN"))
        return XaReply(XaCode::kRmError, "branch connection: " + why);
    branch.db.SetHostLevel(session.level);
    branch.session = session.number;
    branch.changesAtStart = sqlite3_total_changes(branch.db.get());
    // The connection is moved into the map first and only then swapped, so the map entry ends up
    // parking the session's own connection.
    Branch& made = host.branches.emplace(verb.key, std::move(branch)).first->second;
    std::swap(session.db, made.db);
    session.xaBranch = verb.key;
    return XaReply(XaCode::kOk);
}

HostReply End(SessionContext& session, XaHost& host, const XidVerb& verb) {
    auto found = host.branches.find(verb.key);
    if (found == host.branches.end()) return XaReply(XaCode::kNoSuchXid, "unknown branch");
    // Only the session the branch is attached to may end it.
    if (found->second.state != BranchState::Active || session.xaBranch != verb.key)
        return XaReply(XaCode::kProtocol, "branch is not active on this session");
    Detach(session, found->second);
    found->second.state = BranchState::Ended;
    // TMFAIL only marks the branch; the rollback happens when it is prepared or committed.
    if (verb.head.flags & XaFlag::kFail) found->second.rollbackOnly = true;
    return XaReply(XaCode::kOk);
}

// A branch marked rollback-only is rolled back and forgotten by the verb that would finish it.
HostReply RollBackMarked(XaHost& host, std::map<std::string, Branch>::iterator found) {
    RunOn(found->second.db.get(), "ROLLBACK");
    host.branches.erase(found);
    return XaReply(XaCode::kRolledBack);
}

HostReply Prepare(SessionContext&, XaHost& host, const XidVerb& verb) {
    auto found = host.branches.find(verb.key);
    if (found == host.branches.end()) return XaReply(XaCode::kNoSuchXid, "unknown branch");
    Branch& branch = found->second;
    if (branch.state != BranchState::Ended)
        return XaReply(XaCode::kProtocol, "branch is not ended");
    if (branch.rollbackOnly) return RollBackMarked(host, found);
    // Nothing written since start: the branch is rolled back, erased and answered read-only, so no
    // commit follows for it.
    if (sqlite3_total_changes(branch.db.get()) == branch.changesAtStart) {
        RunOn(branch.db.get(), "ROLLBACK");
        host.branches.erase(found);
        return XaReply(XaCode::kReadOnly);
    }
    branch.state = BranchState::Prepared;
    return XaReply(XaCode::kOk);
}

HostReply Finish(XaHost& host, const XidVerb& verb, bool commit) {
    auto found = host.branches.find(verb.key);
    if (found == host.branches.end()) return XaReply(XaCode::kNoSuchXid, "unknown branch");
    Branch& branch = found->second;
    bool onePhase = (verb.head.flags & XaFlag::kOnePhase) != 0;
    // Allowed are a one-phase commit from Ended, a two-phase commit from Prepared, and a rollback
    // from Ended or Prepared; an Active branch is refused for all of them.
    if (branch.state == BranchState::Active ||
        (commit && branch.state == BranchState::Ended && !onePhase) ||
        (commit && branch.state == BranchState::Prepared && onePhase))
        return XaReply(XaCode::kProtocol, "branch is not ready for this");
    if (commit && branch.rollbackOnly) return RollBackMarked(host, found);
    bool done = RunOn(branch.db.get(), commit ? "COMMIT" : "ROLLBACK");
    // The message is read before erase destroys the entry that holds the connection.
    std::string why = done ? "" : sqlite3_errmsg(branch.db.get());
    // A failed commit keeps the branch for another try; a failed rollback still erases it and
    // answers ok.
    if (!done && commit) return XaReply(XaCode::kRmError, "commit failed: " + why);
    host.branches.erase(found);
    return XaReply(XaCode::kOk);
}

HostReply Commit(SessionContext&, XaHost& host, const XidVerb& verb) {
    return Finish(host, verb, true);
}

HostReply Rollback(SessionContext&, XaHost& host, const XidVerb& verb) {
    return Finish(host, verb, false);
}

// The transaction manager lost its link: nothing of the host's changes.
HostReply LinkDown(SessionContext&, XaHost&, const XidVerb&) { return XaReply(XaCode::kOk); }

HostReply OpenOrClose(SessionContext& session, uint16_t function, Bytes body) {
    ByteReader reader(body);
    // Open and close carry only the head, with no XID.
    if (!ReadHead(reader) || !reader.AtEnd())
        return MalformedRequest(function, "expected rmid FE flags FE");
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    if (auto forced = TakeForced(host)) return XaReply(*forced);
    // A resource manager is not closed under a branch the session still works in: the branch
    // stays as it is, to be ended (or rolled back with the session).
    if (function == HostFn::kXaClose && !session.xaBranch.empty())
        return XaReply(XaCode::kProtocol, "a branch is still active on this session");
    // Open, and close with no branch attached, change nothing.
    return XaReply(XaCode::kOk);
}

}  // namespace

HostReply XaOpen(SessionContext& session, Bytes body) {
    return OpenOrClose(session, HostFn::kXaOpen, body);
}
HostReply XaClose(SessionContext& session, Bytes body) {
    return OpenOrClose(session, HostFn::kXaClose, body);
}

HostReply XaStart(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaStart, session, body, Start);
}
HostReply XaEnd(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaEnd, session, body, End);
}
HostReply XaPrepare(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaPrepare, session, body, Prepare);
}
HostReply XaCommit(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaCommit, session, body, Commit);
}
HostReply XaRollback(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaRollback, session, body, Rollback);
}
HostReply XaLinkDown(SessionContext& session, Bytes body) {
    return RunXidVerb(HostFn::kXaLinkDown, session, body, LinkDown);
}

// Every prepared branch, however many the request asks for: the driver keeps the list and
// hands it out in the transaction manager's portions.
HostReply XaRecover(SessionContext&, Bytes body) {
    ByteReader reader(body);
    auto head = ReadHead(reader);
    auto count = head ? SignedField(reader, kFieldEnd) : std::nullopt;
    auto end = count ? reader.U8() : std::nullopt;
    // An empty optional compares unequal to any byte, so a missing FF or 00 fails the check.
    auto nul = end == 0xFF ? reader.U8() : std::nullopt;
    if (nul != 0 || !reader.AtEnd())
        return MalformedRequest(HostFn::kXaRecover, "expected rmid FE flags FE count FE FF 00");
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    if (auto forced = TakeForced(host)) return XaReply(*forced);
    std::vector<uint8_t> data;
    auto put = [&data](std::string_view text, uint8_t closer) {
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(closer);
    };
    size_t prepared = 0;
    // Two passes, because the count is written before the keys.
    for (const auto& [key, branch] : host.branches)
        if (branch.state == BranchState::Prepared) ++prepared;
    // The layout is "0" FE, the count FE, then each prepared key closed by a 0 byte in sorted key
    // order, e.g. 0 FE 2 FE key1 00 key2 00.
    put("0", kFieldEnd);
    put(std::to_string(prepared), kFieldEnd);
    for (const auto& [key, branch] : host.branches)
        if (branch.state == BranchState::Prepared) put(key, 0);
    return SuccessReply(std::move(data));
}

void ForceXaCode(int32_t code, uint32_t times) {
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    // Appends `times` copies behind those already waiting; times 0 queues nothing.
    host.forced.insert(host.forced.end(), times, code);
}

void ClearForcedXaCodes() {
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    host.forced.clear();
}

void EndSessionBranches(SessionContext& session) {
    XaHost& host = Host();
    std::lock_guard lock(host.mutex);
    for (auto it = host.branches.begin(); it != host.branches.end();) {
        Branch& branch = it->second;
        // Branches of other sessions, and prepared ones, are left alone.
        if (branch.session != session.number || branch.state == BranchState::Prepared) {
            ++it;
            continue;
        }
        // Only the branch attached to this session is detached, giving the session its own
        // connection back before the entry is erased.
        if (branch.state == BranchState::Active && session.xaBranch == it->first)
            Detach(session, branch);
        RunOn(branch.db.get(), "ROLLBACK");
        // Erase returns the following entry, so the walk goes on from there.
        it = host.branches.erase(it);
    }
}

}  // namespace velmhost
