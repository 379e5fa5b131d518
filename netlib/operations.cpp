#include "netlib/operations.h"

#include "netlib/frame.h"
#include "netlib/link.h"
#include "netlib/session_table.h"
#include "netlib/status_text.h"
#include "netlib/system_list.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace netlib {

namespace {

// A text parameter as the caller passed it: null reads as empty. The bound is one past what
// a u16-counted text can carry, so a missing NUL cannot send the scan far.
constexpr size_t kTextLimit = 0xFFFF;

std::optional<std::string_view> CallerText(const char* text) {
    if (text == nullptr) return std::string_view();
    const size_t n = ::strnlen(text, kTextLimit + 1);
    if (n > kTextLimit) return std::nullopt;
    return std::string_view(text, n);
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A session number held while the session is being opened, given back unless kept.
class Reservation {
public:
    Reservation() : number_(SessionTable::Instance().Reserve()) {}
    ~Reservation() {
        if (number_ != 0) SessionTable::Instance().Release(number_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    uint16_t number() const { return number_; }
    uint16_t Keep(std::shared_ptr<Session> session) {
        SessionTable::Instance().Fill(number_, std::move(session));
        return std::exchange(number_, 0);
    }

private:
    uint16_t number_;
};

// Reads the CONNECT_ACK: the host's status, or the library's when no proper ack came. The
// header is judged before the status is read, so a wrong frame is reported as such rather
// than waited on for bytes that will not come.
uint16_t ReadConnectAck(int fd) {
    const Clock::time_point deadline = Clock::now() + kAckTimeout;
    auto read = [&](std::span<unsigned char> part) -> uint16_t {
        switch (RecvExact(fd, part, deadline)) {
        case LinkResult::kOk:
            return WKZ_OK;
        // The host took the connection but never answered: as far as the caller can
        // tell, the host system is not there.
        case LinkResult::kTimedOut:
            return WKZ_UNREACHABLE;
        case LinkResult::kClosed:
        case LinkResult::kFailed:
            break;
        }
        return WKZ_LINK_LOST;
    };
    unsigned char header[kFrameHeaderSize];
    if (const uint16_t status = read(header); status != WKZ_OK) return status;
    FrameHeader fields;
    if (!ReadFrameHeader(header, fields) ||
        fields.type != static_cast<uint8_t>(FrameType::kConnectAck) || fields.length != 1 + 2)
        return WKZ_PROTOCOL_ERROR;
    unsigned char status[2];
    if (const uint16_t result = read(status); result != WKZ_OK) return result;
    return ByteReader(status).U16();
}

uint16_t OpenSession(uint16_t& number, const char* system, const char* user, const char* account,
                     const char* server) {
    const auto systemText = CallerText(system);
    const auto userText = CallerText(user);
    const auto accountText = CallerText(account);
    const auto serverText = CallerText(server);
    // Texts too long for their u16 count cannot be framed; no host would take them anyway.
    if (!systemText || !userText || !accountText || !serverText) return WKZ_PROTOCOL_ERROR;

    const std::optional<SystemAddress> address = LookUpSystem(std::string(*systemText));
    if (!address) return WKZ_UNKNOWN_SYSTEM;

    // The number first: a full table is refused before anything goes on the wire.
    Reservation reservation;
    if (reservation.number() == 0) return WKZ_TABLE_FULL;

    UniqueFd fd(OpenLink(address->host, address->port, Clock::now() + kConnectTimeout));
    if (fd.get() < 0) return WKZ_UNREACHABLE;

    const std::vector<unsigned char> connect =
        BuildConnect(*systemText, *serverText, *userText, *accountText);
    const std::span<const unsigned char> parts[] = {connect};
    if (!SendAll(fd.get(), parts)) return WKZ_LINK_LOST;
    if (const uint16_t status = ReadConnectAck(fd.get()); status != WKZ_OK) return status;

    auto session = std::make_shared<Session>(fd.get());
    fd.release();
    number = reservation.Keep(std::move(session));
    return WKZ_OK;
}

}  // namespace

uint16_t Connect(uint16_t* session, const char* system, const char* user, const char* account,
                 const char* server) {
    // Without a place for the number, a session opened now could never be closed.
    if (session == nullptr) return WKZ_INVALID_SESSION;
    *session = 0;
    uint16_t number = 0;
    const uint16_t status = OpenSession(number, system, user, account, server);
    if (status == WKZ_OK) *session = number;
    return status;
}

uint16_t Disconnect(uint16_t number) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Remove(number);
    if (!session) return WKZ_INVALID_SESSION;
    session->Close();
    return WKZ_OK;
}

namespace {

uint16_t SendRequest(Session& session, uint16_t function, uint8_t flag, uint8_t qualLength,
                     uint32_t dataLength, const void* qual, const void* data) {
    // Checked on the length the caller gave, before a null buffer shortens it to nothing.
    if (!RequestFits(qualLength, dataLength)) return WKZ_PROTOCOL_ERROR;
    std::span<const unsigned char> qualBytes;
    if (qual != nullptr) qualBytes = {static_cast<const unsigned char*>(qual), qualLength};
    std::span<const unsigned char> dataBytes;
    if (data != nullptr) dataBytes = {static_cast<const unsigned char*>(data), dataLength};
    return session.Send(function, flag, qualBytes, dataBytes);
}

}  // namespace

uint16_t SendMessage(uint16_t number, const MCB* mcb) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Find(number);
    if (!session) return WKZ_INVALID_SESSION;
    if (mcb == nullptr) return WKZ_PROTOCOL_ERROR;  // the table has no status for a bad argument
    return SendRequest(*session, mcb->Function, mcb->MsgFlag, mcb->QualLength, mcb->DataLength,
                       mcb->QualBuffer, mcb->DataBuffer);
}

uint16_t SendFlat(uint16_t number, uint16_t function, uint8_t flag, uint8_t qualLength,
                  uint32_t dataLength, const char* qual, const void* data) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Find(number);
    if (!session) return WKZ_INVALID_SESSION;
    return SendRequest(*session, function, flag, qualLength, dataLength, qual, data);
}

