#include "xa/dtc_enlist.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "platform/dtc/coordinator.h"
#include "protocol/host_protocol.h"
#include "xa/kxa.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// The name the coordinator's recovery loads the driver by: the 32-bit module name, which the
// coordinator maps to the library it finds.
constexpr char kModuleName[] = "QVLSQL32.DLL";
constexpr char kCoordinatorLibrary[] = "libvelmdtc.so";

// The coordinator's library and single-pipe helper, fetched at the first enlistment of the
// process and kept to its end.
std::mutex coordinatorLock;
IDtcToXaHelperSinglePipe* lpXaHelper = nullptr;
SetErrorInfoFn lpSetErrorInfo = nullptr;

HRESULT XaHelper(IDtcToXaHelperSinglePipe** helper) {
    std::lock_guard<std::mutex> guard(coordinatorLock);
    if (!lpXaHelper) {
        // Loaded only here, so that the driver loads and works without a coordinator.
        void* library = dlopen(kCoordinatorLibrary, RTLD_NOW);
        if (!library) {
            TraceMsg("OnePipeRMConnectionB: %s not loaded", kCoordinatorLibrary);
            return Hr::kFail;
        }
        auto getManager = reinterpret_cast<DtcGetTransactionManagerFn>(
            dlsym(library, "DtcGetTransactionManager"));
        auto setErrorInfo = reinterpret_cast<SetErrorInfoFn>(dlsym(library, "SetErrorInfo"));
        if (!getManager || !setErrorInfo) {
            TraceMsg("OnePipeRMConnectionB: coordinator entry points missing");
            dlclose(library);
            return Hr::kFail;
        }
        void* out = nullptr;
        HRESULT rc =
            getManager(nullptr, nullptr, &kIidDtcToXaHelperSinglePipe, 0, 0, nullptr, &out);
        if (rc < 0 || !out) {
            TraceMsg("OnePipeRMConnectionB: DtcGetTransactionManager failed 0x%08X",
                     static_cast<uint32_t>(rc));
            return rc < 0 ? rc : Hr::kFail;  // the library stays: a later try may succeed
        }
        lpSetErrorInfo = setErrorInfo;
        lpXaHelper = static_cast<IDtcToXaHelperSinglePipe*>(out);
    }
    *helper = lpXaHelper;
    return Hr::kOk;
}

// rmids come from one generator seeded once: reseeding the C library's generator would
// change what the application's own rand() hands out.
int32_t NextRmid() {
    static std::mutex rmidLock;
    static std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> guard(rmidLock);
    return static_cast<int32_t>(generator() & 0x7FFF);
}

// The coordinator's callbacks, each run on a worker thread of its own.
enum class Callback { kPrepare, kCommit, kAbort, kTMDown };

// What became of an enlistment's branch, as its own callbacks learned it from the host.
enum class Outcome {
    kOpen,        // started, ended or prepared: the coordinator's outcome is still to come
    kReadOnly,    // the prepare found nothing to commit, and the host forgot the branch
    kRolledBack,  // rolled back by the abort, or by the host at the prepare
    kCommitted,
    kGivenUp,  // a commit or abort that failed: the registration was released abnormally
};

// The report of a callback on a branch whose outcome is settled, or whose connection is gone:
// nothing is sent to the host, and only this enlistment hears of it.
void ReportSettled(Callback call, Outcome outcome, ITransactionEnlistmentAsync* enlistment) {
    const bool rolledBack = outcome == Outcome::kReadOnly || outcome == Outcome::kRolledBack;
    const bool committed = outcome == Outcome::kReadOnly || outcome == Outcome::kCommitted;
    if (IsTraceDetail())
        TraceMsg("RmCallbackInterface: callback %d on a settled branch (%d)",
                 static_cast<int>(call), static_cast<int>(outcome));
    if (!enlistment) return;
    switch (call) {
    case Callback::kPrepare:
        // Prepared again after its end: the host holds no branch to prepare.
        enlistment->PrepareRequestDone(rolledBack ? Hr::kUnexpected : Hr::kFail, nullptr, nullptr);
        break;
    case Callback::kCommit:
        if (committed) enlistment->CommitRequestDone(Hr::kOk);
        break;
    case Callback::kAbort:
        if (rolledBack) enlistment->AbortRequestDone(Hr::kOk);
        break;
    case Callback::kTMDown:
        break;
    }
}

