// The transaction coordinator stand-in: one single-pipe XA helper per process, transactions
// made by tests with a fixed XID, an enlistment object per transaction that records the Done
// calls, and controls to drive the enlisted resource's callbacks from a coordinator thread.
#include "platform/dtc/coordinator.h"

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

std::mutex lock;
std::condition_variable doneSignal;
int counts[kDtcCallCount] = {};
bool failArmed[kDtcCallCount] = {};
HRESULT failWith[kDtcCallCount] = {};
std::string lastOpenString;
std::string lastModuleName;
uint32_t nextCookie = 1;

struct Enlistment;

struct Transaction {
    XID xid{};
    ITransactionResourceAsync* resource = nullptr;  // with the coordinator's reference
    Enlistment* enlistment = nullptr;
    bool done[kDtcCallCount] = {};
    HRESULT doneResult[kDtcCallCount] = {};
};

std::map<void*, std::unique_ptr<Transaction>> transactions;

// Counts `call` and hands out a pending one-shot failure (0 when none). Under `lock`.
HRESULT Count(VelmDtcCall call) {
    ++counts[call];
    if (!failArmed[call]) return Hr::kOk;
    failArmed[call] = false;
    return failWith[call];
}

Transaction* Find(void* transaction) {
    auto it = transactions.find(transaction);
    return it == transactions.end() ? nullptr : it->second.get();
}

struct Enlistment final : ITransactionEnlistmentAsync {
    void* transaction;
    explicit Enlistment(void* t) : transaction(t) {}

    HRESULT QueryInterface(const DtcGuid&, void** out) override {
        if (out) *out = nullptr;
        return Hr::kNoInterface;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }  // lives as long as its transaction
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
        }
        doneSignal.notify_all();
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

struct Helper final : IDtcToXaHelperSinglePipe {
    HRESULT QueryInterface(const DtcGuid& iid, void** out) override {
        if (!out) return Hr::kFail;
        *out = nullptr;
        if (!SameGuid(iid, kIidUnknown) && !SameGuid(iid, kIidDtcToXaHelperSinglePipe))
            return Hr::kNoInterface;
        *out = this;
        return Hr::kOk;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }  // one per process, never freed

    HRESULT XARMCreate(const char* openString, const char* moduleName, uint32_t* cookie) override {
        std::lock_guard<std::mutex> guard(lock);
        if (HRESULT rc = Count(kDtcXARMCreate)) return rc;
        lastOpenString = openString ? openString : "";
        lastModuleName = moduleName ? moduleName : "";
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
            if (!t || !resource || !enlistment) return Hr::kFail;
            resource->AddRef();
            previous = t->resource;
            t->resource = resource;
            for (bool& d : t->done) d = false;
            *enlistment = t->enlistment;
        }
        if (previous) previous->Release();
        return Hr::kOk;
    }
    void ReleaseRMCookie(uint32_t, int32_t fNormal) override {
        std::lock_guard<std::mutex> guard(lock);
        Count(fNormal ? kDtcReleaseRMCookie : kDtcReleaseRMCookieAbnormal);
    }
};

Helper helper;

}  // namespace

extern "C" HRESULT DtcGetTransactionManager(const char*, const char*, const DtcGuid* iid, uint32_t,
                                            uint16_t, void*, void** out) {
    {
        std::lock_guard<std::mutex> guard(lock);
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
        delete t->enlistment;
    }
}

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
    void* key = t.get();
    t->enlistment = new Enlistment(key);
    std::lock_guard<std::mutex> guard(lock);
    transactions[key] = std::move(t);
    return key;
}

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
        resource->AddRef();
    }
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
    coordinator.join();
    resource->Release();
    return rc;
}

extern "C" bool VelmDtcWaitDone(void* transaction, VelmDtcCall call, int ms, HRESULT* result) {
    std::unique_lock<std::mutex> guard(lock);
    bool seen = doneSignal.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        Transaction* t = Find(transaction);
        return t && t->done[call];
    });
    if (seen && result) *result = Find(transaction)->doneResult[call];
    return seen;
}

extern "C" ITransactionResourceAsync* VelmDtcResource(void* transaction) {
    std::lock_guard<std::mutex> guard(lock);
    Transaction* t = Find(transaction);
    return t ? t->resource : nullptr;
}
