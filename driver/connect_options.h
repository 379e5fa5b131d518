// Connection options: SQLSetConnectOption and SQLGetConnectOption, the queue of options set
// before the session exists, and the packet-size exchange with the host.
#pragma once

#include "driver/handles.h"

#include <cstdint>

// One option set before connecting, replayed in call order once the session exists. For
// SQL_CURRENT_QUALIFIER the value is the address of the node's own copy of the text: the
// application's buffer may be gone or overwritten by the time the connect replays it.
struct StackedOption {
    uint16_t fOption = 0;
    uint64_t vParam = 0;
    StackedOption* lpNext = nullptr;
};

// The bodies of the two exports; they run under the connection's lock.
SQLRETURN SetConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam);
SQLRETURN GetConnectOption(DbcRecord* dbc, uint16_t fOption, void* pvParam);

// Queues an option on a connection without a session.
SQLRETURN StackConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam);
// Applies an option to an open connection. Runs inside its caller's hold of the connection's
// lock and neither clears diagnostics nor records LastAPI.
SQLRETURN DoConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam);

// The connect's last step: each queued option through DoConnectOption in call order; a
// failure stores IM006 on the connection and the replay goes on. Every node is freed and the
// queue left empty. 1 when any option failed, else 0.
int16_t ApplyStackedOptions(DbcRecord* dbc);
// Frees a queue that was never replayed (the connection is being freed).
void FreeStackedOptions(DbcRecord* dbc);

// Asks the host for its packet size through a temporary access plan, offering PacketSize
// when it is 0 or more. 0 unchanged; 1901 the host's size differs and was taken over; -1 a
// request could not be sent (08S01 stored); else the failing receive result (its diagnostics
// stored on the connection).
int16_t QueryServerPacketSize(DbcRecord* dbc);