// The callback object of one enlistment: its branch's XID, the coordinator's enlistment and
// the connection it was enlisted on, fixed when it is enlisted. Every enlistment has an object
// of its own, so a late callback of an earlier transaction works on that transaction alone.
// The connection holds one reference while the enlistment is its current one, the
// coordinator its own, and each worker thread one while it runs.
class RmCallbackInterface final : public ITransactionResourceAsync {
public:
    HRESULT QueryInterface(const DtcGuid& iid, void** out) override {
        if (!out) return Hr::kFail;
        *out = nullptr;
        if (!SameGuid(iid, kIidUnknown) && !SameGuid(iid, kIidTransactionResourceAsync))
            return Hr::kNoInterface;
        *out = this;
        AddRef();
        return Hr::kOk;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refCount); }
    uint32_t Release() override {
        int32_t left = --refCount;
        if (left == 0) delete this;
        return static_cast<uint32_t>(left);
    }

    HRESULT PrepareRequest(int32_t, uint32_t, int32_t, int32_t fSinglePhase) override {
        if (IsTraceDetail()) TraceMsg("PrepareRequest: fSinglePhase=%d", fSinglePhase);
        return StartWorker(Callback::kPrepare);
    }
    HRESULT CommitRequest(uint32_t, void*) override { return StartWorker(Callback::kCommit); }
    HRESULT AbortRequest(void*, int32_t, void*) override { return StartWorker(Callback::kAbort); }
    HRESULT TMDown() override { return StartWorker(Callback::kTMDown); }

    void SetEnlistment(ITransactionEnlistmentAsync* enlistment) {
        std::lock_guard<std::mutex> guard(objectLock);
        lpEnlistment = enlistment;
    }
    void SetXid(const XID& xid) {
        std::lock_guard<std::mutex> guard(objectLock);
        branch = xid;
    }
    void SetDbc(DbcRecord* dbc) {
        std::lock_guard<std::mutex> guard(objectLock);
        lpDbc = dbc;
    }
    XID Xid() {
        std::lock_guard<std::mutex> guard(objectLock);
        return branch;
    }
    // A commit or abort of this enlistment failed: no outcome reaches the connection through
    // it any more.
    bool GivenUp() {
        std::lock_guard<std::mutex> guard(objectLock);
        return outcome == Outcome::kGivenUp;
    }

