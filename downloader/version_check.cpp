// The version check, and what both exports share: the module state, its lock and the host
// calls.
#include "downloader/downloader.h"
#include "downloader/downloader_state.h"
#include "netlib/winwkz.h"
#include "protocol/host_protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace downloader {

namespace {
// The downloader's own version, announced by the old login form before the version request
// when the caller asks for it.
constexpr char kDownloaderVersion[] = "2.0.0204";
constexpr size_t kAnnounceReplyCapacity = 4096;

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> hostWaitMillis{kHostWaitMillis};
}  // namespace

void SetHostWaitLimit(uint32_t millis) { hostWaitMillis = millis ? millis : kHostWaitMillis; }

DownloadState& State() {
    static DownloadState state;
    return state;
}

std::mutex& DownloaderLock() {
    static std::mutex lock;
    return lock;
}

HINSTANCE ModuleHandle() {
    // A value of this module's own: the templates are registered under it.
    static char marker;
    return reinterpret_cast<HINSTANCE>(&marker);
}

uint16_t SendRequest(uint16_t session, uint16_t function, std::string_view body) {
    return MqcSendMsgFlat(session, function, 0, 0, static_cast<uint32_t>(body.size()), "",
                          body.data());
}

uint16_t ReceiveReply(uint16_t session, std::vector<char>& data, HostAnswer& answer) {
    unsigned char qualifier[255] = {};
    MCB mcb{};
    mcb.QualBuffer = qualifier;
    mcb.QualMax = sizeof qualifier;
    mcb.DataBuffer = reinterpret_cast<unsigned char*>(data.data());
    mcb.MaxDataLength = static_cast<uint32_t>(data.size());
    answer = HostAnswer{};
    // The limit holds for the whole reply, not its first bytes: the library's event wait ends
    // at every piece that comes, and its waiting receive would wait for the rest for ever. So
    // the reply is taken without waiting once the event wait says something came, and the
    // event wait gets only the time left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(hostWaitMillis.load());
    uint16_t result = WKZ_NOTHING_YET;
    while (result == WKZ_NOTHING_YET) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || MqsWaitEvent(session, 1, static_cast<uint32_t>(left)) == WKZ_WAIT_TIMEOUT)
            return WKZ_WAIT_TIMEOUT;
        result = MqcReceiveMsg(session, &mcb);
    }
    if (result == WKZ_MORE_DATA) {
        // Larger than the buffer: as a flat receive treats it, the rest (already here) is
        // dropped and the reply reported too large.
        uint32_t none = 0;
        uint32_t function = 0;
        uint8_t flag = 0;
        uint8_t qualLength = 0;
        uint32_t dropped = 0;
        MqcRecWaitMsgFlat(session, &function, &flag, &qualLength, &dropped, nullptr, nullptr, 0,
                          &none);
        result = WKZ_FLAT_TOO_LARGE;
    }
    answer.received = std::min<uint32_t>(mcb.DataLength, static_cast<uint32_t>(data.size()));
    if (result != 0) return result;
    if (mcb.QualLength >= 1) answer.status = qualifier[0];
    const uint32_t position = mcb.QualLength >= 3 ? qualifier[2] : 0;
    if (answer.status != 0 && position < answer.received) {
        const char* text = data.data() + position;
        answer.message.assign(text, strnlen(text, answer.received - position));
    }
    return 0;
}

}  // namespace downloader

using downloader::HostAnswer;

int32_t DLDVersionChk(uint16_t session, char* buffer, int32_t* length) {
    if (!buffer || !length || *length < 1) return -1;
    std::lock_guard<std::mutex> hold(downloader::DownloaderLock());
    try {
        if (buffer[0] == 'A') {
            std::string body(downloader::kDownloaderVersion);
            body += static_cast<char>(0xFE);
            if (uint16_t r = downloader::SendRequest(session, HostFn::kLoginOld, body)) return r;
            std::vector<char> reply(downloader::kAnnounceReplyCapacity);
            HostAnswer ignored;
            if (uint16_t r = downloader::ReceiveReply(session, reply, ignored)) return r;
        }
        if (uint16_t r = downloader::SendRequest(session, HostFn::kOfferedVersion, "")) return r;
        // One byte stays free for the terminator the caller may rely on.
        std::vector<char> reply(static_cast<size_t>(*length) - 1);
        HostAnswer answer;
        if (uint16_t r = downloader::ReceiveReply(session, reply, answer)) return r;
        if (answer.status == 0) {
            // An empty offer into a one-byte buffer: the reply vector is empty, its data null.
            if (answer.received > 0) std::memcpy(buffer, reply.data(), answer.received);
            buffer[answer.received] = '\0';
            *length = static_cast<int32_t>(answer.received);
            return 0;
        }
        std::memcpy(buffer, answer.message.data(), answer.message.size());
        buffer[answer.message.size()] = '\0';
        *length = static_cast<int32_t>(answer.message.size());
        return answer.status;
    } catch (...) {
        return -1;
    }
}
