// The network library's interface: sessions to server processes on named host systems, and
// messages described by a message control block. Every call returns a 16-bit status, 0 for
// success. The driver, setup and downloader libraries call it; libwinwkz64.so implements it.
#pragma once

#include <cstddef>
#include <cstdint>

#define WKZ_EXPORT extern "C" __attribute__((visibility("default")))

// The message control block of a request or a reply.
struct MCB {
    uint16_t Function;    // request: the function code 0x80xx; a receive leaves it alone
    uint8_t MsgFlag;      // request: 1; a receive leaves it alone
    uint8_t QualLength;   // request: 0; after a receive: qualifier bytes placed
    uint32_t DataLength;  // request: body length; after a receive: data bytes placed
    unsigned char* QualBuffer;
    unsigned char* DataBuffer;
    uint8_t QualMax;  // receive: qualifier capacity
    uint8_t Reserved[3];
    uint32_t MaxDataLength;  // receive: data capacity; with 0x8006 the reply's total length
};
static_assert(sizeof(MCB) == 32, "the control block is 32 bytes");
static_assert(offsetof(MCB, Function) == 0 && offsetof(MCB, MsgFlag) == 2 &&
                  offsetof(MCB, QualLength) == 3 && offsetof(MCB, DataLength) == 4 &&
                  offsetof(MCB, QualBuffer) == 8 && offsetof(MCB, DataBuffer) == 16 &&
                  offsetof(MCB, QualMax) == 24 && offsetof(MCB, MaxDataLength) == 28,
              "control block layout");

// Statuses.
constexpr uint16_t WKZ_OK = 0;
constexpr uint16_t WKZ_MORE_DATA = 0x8006;     // the reply continues; MaxDataLength = total
constexpr uint16_t WKZ_NOTHING_YET = 0x108E;   // MqcReceiveMsg: no whole reply yet
constexpr uint16_t WKZ_WAIT_TIMEOUT = 0x1081;  // MqsWaitEvent: the time ran out
constexpr uint16_t WKZ_UNKNOWN_SYSTEM = 0x1001;
constexpr uint16_t WKZ_UNREACHABLE = 0x1002;
constexpr uint16_t WKZ_LOGON_REJECTED = 0x1003;
constexpr uint16_t WKZ_ACCOUNT_REJECTED = 0x1004;
constexpr uint16_t WKZ_UNKNOWN_SERVER = 0x1005;
constexpr uint16_t WKZ_INVALID_SESSION = 0x1006;
constexpr uint16_t WKZ_LINK_LOST = 0x1007;
constexpr uint16_t WKZ_PROTOCOL_ERROR = 0x1008;
constexpr uint16_t WKZ_NO_REQUEST = 0x1009;
constexpr uint16_t WKZ_FLAT_TOO_LARGE = 0x100A;
constexpr uint16_t WKZ_TABLE_FULL = 0x100B;
constexpr uint16_t WKZ_NO_MEMORY = 0x100C;

constexpr uint32_t WKZ_WAIT_FOREVER = 0xFFFFFFFF;

// Opens a session to `server` on host system `system` (a section of WINWKZ.INI). `user` is
// "uid" or "uid,password", `account` "account" or "account,password". On 0, *session is a
// number other than 0; on failure it is set to 0. A null text is sent as empty; a null
// `session` is refused (WKZ_INVALID_SESSION). The TCP connect may take 10 s and the
// CONNECT_ACK 30 s; a host that accepts but never answers gives WKZ_UNREACHABLE, one that
// hangs up first WKZ_LINK_LOST, a malformed ack WKZ_PROTOCOL_ERROR. Session numbers are handed
// out in turn, so a just-freed number is not reused at once. A session belongs to the process
// that opened it: in a child made by fork() its number is unknown.
WKZ_EXPORT uint16_t MqcConnect(uint16_t* session, const char* system, const char* user,
                               const char* account, const char* server);
// Ends a session; 0 also when its link was already broken.
WKZ_EXPORT uint16_t MqcDisconnect(uint16_t session);
// Sends the request the control block describes; the bytes are copied before it returns.
// A null QualBuffer or DataBuffer sends no qualifier or data. A frame over 64 MiB is refused
// with WKZ_PROTOCOL_ERROR before anything is sent, as is a null control block (the table has
// no status for a bad argument).
WKZ_EXPORT uint16_t MqcSendMsg(uint16_t session, MCB* mcb);
// Waits for the reply to the latest request (or the rest of a continued one). A reply that
// arrived before the link ended is still delivered; after that, the link's end is reported
// (WKZ_LINK_LOST, or WKZ_PROTOCOL_ERROR when the host sent a malformed frame). With neither a
// request outstanding nor a remainder pending: WKZ_NO_REQUEST at once.
WKZ_EXPORT uint16_t MqcRecWaitMsg(uint16_t session, MCB* mcb);
// The same without waiting: WKZ_NOTHING_YET while no whole reply is there.
WKZ_EXPORT uint16_t MqcReceiveMsg(uint16_t session, MCB* mcb);
// Waits up to `milliseconds` (WKZ_WAIT_FOREVER: no limit) for something MqcReceiveMsg can
// act on; WKZ_WAIT_TIMEOUT only when the time ran out. Progress counts from the last
// receive or wait on the session: bytes of the awaited reply (not of a late reply, which is
// dropped), a whole reply, a pending remainder, a broken link. With no request outstanding it
// returns 0 at once, since the receive then has its answer (WKZ_NO_REQUEST). `events` is
// not looked at (the callers pass 1).
WKZ_EXPORT uint16_t MqsWaitEvent(uint16_t session, uint16_t events, uint32_t milliseconds);
// The library's text for a status, NUL-terminated within `capacity`.
WKZ_EXPORT uint16_t MqcError(uint16_t status, char* text, uint16_t capacity);
// The host system names, sorted, NUL-separated and closed by an empty name; returns their
// count. Too small a buffer: 0, and *size becomes the size needed. No systems: 0, *size 0.
// Sorted by bytes after ASCII upper-casing (ties by the raw bytes); a name given twice in any
// case counts once. On success *size becomes the bytes written. A null buffer asks for the
// size alone. Names past what a u16 size can describe are left out.
WKZ_EXPORT uint16_t WkzGetSystemNames(char* buffer, uint16_t* size);
// The downloader's calls, with the control block's fields passed one by one. The flat
// receive writes the reply's function, flag and qualifier length; a reply larger than
// *dataCapacity gives WKZ_FLAT_TOO_LARGE with *received bytes placed and the rest dropped
// (no continuation). *dataCapacity is only read.
WKZ_EXPORT uint16_t MqcSendMsgFlat(uint16_t session, uint16_t function, uint8_t flag,
                                   uint8_t qualLength, uint32_t dataLength, const char* qual,
                                   const void* data);
WKZ_EXPORT uint16_t MqcRecWaitMsgFlat(uint16_t session, uint32_t* function, uint8_t* flag,
                                      uint8_t* qualLength, uint32_t* received,
                                      unsigned char* qualBuffer, void* dataBuffer,
                                      uint8_t qualCapacity, uint32_t* dataCapacity);