private:
    ~RmCallbackInterface() = default;

    HRESULT StartWorker(Callback call) {
        AddRef();  // the thread's, dropped when it ends
        try {
            std::thread([this, call] {
                Run(call);
                Release();
            }).detach();
        } catch (const std::system_error&) {
            TraceMsg("RmCallbackInterface: worker thread not started");
            Release();
            return Hr::kFail;
        }
        return Hr::kOk;
    }

    // Works on the host holding the connection's lock, so that the connection stays while it
    // runs and its host traffic never interleaves with the application's or another worker's.
    // Only an enlistment still current on its connection with its branch open goes to the
    // host: a connection that enlists again, ends its enlistment or its session detaches the
    // object under its own lock (and is freed only after that), and a settled branch is
    // answered from what the object learned.
    void Run(Callback call) {
        for (;;) {
            std::unique_lock<std::mutex> guard(objectLock);
            if (!lpDbc || outcome != Outcome::kOpen) {
                const Outcome settled = outcome;
                ITransactionEnlistmentAsync* enlistment = lpEnlistment;
                guard.unlock();
                ReportSettled(call, settled, enlistment);
                return;
            }
            DbcRecord* dbc = lpDbc;
            if (dbc->csDbc.try_lock()) {
                XID xid = branch;
                ITransactionEnlistmentAsync* enlistment = lpEnlistment;
                guard.unlock();
                std::lock_guard<CriticalSection> held(dbc->csDbc, std::adopt_lock);
                Outcome after = Work(call, dbc, xid, enlistment);
                guard.lock();
                outcome = after;
                return;
            }
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static Outcome Work(Callback call, DbcRecord* dbc, const XID& xid,
                        ITransactionEnlistmentAsync* enlistment) {
        switch (call) {
        case Callback::kPrepare:
            return PrepareTx(dbc, xid, enlistment);
        case Callback::kCommit:
            return CommitTx(dbc, xid, enlistment);
        case Callback::kAbort:
            return AbortTx(dbc, xid, enlistment);
        case Callback::kTMDown:
            TMLinkDown(dbc, xid);
            break;
        }
        return Outcome::kOpen;
    }

    static void EndIfActive(DbcRecord* dbc, const XID& xid, int32_t* code) {
        if (dbc->DTxState != BranchState::kActive) return;
        int32_t rc = KxaEnd(dbc, &xid, dbc->rmid, 0);
        if (code) *code = rc;
    }

    // A failed commit or rollback ends the registration abnormally; the cookie is taken
    // before it is released, so that nobody releases it twice.
    static Outcome GiveUp(DbcRecord* dbc) {
        uint32_t cookie = std::exchange(dbc->dwRMCookie, 0u);
        if (cookie != 0 && lpXaHelper) lpXaHelper->ReleaseRMCookie(cookie, 0);
        return Outcome::kGivenUp;
    }

    static Outcome PrepareTx(DbcRecord* dbc, const XID& xid,
                             ITransactionEnlistmentAsync* enlistment) {
        EndIfActive(dbc, xid, nullptr);
        int32_t code = KxaPrepare(dbc, &xid, dbc->rmid, 0);
        HRESULT result = Hr::kFail;
        if (code == 0)
            result = Hr::kOk;
        else if ((code >= -9 && code <= -2) || (code >= 3 && code <= 9) ||
                 XaCode::IsRollbackCode(code))
            result = Hr::kUnexpected;
        if (IsTraceDetail()) TraceMsg("PrepareTx: XA code %d", code);
        if (enlistment) enlistment->PrepareRequestDone(result, nullptr, nullptr);
        if (code == XaCode::kReadOnly) return Outcome::kReadOnly;
        return XaCode::IsRollbackCode(code) ? Outcome::kRolledBack : Outcome::kOpen;
    }

    static Outcome CommitTx(DbcRecord* dbc, const XID& xid,
                            ITransactionEnlistmentAsync* enlistment) {
        int32_t report = 0;
        EndIfActive(dbc, xid, &report);
        int32_t code = KxaCommit(dbc, &xid, dbc->rmid, 0);
        if (IsTraceDetail()) TraceMsg("CommitTx: XA code %d", code);
        if (code != 0) return GiveUp(dbc);
        if (enlistment) enlistment->CommitRequestDone(report);
        return Outcome::kCommitted;
    }

    static Outcome AbortTx(DbcRecord* dbc, const XID& xid,
                           ITransactionEnlistmentAsync* enlistment) {
        EndIfActive(dbc, xid, nullptr);
        int32_t code = KxaRollback(dbc, &xid, dbc->rmid, 0);
        if (IsTraceDetail()) TraceMsg("AbortTx: XA code %d", code);
        if (code != 0) return GiveUp(dbc);
        if (enlistment) enlistment->AbortRequestDone(Hr::kOk);
        return Outcome::kRolledBack;
    }

    static void TMLinkDown(DbcRecord* dbc, const XID& xid) {
        EndIfActive(dbc, xid, nullptr);
        KxaTMLinkDown(dbc, &xid, dbc->rmid);
    }

    std::atomic<int32_t> refCount{1};
    std::mutex objectLock;  // guards the four fields below
    ITransactionEnlistmentAsync* lpEnlistment = nullptr;
    XID branch{};
    DbcRecord* lpDbc = nullptr;
    Outcome outcome = Outcome::kOpen;
};

// Drops the connection's reference to its callback object, detaching it first so that a
// callback still to come finds no connection.
void DropCallback(DbcRecord* dbc) {
    auto* object = static_cast<RmCallbackInterface*>(std::exchange(dbc->lpRmCallback, nullptr));
    if (!object) return;
    object->SetDbc(nullptr);
    object->Release();
}

// Opens a resource manager on the host and registers it with the coordinator.
HRESULT OnePipeRMConnectionB(DbcRecord* dbc, uint32_t* cookie) {
    IDtcToXaHelperSinglePipe* helper = nullptr;
    if (HRESULT rc = XaHelper(&helper); rc < 0) return rc;
    int32_t rmid = NextRmid();
    if (int32_t code = KxaOpen(dbc, dbc->szConnString, rmid, 0); code < 0) return code;
    dbc->rmid = rmid;
    lpSetErrorInfo(0, nullptr);
    return helper->XARMCreate(dbc->szConnString, kModuleName, cookie);
}

HRESULT OnePipeRMEnlistment(DbcRecord* dbc, void* transaction, uint32_t cookie,
                            RmCallbackInterface* object) {
    XID xid{};
    if (HRESULT rc = lpXaHelper->ConvertTridToXID(transaction, cookie, &xid); rc < 0) return rc;
    if (int32_t code = KxaStart(dbc, &xid, dbc->rmid, 0); code < 0) return code;
    // Attached before the coordinator knows it: a callback that comes at once waits for the
    // connection's lock, which this enlistment holds until it is complete.
    object->SetXid(xid);
    object->SetDbc(dbc);
    ITransactionEnlistmentAsync* enlistment = nullptr;
    HRESULT rc = lpXaHelper->EnlistWithRM(cookie, transaction, object, &enlistment);
    if (rc < 0) {
        TraceMsg("OnePipeRMEnlistment: EnlistWithRM failed");
        object->SetDbc(nullptr);
        KxaEnd(dbc, &xid, dbc->rmid, 0);
        return rc;
    }
    object->SetEnlistment(enlistment);
    DropCallback(dbc);
    dbc->lpRmCallback = object;
    dbc->dwRMCookie = cookie;
    return rc;
}

void ReleaseCookie(uint32_t cookie) {
    if (cookie != 0 && lpXaHelper) lpXaHelper->ReleaseRMCookie(cookie, 1);
}

void ClearEnlistment(DbcRecord* dbc) {
    dbc->dwTransaction = nullptr;
    dbc->dwRMCookie = 0;
    dbc->rmid = 0;
    dbc->DTxState = BranchState::kNone;
}

// Started, ended or prepared: the coordinator's outcome for the branch has not reached the host.
bool BranchUnfinished(const DbcRecord* dbc) { return dbc->DTxState >= BranchState::kActive; }

// The driver released the registration abnormally after a failed commit or abort: no outcome
// can reach the connection through it any more, whatever state its branch was left in (a
// prepared one waits on the host for the coordinator's recovery).
bool RegistrationGivenUp(const DbcRecord* dbc) {
    auto* object = static_cast<RmCallbackInterface*>(dbc->lpRmCallback);
    return object && object->GivenUp();
}

// Closes the resource manager on the host and drops the registration, the callback object
// and the fields: the host's close code.
int32_t EndEnlistment(DbcRecord* dbc) {
    int32_t code = KxaClose(dbc, dbc->szConnString, dbc->rmid, 0);
    ReleaseCookie(std::exchange(dbc->dwRMCookie, 0u));
    DropCallback(dbc);
    ClearEnlistment(dbc);
    return code;
}

// Before an enlistment the driver gave up on ends: a branch it left prepared stays on the host
// for the coordinator's recovery, but one it never prepared (started or ended) holds work that
// only a rollback may end, and a started one holds the session too. Such a branch is ended and
// rolled back here, with its own XID. False, with S1000 stored and the enlistment as it was,
// when the host did not roll it back (a lost link ends it with the session).
bool RollBackUnpreparedBranch(DbcRecord* dbc) {
    if (dbc->DTxState != BranchState::kActive && dbc->DTxState != BranchState::kEnded) return true;
    const XID xid = static_cast<RmCallbackInterface*>(dbc->lpRmCallback)->Xid();
    if (dbc->DTxState == BranchState::kActive) KxaEnd(dbc, &xid, dbc->rmid, 0);
    const int32_t code = KxaRollback(dbc, &xid, dbc->rmid, 0);
    if (code == XaCode::kOk || XaCode::IsRollbackCode(code) || code == XaCode::kNoSuchXid ||
        KxaLinkLost(dbc))
        return true;
    FailDbc(dbc, ErrState::kS1000, "RollBackUnpreparedBranch: branch not rolled back (%d)", code);
    return false;
}

}  // namespace

