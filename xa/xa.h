// The XA switch as a transaction manager sees it on this platform: the standard's structures
// with 32-bit fields (the standard's `long` would be 64-bit here, the host's 32), and the entry
// the library exports. A transaction manager includes this header, loads the driver library,
// and asks it for the switch.
#pragma once

#include <cstdint>

extern "C" {

constexpr int kXaMaxName = 32;
constexpr int kXidDataSize = 128;

// A transaction branch identifier: the global transaction id and the branch qualifier, in
// that order, in `data`; each length is 0 to 64.
struct XID {
    int32_t formatID;  // -1: the null XID
    int32_t gtrid_length;
    int32_t bqual_length;
    char data[kXidDataSize];
};

struct xa_switch_t {
    char name[kXaMaxName];  // the resource manager's name, zero-padded
    int32_t flags;
    int32_t version;
    int32_t (*xa_open_entry)(char* xa_info, int32_t rmid, int32_t flags);
    int32_t (*xa_close_entry)(char* xa_info, int32_t rmid, int32_t flags);
    int32_t (*xa_start_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_end_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_rollback_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_prepare_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_commit_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_recover_entry)(XID* xids, int32_t count, int32_t rmid, int32_t flags);
    int32_t (*xa_forget_entry)(XID* xid, int32_t rmid, int32_t flags);
    int32_t (*xa_complete_entry)(int32_t* handle, int32_t* result, int32_t rmid, int32_t flags);
};

// Stores the driver's switch through `xaSwitch` and puts the whole process into XA mode: every
// connection from then on goes to the host's XA server process. 0, or -5 (XAER_INVAL) for a
// null `xaSwitch`.
using GetXaSwitchFn = int32_t (*)(int32_t switchFlags, xa_switch_t** xaSwitch);
}
