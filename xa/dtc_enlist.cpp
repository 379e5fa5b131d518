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

// The connection's callback object for the coordinator. The connection holds one reference,
// the coordinator its own, and each worker thread one while it runs.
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
        return StartWorker(&RmCallbackInterface::PrepareTx);
    }
    HRESULT CommitRequest(uint32_t, void*) override {
        return StartWorker(&RmCallbackInterface::CommitTx);
    }
    HRESULT AbortRequest(void*, int32_t, void*) override {
        return StartWorker(&RmCallbackInterface::AbortTx);
    }
    HRESULT TMDown() override { return StartWorker(&RmCallbackInterface::TMLinkDown); }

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

private:
    using Body = void (RmCallbackInterface::*)(DbcRecord*, const XID&,
                                               ITransactionEnlistmentAsync*);

    ~RmCallbackInterface() = default;

    HRESULT StartWorker(Body body) {
        AddRef();  // the thread's, dropped when it ends
        try {
            std::thread([this, body] {
                Run(body);
                Release();
            }).detach();
        } catch (const std::system_error&) {
            TraceMsg("RmCallbackInterface: worker thread not started");
            Release();
            return Hr::kFail;
        }
        return Hr::kOk;
    }

    // Runs `body` holding the connection's lock, so that the connection stays while it runs
    // and its host traffic never interleaves with the application's or another worker's.
    // The lock is only tried while the object still names the connection: a connection whose
    // session ends (SQLDisconnect, SQLFreeConnect) detaches the object under its own lock, and
    // is freed only after that.
    void Run(Body body) {
        for (;;) {
            std::unique_lock<std::mutex> guard(objectLock);
            if (!lpDbc) {
                // The connection's session ended: a prepare cannot succeed any more.
                ITransactionEnlistmentAsync* enlistment = lpEnlistment;
                guard.unlock();
                if (body == &RmCallbackInterface::PrepareTx && enlistment)
                    enlistment->PrepareRequestDone(Hr::kFail, nullptr, nullptr);
                return;
            }
            DbcRecord* dbc = lpDbc;
            if (dbc->csDbc.try_lock()) {
                XID xid = branch;
                ITransactionEnlistmentAsync* enlistment = lpEnlistment;
                guard.unlock();
                std::lock_guard<CriticalSection> held(dbc->csDbc, std::adopt_lock);
                (this->*body)(dbc, xid, enlistment);
                return;
            }
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static void EndIfActive(DbcRecord* dbc, const XID& xid, int32_t* code) {
        if (dbc->DTxState != BranchState::kActive) return;
        int32_t rc = KxaEnd(dbc, &xid, dbc->rmid, 0);
        if (code) *code = rc;
    }

    // A failed commit or rollback ends the registration abnormally; the cookie is taken
    // before it is released, so that nobody releases it twice.
    static void ReleaseCookieAbnormally(DbcRecord* dbc) {
        uint32_t cookie = std::exchange(dbc->dwRMCookie, 0u);
        if (cookie != 0 && lpXaHelper) lpXaHelper->ReleaseRMCookie(cookie, 0);
    }

    void PrepareTx(DbcRecord* dbc, const XID& xid, ITransactionEnlistmentAsync* enlistment) {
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
    }

    void CommitTx(DbcRecord* dbc, const XID& xid, ITransactionEnlistmentAsync* enlistment) {
        int32_t report = 0;
        EndIfActive(dbc, xid, &report);
        int32_t code = KxaCommit(dbc, &xid, dbc->rmid, 0);
        if (IsTraceDetail()) TraceMsg("CommitTx: XA code %d", code);
        if (code != 0)
            ReleaseCookieAbnormally(dbc);
        else if (enlistment)
            enlistment->CommitRequestDone(report);
    }

    void AbortTx(DbcRecord* dbc, const XID& xid, ITransactionEnlistmentAsync* enlistment) {
        EndIfActive(dbc, xid, nullptr);
        int32_t code = KxaRollback(dbc, &xid, dbc->rmid, 0);
        if (IsTraceDetail()) TraceMsg("AbortTx: XA code %d", code);
        if (code != 0)
            ReleaseCookieAbnormally(dbc);
        else if (enlistment)
            enlistment->AbortRequestDone(Hr::kOk);
    }

    void TMLinkDown(DbcRecord* dbc, const XID& xid, ITransactionEnlistmentAsync*) {
        EndIfActive(dbc, xid, nullptr);
        KxaTMLinkDown(dbc, &xid, dbc->rmid);
    }

    std::atomic<int32_t> refCount{1};
    std::mutex objectLock;  // guards the three fields below
    ITransactionEnlistmentAsync* lpEnlistment = nullptr;
    XID branch{};
    DbcRecord* lpDbc = nullptr;
};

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
    ITransactionEnlistmentAsync* enlistment = nullptr;
    HRESULT rc = lpXaHelper->EnlistWithRM(cookie, transaction, object, &enlistment);
    if (rc < 0) {
        TraceMsg("OnePipeRMEnlistment: EnlistWithRM failed");
        KxaEnd(dbc, &xid, dbc->rmid, 0);
        return rc;
    }
    object->SetEnlistment(enlistment);
    object->SetXid(xid);
    object->SetDbc(dbc);
    dbc->lpRmCallback = object;
    dbc->dwRMCookie = cookie;
    return rc;
}

