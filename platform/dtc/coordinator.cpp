// The transaction coordinator stand-in: one single-pipe XA helper per process, transactions
// made by tests with a fixed XID, an enlistment object per transaction that records the Done
// calls, and controls to drive the enlisted resource's callbacks from a coordinator thread.
#include "platform/dtc/coordinator.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// This one mutex guards every table below: the counts, the pending failures, the last XARMCreate
// strings, the module map and the transactions. Done also signals doneSignal while it holds the
// mutex.
std::mutex lock;
std::condition_variable doneSignal;
// The counts, failArmed and failWith arrays are indexed by VelmDtcCall, and kDtcCallCount is their
// size.
int counts[kDtcCallCount] = {};
bool failArmed[kDtcCallCount] = {};
HRESULT failWith[kDtcCallCount] = {};
std::string lastOpenString;
std::string lastModuleName;
std::map<std::string, std::string> modules;  // module name -> library file
// Each XARMCreate that gets past its armed failure takes the next cookie, starting at 1.
// VelmDtcReset leaves this counter alone, so cookies keep rising across resets.
uint32_t nextCookie = 1;

struct Enlistment;

// Each VelmDtcCreateTransaction makes one of these, keyed in `transactions` by its own heap
// address. That address is the opaque handle passed to every other call.
struct Transaction {
    XID xid{};
    ITransactionResourceAsync* resource = nullptr;  // with the coordinator's reference
    Enlistment* enlistment = nullptr;               // owned
    // These hold the latest Done of each kind. EnlistWithRM clears `done`, so waits after a new
    // enlistment do not see an earlier outcome.
    bool done[kDtcCallCount] = {};
    HRESULT doneResult[kDtcCallCount] = {};
    ~Transaction();
};

// The map owns each Transaction. Destroying one deletes its enlistment but releases no resource,
// so VelmDtcReset releases those itself.
std::map<void*, std::unique_ptr<Transaction>> transactions;

// Counts `call` and hands out a pending one-shot failure (0 when none). Under `lock`.
HRESULT Count(VelmDtcCall call) {
    ++counts[call];
    if (!failArmed[call]) return Hr::kOk;
    failArmed[call] = false;
    return failWith[call];
}

// Returns null for a handle that is not in the table, which includes every handle after a reset.
// The caller holds `lock`.
Transaction* Find(void* transaction) {
    auto it = transactions.find(transaction);
    return it == transactions.end() ? nullptr : it->second.get();
}

// EnlistWithRM hands this object to the driver, and its reference counting does nothing. Each Done
// looks its transaction up by handle, so a Done after a reset is only counted.
struct Enlistment final : ITransactionEnlistmentAsync {
    void* transaction;
    explicit Enlistment(void* t) : transaction(t) {}

    HRESULT QueryInterface(const DtcGuid&, void** out) override {
        if (out) *out = nullptr;
        return Hr::kNoInterface;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }  // lives as long as its transaction
    // An armed failure goes back to the caller, but the outcome is still recorded and still
    // signalled.
    HRESULT Done(VelmDtcCall call, HRESULT result) {
        ITransactionResourceAsync* resource = nullptr;
        HRESULT rc;
        {
            std::lock_guard<std::mutex> guard(lock);
            rc = Count(call);
            Transaction* t = Find(transaction);
            if (t) {
                t->done[call] = true;
                t->doneResult[call] = result;
                // The coordinator drops its reference once the outcome is in.
                if (call != kDtcPrepareRequestDone) std::swap(resource, t->resource);
            }
            // Signalled under the lock: a waiter that sees the call done has seen the signal
            // too, and may end the process (and the signal with it) while this thread goes on.
            doneSignal.notify_all();
        }
        // The resource is released after the lock is dropped, so a Release that calls back into
        // these functions does not block on the mutex this thread holds.
        if (resource) resource->Release();
        return rc;
    }
    HRESULT PrepareRequestDone(HRESULT result, void*, void*) override {
        return Done(kDtcPrepareRequestDone, result);
    }
    HRESULT CommitRequestDone(HRESULT result) override {
        return Done(kDtcCommitRequestDone, result);
    }
    HRESULT AbortRequestDone(HRESULT result) override { return Done(kDtcAbortRequestDone, result); }
};

Transaction::~Transaction() { delete enlistment; }

// DtcGetTransactionManager returns this single static helper. Its reference counting does nothing.
struct Helper final : IDtcToXaHelperSinglePipe {
    HRESULT QueryInterface(const DtcGuid& iid, void** out) override {
        if (!out) return Hr::kFail;
        *out = nullptr;
        // Only IUnknown and the helper's own IID are accepted. `out` was cleared first, so a
        // refusal leaves it null.
        if (!SameGuid(iid, kIidUnknown) && !SameGuid(iid, kIidDtcToXaHelperSinglePipe))
            return Hr::kNoInterface;
        *out = this;
        return Hr::kOk;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }  // one per process, never freed

