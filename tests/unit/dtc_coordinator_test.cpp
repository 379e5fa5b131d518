// The coordinator stand-in alone: the XID a transaction converts to, one-shot failures and
// call counts, a resource driven from a thread of the coordinator's, and the Done calls.
#include "platform/dtc/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A resource that answers each callback at once, from the thread that called it.
struct FakeResource final : ITransactionResourceAsync {
    // Filled in by EnlistWithRM; the callbacks report back through it.
    ITransactionEnlistmentAsync* enlistment = nullptr;
    std::thread::id caller;
    // Starts at 1 for the test's own reference; AddRef and Release only count and never delete.
    std::atomic<int> refs{1};
    HRESULT QueryInterface(const DtcGuid&, void** out) override {
        *out = nullptr;
        return Hr::kNoInterface;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    uint32_t Release() override { return static_cast<uint32_t>(--refs); }
    HRESULT PrepareRequest(int32_t, uint32_t, int32_t, int32_t) override {
        // Recorded so that the test can compare it with its own thread.
        caller = std::this_thread::get_id();
        // Reports kUnexpected through the enlistment, which is the value WaitDone later returns.
        return enlistment->PrepareRequestDone(Hr::kUnexpected, nullptr, nullptr);
    }
    HRESULT CommitRequest(uint32_t, void*) override { return enlistment->CommitRequestDone(0); }
    // Completes without calling the matching Done, so a wait for it times out.
    HRESULT AbortRequest(void*, int32_t, void*) override { return Hr::kOk; }  // no Done
    // This kFail is what Drive with 'D' returns.
    HRESULT TMDown() override { return Hr::kFail; }
};

// Fetches the helper on each call; every fetch must succeed.
IDtcToXaHelperSinglePipe* Helper() {
    void* out = nullptr;
    EXPECT_EQ(DtcGetTransactionManager(nullptr, nullptr, &kIidDtcToXaHelperSinglePipe, 0, 0,
                                       nullptr, &out),
              Hr::kOk);
    return static_cast<IDtcToXaHelperSinglePipe*>(out);
}

TEST(DtcCoordinatorTest, OnlyTheSinglePipeHelperIsHandedOut) {
    // Starts non-null so that the test sees the refusal clear it.
    void* out = &out;
    EXPECT_EQ(DtcGetTransactionManager(nullptr, nullptr, &kIidTransactionResourceAsync, 0, 0,
                                       nullptr, &out),
              Hr::kNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(Helper(), nullptr);
}

TEST(DtcCoordinatorTest, ATransactionConvertsToItsXidUpToTheLongestLengths) {
    VelmDtcReset();
    const std::string gtrid(64, 'g'), bqual(64, 'b');
    // Lengths of 64 each fill the 128 data bytes compared below.
    void* tx = VelmDtcCreateTransaction(9, gtrid.data(), 64, bqual.data(), 64);
    XID xid{};
    ASSERT_EQ(Helper()->ConvertTridToXID(tx, 1, &xid), Hr::kOk);
    EXPECT_EQ(xid.formatID, 9);
    EXPECT_EQ(xid.gtrid_length, 64);
    EXPECT_EQ(xid.bqual_length, 64);
    EXPECT_EQ(std::string(xid.data, 128), gtrid + bqual);
    // The XID's own address is not a transaction, so conversion fails.
    EXPECT_EQ(Helper()->ConvertTridToXID(&xid, 1, &xid), Hr::kFail) << "not a transaction";
}

TEST(DtcCoordinatorTest, AFailureIsInjectedOnceAndEveryCallIsCounted) {
    VelmDtcReset();
    uint32_t first = 0, second = 0;
    // Only the next XARMCreate fails; the one after it succeeds.
    VelmDtcFailNext(kDtcXARMCreate, Hr::kUnexpected);
    EXPECT_EQ(Helper()->XARMCreate("DSN=x", "QVLSQL32.DLL", &first), Hr::kUnexpected);
    EXPECT_EQ(Helper()->XARMCreate("DSN=x", "QVLSQL32.DLL", &first), Hr::kOk);
    EXPECT_EQ(Helper()->XARMCreate("", "QVLSQL32.DLL", &second), Hr::kOk);
    EXPECT_NE(first, second);
    // The failed call is counted too: three calls give a count of 3.
    EXPECT_EQ(VelmDtcCallCount(kDtcXARMCreate), 3);
    // The last open string and module come from the most recent call, whose open string was empty.
    EXPECT_EQ(std::string(VelmDtcLastOpenString()), "");
    EXPECT_EQ(std::string(VelmDtcLastModuleName()), "QVLSQL32.DLL");
    // One release of each kind, so each counter reads 1.
    Helper()->ReleaseRMCookie(first, 1);
    Helper()->ReleaseRMCookie(second, 0);
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 1);
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), 1);
}

TEST(DtcCoordinatorTest, TheEnlistedResourceIsDrivenFromAThreadOfItsOwnAndItsDoneCallsAreSeen) {
    VelmDtcReset();
    void* tx = VelmDtcCreateTransaction(1, "a", 1, "b", 1);
    FakeResource resource;
    // Nothing is enlisted yet, so there is no resource to drive.
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kFail) << "nothing enlisted";
    ASSERT_EQ(Helper()->EnlistWithRM(1, tx, &resource, &resource.enlistment), Hr::kOk);
    // Enlisting takes one reference on top of the test's own.
    EXPECT_EQ(resource.refs, 2) << "the coordinator's reference";
    EXPECT_EQ(VelmDtcResource(tx), &resource);

    HRESULT result = 0;
    // A short wait before any drive must time out.
    EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcPrepareRequestDone, 20, &result));
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    // PrepareRequest did not run on the test's thread.
    EXPECT_NE(resource.caller, std::this_thread::get_id());
    ASSERT_TRUE(VelmDtcWaitDone(tx, kDtcPrepareRequestDone, 1000, &result));
    EXPECT_EQ(result, Hr::kUnexpected);
    EXPECT_EQ(VelmDtcDrive(tx, 'D'), Hr::kFail) << "the callback's own result";
    // Abort is driven, but the fake never reports Done, so the wait below times out.
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcAbortRequestDone, 20, &result));
    EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
    ASSERT_TRUE(VelmDtcWaitDone(tx, kDtcCommitRequestDone, 1000, &result));
    EXPECT_EQ(result, 0);
    // Once commit completes, the coordinator drops its reference and forgets the resource.
    EXPECT_EQ(resource.refs, 1) << "the outcome ends the coordinator's reference";
    EXPECT_EQ(VelmDtcResource(tx), nullptr);
    EXPECT_EQ(VelmDtcCallCount(kDtcCommitRequestDone), 1);
    // Reset again so that later tests start with no transactions or counts.
    VelmDtcReset();
}

TEST(DtcCoordinatorTest, RecoveryNeedsALoadableLibraryForTheRegisteredModule) {
    VelmDtcReset();
    uint32_t cookie = 0;
    ASSERT_EQ(Helper()->XARMCreate("DSN=x", "NOSUCH.DLL", &cookie), Hr::kOk);
    // The module registered by XARMCreate maps to no library.
    EXPECT_EQ(VelmDtcRecover(true, 5000), -1) << "no library for the module";
    // Mapping it to a path that does not exist still fails recovery.
    VelmDtcMapModule("NOSUCH.DLL", "/nonexistent/libnosuch.so");
    EXPECT_EQ(VelmDtcRecover(true, 5000), -1) << "a library that does not load";
}

}  // namespace
