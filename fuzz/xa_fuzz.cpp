// The XA switch as a transaction manager drives it, with the host's XA replies taken from the
// input: xa_open (the connect to the XA server process and the open verb), a branch started,
// ended, prepared, committed and rolled back, a recovery scan read in two parts (the host's
// list of prepared branches parsed and handed out), and xa_close.
//
// Input: a byte choosing the host level of the canned login (24 to 27: the XA server needs
// 24), then the reply records (scripted_netlib.h) from the open verb on.
#include "fuzz/fuzz_session.h"
#include "fuzz/scripted_netlib.h"
#include "xa/xa.h"

#include <cstring>
#include <string>

extern "C" int32_t GetXaSwitch(int32_t switchFlags, xa_switch_t** xaSwitch);

namespace {

constexpr int32_t kRmid = 1;
constexpr int32_t kStartRescan = 0x01000000;  // TMSTARTRSCAN
constexpr int32_t kEndRescan = 0x00800000;    // TMENDRSCAN
constexpr int32_t kOnePhase = 0x40000000;     // TMONEPHASE
constexpr int32_t kRecoverChunk = 2;

xa_switch_t* Switch() {
    static xa_switch_t* xaSwitch = [] {
        xa_switch_t* s = nullptr;
        GetXaSwitch(0, &s);
        return s;
    }();
    return xaSwitch;
}

XID Branch() {
    XID xid;
    std::memset(&xid, 0, sizeof xid);
    xid.formatID = 0x4655;
    xid.gtrid_length = 4;
    xid.bqual_length = 2;
    std::memcpy(xid.data, "\x01\x02\xFE\xFF\x10\x20", 6);
    return xid;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsession::PrepareProcess();
    Switch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsession::Choices choices(data, size);
    int16_t level = static_cast<int16_t>(24 + choices.Next() % 4);
    scripted::Begin(choices.Rest(), choices.RestSize());
    scripted::Queue(0, "L" + std::to_string(level));  // the login to the XA server
    scripted::Queue(0, "");                           // host logging

    xa_switch_t* xa = Switch();
    std::string info = std::string(fuzzsession::kConnectString);
    if (xa->xa_open_entry(info.data(), kRmid, 0) == 0) {
        XID xid = Branch();
        xa->xa_start_entry(&xid, kRmid, 0);
        xa->xa_end_entry(&xid, kRmid, 0);
        xa->xa_prepare_entry(&xid, kRmid, 0);
        xa->xa_commit_entry(&xid, kRmid, 0);
        xa->xa_start_entry(&xid, kRmid, 0);
        xa->xa_end_entry(&xid, kRmid, 0);
        xa->xa_commit_entry(&xid, kRmid, kOnePhase);
        xa->xa_rollback_entry(&xid, kRmid, 0);
        XID found[kRecoverChunk];
        // The list in parts, as a transaction manager reads it, each branch found rolled back.
        int32_t n = xa->xa_recover_entry(found, kRecoverChunk, kRmid, kStartRescan);
        for (int round = 0; n > 0 && n <= kRecoverChunk && round < 4; ++round) {
            for (int32_t i = 0; i < n; ++i) xa->xa_rollback_entry(&found[i], kRmid, 0);
            n = xa->xa_recover_entry(found, kRecoverChunk, kRmid, 0);
        }
        xa->xa_recover_entry(found, kRecoverChunk, kRmid, kEndRescan);
        xa->xa_close_entry(info.data(), kRmid, 0);
    }
    scripted::End();
    return 0;
}