    HRESULT XARMCreate(const char* openString, const char* moduleName, uint32_t* cookie) override {
        std::lock_guard<std::mutex> guard(lock);
        // An armed failure returns before anything is recorded, so the last strings and the next
        // cookie stay as they were.
        if (HRESULT rc = Count(kDtcXARMCreate)) return rc;
        lastOpenString = openString ? openString : "";
        lastModuleName = moduleName ? moduleName : "";
        // A null `cookie` uses up no number. Example: two calls with cookies get 1, then 2.
        if (cookie) *cookie = nextCookie++;
        return Hr::kOk;
    }
    HRESULT ConvertTridToXID(void* transaction, uint32_t, XID* xid) override {
        std::lock_guard<std::mutex> guard(lock);
        if (HRESULT rc = Count(kDtcConvertTridToXID)) return rc;
        Transaction* t = Find(transaction);
        if (!t || !xid) return Hr::kFail;
        *xid = t->xid;
        return Hr::kOk;
    }
    HRESULT EnlistWithRM(uint32_t, void* transaction, ITransactionResourceAsync* resource,
                         ITransactionEnlistmentAsync** enlistment) override {
        ITransactionResourceAsync* previous = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (HRESULT rc = Count(kDtcEnlistWithRM)) return rc;
            Transaction* t = Find(transaction);
            // This fails only after the call has been counted, so a bad argument still shows in
            // VelmDtcCallCount.
            if (!t || !resource || !enlistment) return Hr::kFail;
            resource->AddRef();
            previous = t->resource;
            t->resource = resource;
            // Enlisting again replaces the earlier resource, and its reference is released after
            // the lock. The same enlistment object is returned every time.
            for (bool& d : t->done) d = false;
            *enlistment = t->enlistment;
        }
        if (previous) previous->Release();
        return Hr::kOk;
    }
    void ReleaseRMCookie(uint32_t, int32_t fNormal) override {
        std::lock_guard<std::mutex> guard(lock);
        // An armed failure for this slot is used up without effect, since the call returns
        // nothing.
        Count(fNormal ? kDtcReleaseRMCookie : kDtcReleaseRMCookieAbnormal);
    }
};

Helper helper;

}  // namespace

extern "C" HRESULT DtcGetTransactionManager(const char*, const char*, const DtcGuid* iid, uint32_t,
                                            uint16_t, void*, void** out) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // The armed failure and the count come before the argument checks.
        if (HRESULT rc = Count(kDtcGetTransactionManager)) return rc;
    }
    if (!iid || !out) return Hr::kFail;
    return helper.QueryInterface(*iid, out);
}

extern "C" HRESULT SetErrorInfo(uint32_t, void*) {
    std::lock_guard<std::mutex> guard(lock);
    return Count(kDtcSetErrorInfo);
}

extern "C" void VelmDtcReset() {
    // The table is swapped out under the lock. Resources are released and transactions destroyed
    // after it is unlocked, because their Release may call back in.
    std::map<void*, std::unique_ptr<Transaction>> gone;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int& c : counts) c = 0;
        for (bool& f : failArmed) f = false;
        lastOpenString.clear();
        lastModuleName.clear();
        gone.swap(transactions);
    }
    for (auto& [key, t] : gone) {
        if (t->resource) t->resource->Release();
    }
}

// With a length outside 0..64, the stated lengths are kept but the data stays zeroed. Example:
// gtrid length 3 and bqual length 2 fill data[0..2], then data[3..4].
extern "C" void* VelmDtcCreateTransaction(int32_t formatID, const char* gtrid, int32_t gtridLength,
                                          const char* bqual, int32_t bqualLength) {
    auto t = std::make_unique<Transaction>();
    t->xid.formatID = formatID;
    t->xid.gtrid_length = gtridLength;
    t->xid.bqual_length = bqualLength;
    const bool fits =
        gtridLength >= 0 && gtridLength <= 64 && bqualLength >= 0 && bqualLength <= 64;
    if (fits) {
        if (gtridLength > 0) std::memcpy(t->xid.data, gtrid, static_cast<size_t>(gtridLength));
        if (bqualLength > 0)
            std::memcpy(t->xid.data + gtridLength, bqual, static_cast<size_t>(bqualLength));
    }
    // The key stays valid after the move, because the map holds the same heap object. The lock is
    // taken only for the insert.
    void* key = t.get();
    t->enlistment = new Enlistment(key);
    std::lock_guard<std::mutex> guard(lock);
    transactions[key] = std::move(t);
    return key;
}

// Arming twice before the call keeps the later result, and the call still fails only once.
extern "C" void VelmDtcFailNext(VelmDtcCall call, HRESULT result) {
    std::lock_guard<std::mutex> guard(lock);
    failArmed[call] = true;
    failWith[call] = result;
}

extern "C" int VelmDtcCallCount(VelmDtcCall call) {
    std::lock_guard<std::mutex> guard(lock);
    return counts[call];
}