// Drops the connection's reference to its callback object, detaching it first so that a
// callback still to come finds no connection.
void DropCallback(DbcRecord* dbc) {
    auto* object = static_cast<RmCallbackInterface*>(std::exchange(dbc->lpRmCallback, nullptr));
    if (!object) return;
    object->SetDbc(nullptr);
    object->Release();
}

void ReleaseCookie(uint32_t cookie) {
    if (cookie != 0 && lpXaHelper) lpXaHelper->ReleaseRMCookie(cookie, 1);
}

// Clears the enlistment's fields; the callback object stays with the connection.
void ClearEnlistment(DbcRecord* dbc) {
    dbc->dwTransaction = nullptr;
    dbc->dwRMCookie = 0;
    dbc->rmid = 0;
    dbc->DTxState = BranchState::kNone;
}

// Started, ended or prepared: the coordinator's outcome for the branch has not reached the host.
bool BranchUnfinished(const DbcRecord* dbc) { return dbc->DTxState >= BranchState::kActive; }

}  // namespace

int32_t DtcEnlistRM(DbcRecord* dbc, void* transaction) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    // A live branch (started, ended or prepared) belongs to the transaction it was started
    // for: enlisting elsewhere now would tear down its registration under it.
    if (BranchUnfinished(dbc)) {
        FailDbc(dbc, ErrState::kS1000, "DtcEnlistRM: branch still in state %d", dbc->DTxState);
        return -1;
    }
    const bool firstSetUp = dbc->DTxState <= BranchState::kNone;
    uint32_t cookie = dbc->dwRMCookie;
    // The connection keeps its callback object from its first enlistment to the end of its
    // session, through releases; a set-up makes one only when there is none.
    auto* object = static_cast<RmCallbackInterface*>(dbc->lpRmCallback);
    RmCallbackInterface* made = nullptr;
    HRESULT rc = Hr::kOk;
    if (firstSetUp) {
        cookie = 0;
        rc = OnePipeRMConnectionB(dbc, &cookie);
        if (rc >= 0 && !object) {
            object = made = new (std::nothrow) RmCallbackInterface();
            if (!object) rc = Hr::kFail;
        }
    }
    if (rc >= 0 && !object) rc = Hr::kFail;
    if (rc >= 0) rc = OnePipeRMEnlistment(dbc, transaction, cookie, object);
    if (rc >= 0) {
        dbc->dwTransaction = transaction;
        return 0;
    }
    if (IsTraceDetail())
        TraceMsg("DtcEnlistRM: failed 0x%08X, state %d", static_cast<uint32_t>(rc), dbc->DTxState);
    if (dbc->DTxState == BranchState::kOpen) KxaClose(dbc, dbc->szConnString, dbc->rmid, 0);
    if (made) {
        made->SetDbc(nullptr);
        made->Release();
    }
    ReleaseCookie(firstSetUp ? cookie : dbc->dwRMCookie);
    ClearEnlistment(dbc);
    FailDbc(dbc, ErrState::kS1000, "DtcEnlistRM: enlistment failed");
    return -1;
}

int32_t DtcReleaseRM(DbcRecord* dbc) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    // The coordinator's prepare, commit or abort is still to reach the host through the
    // callback object; the session's work would meanwhile go on inside the branch.
    if (BranchUnfinished(dbc)) {
        FailDbc(dbc, ErrState::kS1010, "DtcReleaseRM: refused, branch still in state %d",
                dbc->DTxState);
        return -1;
    }
    int32_t code = KxaClose(dbc, dbc->szConnString, dbc->rmid, 0);
    ReleaseCookie(std::exchange(dbc->dwRMCookie, 0u));
    ClearEnlistment(dbc);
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