int32_t DtcEnlistRM(DbcRecord* dbc, void* transaction) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    // An enlistment the driver gave up on ends as a release would end it, and this one sets
    // everything up afresh.
    if (RegistrationGivenUp(dbc)) {
        if (!RollBackUnpreparedBranch(dbc)) return -1;
        EndEnlistment(dbc);
    }
    // A live branch (started, ended or prepared) belongs to the transaction it was started
    // for: enlisting elsewhere now would tear down its registration under it.
    if (BranchUnfinished(dbc)) {
        FailDbc(dbc, ErrState::kS1000, "DtcEnlistRM: branch still in state %d", dbc->DTxState);
        return -1;
    }
    const bool firstSetUp = dbc->DTxState <= BranchState::kNone;
    uint32_t cookie = firstSetUp ? 0 : dbc->dwRMCookie;
    HRESULT rc = firstSetUp ? OnePipeRMConnectionB(dbc, &cookie) : Hr::kOk;
    // Each enlistment has a callback object of its own; the previous one, whose branch is
    // finished, is detached once this one is enlisted.
    RmCallbackInterface* object = nullptr;
    if (rc >= 0) {
        object = new (std::nothrow) RmCallbackInterface();
        if (!object) rc = Hr::kFail;
    }
    if (rc >= 0) rc = OnePipeRMEnlistment(dbc, transaction, cookie, object);
    if (rc >= 0) {
        dbc->dwTransaction = transaction;
        return 0;
    }
    if (IsTraceDetail())
        TraceMsg("DtcEnlistRM: failed 0x%08X, state %d", static_cast<uint32_t>(rc), dbc->DTxState);
    if (dbc->DTxState == BranchState::kOpen) KxaClose(dbc, dbc->szConnString, dbc->rmid, 0);
    if (object) object->Release();
    DropCallback(dbc);
    ReleaseCookie(firstSetUp ? cookie : dbc->dwRMCookie);
    ClearEnlistment(dbc);
    FailDbc(dbc, ErrState::kS1000, "DtcEnlistRM: enlistment failed");
    return -1;
}

