// The transaction coordinator as the driver sees it: the interfaces it calls, with their slot
// order fixed (the three IUnknown slots first), the two C entry points, and the test controls
// of the stand-in that plays the coordinator in tests.
#pragma once

#include "xa/xa.h"

#include <cstdint>

using HRESULT = int32_t;

namespace Hr {
constexpr HRESULT kOk = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
}  // namespace Hr

struct DtcGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
};

inline bool SameGuid(const DtcGuid& a, const DtcGuid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

constexpr DtcGuid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr DtcGuid kIidTransactionResourceAsync = {
    0x69E971F0, 0x23CE, 0x11CF, {0xAD, 0x60, 0x00, 0xAA, 0x00, 0xA7, 0x4C, 0xCD}};
constexpr DtcGuid kIidDtcToXaHelperSinglePipe = {
    0x47ED4971, 0x53B3, 0x11D1, {0xBB, 0xB9, 0x00, 0xC0, 0x4F, 0xD6, 0x58, 0xF6}};

// Slot order is the contract; no virtual destructor (objects go through Release).
class IDtcUnknown {
public:
    virtual HRESULT QueryInterface(const DtcGuid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

class ITransactionEnlistmentAsync : public IDtcUnknown {
public:
    virtual HRESULT PrepareRequestDone(HRESULT result, void* moniker, void* reason) = 0;
    virtual HRESULT CommitRequestDone(HRESULT result) = 0;
    virtual HRESULT AbortRequestDone(HRESULT result) = 0;
};

class ITransactionResourceAsync : public IDtcUnknown {
public:
    virtual HRESULT PrepareRequest(int32_t fRetaining, uint32_t grfRM, int32_t fWantMoniker,
                                   int32_t fSinglePhase) = 0;
    virtual HRESULT CommitRequest(uint32_t grfRM, void* pNewUOW) = 0;
    virtual HRESULT AbortRequest(void* pboidReason, int32_t fRetaining, void* pNewUOW) = 0;
    virtual HRESULT TMDown() = 0;
};

class IDtcToXaHelperSinglePipe : public IDtcUnknown {
public:
    virtual HRESULT XARMCreate(const char* openString, const char* moduleName,
                               uint32_t* cookie) = 0;
    virtual HRESULT ConvertTridToXID(void* transaction, uint32_t cookie, XID* xid) = 0;
    virtual HRESULT EnlistWithRM(uint32_t cookie, void* transaction,
                                 ITransactionResourceAsync* resource,
                                 ITransactionEnlistmentAsync** enlistment) = 0;
    virtual void ReleaseRMCookie(uint32_t cookie, int32_t fNormal) = 0;
};

// The library is built with hidden symbols: its C entry points are marked.
#define VELM_DTC_API __attribute__((visibility("default")))

extern "C" {
using DtcGetTransactionManagerFn = HRESULT (*)(const char* host, const char* name,
                                               const DtcGuid* iid, uint32_t reserved1,
                                               uint16_t reserved2, void* reserved3, void** out);
using SetErrorInfoFn = HRESULT (*)(uint32_t reserved, void* errorInfo);

VELM_DTC_API HRESULT DtcGetTransactionManager(const char* host, const char* name,
                                              const DtcGuid* iid, uint32_t reserved1,
                                              uint16_t reserved2, void* reserved3, void** out);
VELM_DTC_API HRESULT SetErrorInfo(uint32_t reserved, void* errorInfo);

// ---- Test controls ----------------------------------------------------------------------
// Calls of the stand-in, by name, for counting and one-shot failures.
enum VelmDtcCall {
    kDtcGetTransactionManager,
    kDtcSetErrorInfo,
    kDtcXARMCreate,
    kDtcConvertTridToXID,
    kDtcEnlistWithRM,
    kDtcReleaseRMCookie,          // with fNormal TRUE
    kDtcReleaseRMCookieAbnormal,  // with fNormal FALSE
    kDtcPrepareRequestDone,
    kDtcCommitRequestDone,
    kDtcAbortRequestDone,
    kDtcCallCount
};
// Forgets every transaction, count and pending failure (the registrations' cookies go on).
VELM_DTC_API void VelmDtcReset();
// A new transaction whose XID is `formatID`, gtrid, bqual (lengths up to 64 each).
VELM_DTC_API void* VelmDtcCreateTransaction(int32_t formatID, const char* gtrid,
                                            int32_t gtridLength, const char* bqual,
                                            int32_t bqualLength);
// The next call `call` fails with `result` (once).
VELM_DTC_API void VelmDtcFailNext(VelmDtcCall call, HRESULT result);
VELM_DTC_API int VelmDtcCallCount(VelmDtcCall call);
// The open string and module name of the last XARMCreate (empty before any).
VELM_DTC_API const char* VelmDtcLastOpenString();
VELM_DTC_API const char* VelmDtcLastModuleName();
// Drives the resource enlisted in `transaction` from a coordinator thread: 'P'repare,
// 'C'ommit, 'A'bort or 'D' (TMDown). The callback's own result; E_FAIL when none is enlisted.
VELM_DTC_API HRESULT VelmDtcDrive(void* transaction, char what);
// Waits up to `ms` for the Done call `call` on `transaction`: true and its result.
VELM_DTC_API bool VelmDtcWaitDone(void* transaction, VelmDtcCall call, int ms, HRESULT* result);
// The resource enlisted in `transaction` (null when none), without a reference.
VELM_DTC_API ITransactionResourceAsync* VelmDtcResource(void* transaction);
// The library file the coordinator loads for a module name given to XARMCreate.
VELM_DTC_API void VelmDtcMapModule(const char* moduleName, const char* path);
// The coordinator's recovery after a failure, in a process of its own: loads the library of
// the last XARMCreate's module, opens its XA switch with the last open string, and commits
// (`commit` true) or rolls back every prepared branch it recovers. The number of branches
// finished, or -1 when any step failed or the process took longer than `ms`.
VELM_DTC_API int VelmDtcRecover(bool commit, int ms);
}
