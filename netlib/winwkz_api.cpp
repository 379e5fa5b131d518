// The exported calls: each guards the C boundary and hands over to netlib/operations.cpp.
#include "netlib/operations.h"
#include "netlib/winwkz.h"

#include <new>

namespace {

// Nothing is thrown across the C boundary. What can throw inside is allocation: the process
// is out of memory.
template <typename F>
uint16_t Guarded(uint16_t onFailure, F&& body) noexcept {
    // The body's own status passes through unchanged. Only an exception that escapes it turns into
    // `onFailure`, so a caller cannot tell that case apart from a real `onFailure` status coming
    // back from netlib.
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

// Each exported call hands its arguments to netlib unchanged. It returns netlib's status, or
// `WKZ_NO_MEMORY` when allocation throws inside.
WKZ_EXPORT uint16_t MqcConnect(uint16_t* session, const char* system, const char* user,
                               const char* account, const char* server) {
    return Guarded(WKZ_NO_MEMORY,
                   [&] { return netlib::Connect(session, system, user, account, server); });
}

WKZ_EXPORT uint16_t MqcDisconnect(uint16_t session) {
    return Guarded(WKZ_NO_MEMORY, [&] { return netlib::Disconnect(session); });
}

WKZ_EXPORT uint16_t MqcSendMsg(uint16_t session, MCB* mcb) {
    return Guarded(WKZ_NO_MEMORY, [&] { return netlib::SendMessage(session, mcb); });
}

WKZ_EXPORT uint16_t MqcRecWaitMsg(uint16_t session, MCB* mcb) {
    // The wait flag alone separates this call from `MqcReceiveMsg` below; both share
    // `netlib::ReceiveMessage`.
    return Guarded(WKZ_NO_MEMORY,
                   [&] { return netlib::ReceiveMessage(session, mcb, /*wait=*/true); });
}

WKZ_EXPORT uint16_t MqcReceiveMsg(uint16_t session, MCB* mcb) {
    return Guarded(WKZ_NO_MEMORY,
                   [&] { return netlib::ReceiveMessage(session, mcb, /*wait=*/false); });
}

WKZ_EXPORT uint16_t MqsWaitEvent(uint16_t session, uint16_t events, uint32_t milliseconds) {
    return Guarded(WKZ_NO_MEMORY, [&] { return netlib::WaitEvent(session, milliseconds); });
}

WKZ_EXPORT uint16_t MqcError(uint16_t status, char* text, uint16_t capacity) {
    // The fallback here is `WKZ_OK`, so this call reports `WKZ_OK` even when copying the text
    // threw.
    return Guarded(WKZ_OK, [&] {
        netlib::CopyErrorText(status, text, capacity);
        return WKZ_OK;
    });
}

WKZ_EXPORT uint16_t WkzGetSystemNames(char* buffer, uint16_t* size) {
    // A failure here reads as "no systems"; the count is the only answer there is.
    return Guarded(0, [&] { return netlib::CopySystemNames(buffer, size); });
}

WKZ_EXPORT uint16_t MqcSendMsgFlat(uint16_t session, uint16_t function, uint8_t flag,
                                   uint8_t qualLength, uint32_t dataLength, const char* qual,
                                   const void* data) {
    // The flat variants take the message fields as separate arguments instead of through an `MCB`.
    return Guarded(WKZ_NO_MEMORY, [&] {
        return netlib::SendFlat(session, function, flag, qualLength, dataLength, qual, data);
    });
}

WKZ_EXPORT uint16_t MqcRecWaitMsgFlat(uint16_t session, uint32_t* function, uint8_t* flag,
                                      uint8_t* qualLength, uint32_t* received,
                                      unsigned char* qualBuffer, void* dataBuffer,
                                      uint8_t qualCapacity, uint32_t* dataCapacity) {
    // On return, the out-pointers hold what `netlib::ReceiveFlat` wrote, with the capacities given
    // by `qualCapacity` and `*dataCapacity`.
    return Guarded(WKZ_NO_MEMORY, [&] {
        return netlib::ReceiveFlat(session, function, flag, qualLength, received, qualBuffer,
                                   dataBuffer, qualCapacity, dataCapacity);
    });
}