extern "C" const char* VelmDtcLastOpenString() { return lastOpenString.c_str(); }
extern "C" const char* VelmDtcLastModuleName() { return lastModuleName.c_str(); }

extern "C" HRESULT VelmDtcDrive(void* transaction, char what) {
    ITransactionResourceAsync* resource = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        Transaction* t = Find(transaction);
        if (!t || !t->resource) return Hr::kFail;
        resource = t->resource;
        // This reference keeps the resource alive while its callback runs, even if a Done or a
        // reset drops the coordinator's reference meanwhile.
        resource->AddRef();
    }
    // An unknown `what` runs no callback and returns kFail.
    HRESULT rc = Hr::kFail;
    // The coordinator calls from a thread of its own, never the application's.
    std::thread coordinator([&] {
        switch (what) {
        case 'P':
            rc = resource->PrepareRequest(0, 0, 0, 0);
            break;
        case 'C':
            rc = resource->CommitRequest(0, nullptr);
            break;
        case 'A':
            rc = resource->AbortRequest(nullptr, 0, nullptr);
            break;
        case 'D':
            rc = resource->TMDown();
            break;
        default:
            break;
        }
    });
    // The lambda captures `rc` and `resource` by reference, so the thread is joined before either
    // is used or released.
    coordinator.join();
    resource->Release();
    return rc;
}

extern "C" bool VelmDtcWaitDone(void* transaction, VelmDtcCall call, int ms, HRESULT* result) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before the wait, so a Done that came earlier is seen at once. The
    // result is false on timeout or for an unknown handle.
    bool seen = doneSignal.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        Transaction* t = Find(transaction);
        return t && t->done[call];
    });
    // Find cannot return null here, because the predicate just held under the same lock.
    if (seen && result) *result = Find(transaction)->doneResult[call];
    return seen;
}

extern "C" ITransactionResourceAsync* VelmDtcResource(void* transaction) {
    std::lock_guard<std::mutex> guard(lock);
    Transaction* t = Find(transaction);
    return t ? t->resource : nullptr;
}

extern "C" void VelmDtcMapModule(const char* moduleName, const char* path) {
    std::lock_guard<std::mutex> guard(lock);
    // A null name is mapped as the empty string. A later mapping for the same name replaces the
    // earlier one.
    modules[moduleName ? moduleName : ""] = path ? path : "";
}

namespace {

constexpr int32_t kStartRescan = 0x01000000;  // TMSTARTRSCAN
constexpr int32_t kEndRescan = 0x00800000;    // TMENDRSCAN
constexpr int kRecoveryFailed = 255;

// The recovery process's work: the number of branches finished, or kRecoveryFailed.
int RecoverIn(const std::string& library, std::string openString, bool commit) {
    // This runs only in the forked child, so the library is loaded into a process of its own.
    void* driver = dlopen(library.c_str(), RTLD_NOW);
    if (!driver) return kRecoveryFailed;
    auto get = reinterpret_cast<GetXaSwitchFn>(dlsym(driver, "GetXaSwitch"));
    xa_switch_t* sw = nullptr;
    if (!get || get(0, &sw) != 0 || !sw) return kRecoveryFailed;
    constexpr int32_t kRmid = 1;
    if (sw->xa_open_entry(openString.data(), kRmid, 0) != 0) return kRecoveryFailed;
    // A single scan with both the start and end flags recovers at most 16 XIDs.
    XID found[16] = {};
    int32_t n = sw->xa_recover_entry(found, 16, kRmid, kStartRescan | kEndRescan);
    if (n < 0) return kRecoveryFailed;
    for (int32_t i = 0; i < n; ++i) {
        int32_t rc = commit ? sw->xa_commit_entry(&found[i], kRmid, 0)
                            : sw->xa_rollback_entry(&found[i], kRmid, 0);
        // The first failing branch ends recovery. Branches already finished stay finished, but the
        // result reports failure.
        if (rc != 0) return kRecoveryFailed;
    }
    // The result of close is not checked, so a failed close still returns the count.
    sw->xa_close_entry(openString.data(), kRmid, 0);
    return n;
}

}  // namespace

extern "C" int VelmDtcRecover(bool commit, int ms) {
    std::string library, openString;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = modules.find(lastModuleName);
        // This gives -1 when the last XARMCreate's module has no mapping.
        if (it == modules.end()) return -1;
        library = it->second;
        openString = lastOpenString;
    }
    pid_t child = fork();
    if (child < 0) return -1;
    // The child leaves through _exit with the branch count as its exit status, so it runs none of
    // the parent's exit handlers.
    if (child == 0) _exit(RecoverIn(library, openString, commit));
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The loop polls every 5 ms instead of blocking, so `ms` bounds the wait. On timeout the child
    // is killed and reaped.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Death by signal and the exit status kRecoveryFailed both give -1. Any other exit status is
    // the number of branches finished.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kRecoveryFailed) return -1;
    return WEXITSTATUS(status);
}