int32_t DtcReleaseRM(DbcRecord* dbc) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    // The coordinator's prepare, commit or abort is still to reach the host through the
    // callback object; the session's work would meanwhile go on inside the branch. Once the
    // driver gave up on the outcome, nothing more comes: a prepared branch is the recovery's,
    // an unprepared one is rolled back first.
    const bool givenUp = RegistrationGivenUp(dbc);
    if (BranchUnfinished(dbc) && !givenUp) {
        FailDbc(dbc, ErrState::kS1010, "DtcReleaseRM: refused, branch still in state %d",
                dbc->DTxState);
        return -1;
    }
    if (givenUp && !RollBackUnpreparedBranch(dbc)) return -1;
    int32_t code = EndEnlistment(dbc);
    // The close's own diagnostics are not kept; a link that failed under it is reported.
    if (code != 0 && KxaLinkLost(dbc)) FailDbc(dbc, ErrState::k08S01, "DtcReleaseRM: link lost");
    return code != 0 ? -1 : 0;
}

void DtcDisconnectRM(DbcRecord* dbc) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    // Only an enlistment makes the object; the XA switch's own connection keeps a branch
    // state too, and its resource manager is the switch's to close.
    if (!dbc->lpRmCallback) return;
    if (IsTraceDetail() && BranchUnfinished(dbc))
        TraceMsg("DtcDisconnectRM: branch left in state %d", dbc->DTxState);
    if (dbc->Session != 0 && dbc->DTxState != BranchState::kNone)
        KxaClose(dbc, dbc->szConnString, dbc->rmid, 0);
    ReleaseCookie(std::exchange(dbc->dwRMCookie, 0u));
    DropCallback(dbc);
    ClearEnlistment(dbc);
}