uint16_t ReceiveMessage(uint16_t number, MCB* mcb, bool wait) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Find(number);
    if (!session) return WKZ_INVALID_SESSION;
    if (mcb == nullptr) return WKZ_PROTOCOL_ERROR;
    ReceiveTarget target;
    target.qual = mcb->QualBuffer;
    target.qualCapacity = mcb->QualMax;
    target.data = mcb->DataBuffer;
    target.dataCapacity = mcb->MaxDataLength;
    const ReceiveResult result = session->Receive(target, wait);
    if (result.placed) {
        // A continuation leaves the qualifier of the first block as it was.
        if (!result.continuation) mcb->QualLength = result.qualPlaced;
        mcb->DataLength = result.dataPlaced;
        if (result.status == WKZ_MORE_DATA) mcb->MaxDataLength = result.dataTotal;
    }
    return result.status;
}

uint16_t ReceiveFlat(uint16_t number, uint32_t* function, uint8_t* flag, uint8_t* qualLength,
                     uint32_t* received, unsigned char* qualBuffer, void* dataBuffer,
                     uint8_t qualCapacity, uint32_t* dataCapacity) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Find(number);
    if (!session) return WKZ_INVALID_SESSION;
    ReceiveTarget target;
    target.qual = qualBuffer;
    target.qualCapacity = qualCapacity;
    target.data = static_cast<unsigned char*>(dataBuffer);
    target.dataCapacity = dataCapacity != nullptr ? *dataCapacity : 0;
    target.discardRest = true;
    const ReceiveResult result = session->Receive(target, /*wait=*/true);
    if (result.placed) {
        if (function != nullptr) *function = result.function;
        if (flag != nullptr) *flag = result.flag;
        if (qualLength != nullptr && !result.continuation) *qualLength = result.qualPlaced;
        if (received != nullptr) *received = result.dataPlaced;
    }
    return result.status;
}

uint16_t WaitEvent(uint16_t number, uint32_t milliseconds) {
    const std::shared_ptr<Session> session = SessionTable::Instance().Find(number);
    if (!session) return WKZ_INVALID_SESSION;
    std::optional<std::chrono::milliseconds> timeout;
    if (milliseconds != WKZ_WAIT_FOREVER) timeout = std::chrono::milliseconds(milliseconds);
    return session->WaitEvent(timeout);
}

void CopyErrorText(uint16_t status, char* text, uint16_t capacity) {
    if (text == nullptr || capacity == 0) return;
    const std::string message = StatusText(status);
    const size_t n = std::min<size_t>(message.size(), capacity - 1u);
    std::memcpy(text, message.data(), n);
    text[n] = '\0';
}

uint16_t CopySystemNames(char* buffer, uint16_t* size) {
    if (size == nullptr) return 0;
    const std::vector<std::string> names = SystemNames();
    // The list's size must fit the u16 the caller gets back; names past that are left out
    // rather than making a list no buffer can hold.
    size_t needed = 1;  // the empty name that closes the list
    size_t count = 0;
    for (const std::string& name : names) {
        if (needed + name.size() + 1 > 0xFFFF) break;
        needed += name.size() + 1;
        ++count;
    }
    if (count == 0) {
        *size = 0;
        return 0;
    }
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<uint16_t>(needed);
        return 0;
    }
    char* out = buffer;
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(out, names[i].data(), names[i].size());
        out += names[i].size();
        *out++ = '\0';
    }
    *out = '\0';
    *size = static_cast<uint16_t>(needed);
    return static_cast<uint16_t>(count);
}

}  // namespace netlib
