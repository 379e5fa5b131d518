// The downloader's version check, with the host's reply as the input: a peer in this process
// stands in for the host (WINWKZ.INI names it), answers the connect, and answers every
// request with the reply the input describes, framed with the request's sequence. The session
// stays open from run to run. Input: a byte of choices (bit 0: the old login form announces
// the downloader first; bits 1-3: the caller's buffer size), the reply's flag, its qualifier
// length, the qualifier, and the reply's data.
#include "downloader/downloader.h"
#include "downloader/downloader_state.h"
#include "fuzz/fuzz_support.h"
#include "netlib/winwkz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxInput = 8 * 1024;
constexpr const char* kSystem = "FUZZHOST";

struct Script {
    std::mutex mu;
    uint8_t flag = 0;
    std::vector<unsigned char> qual;
    std::vector<unsigned char> data;
};

Script& Current() {
    static Script script;
    return script;
}

bool ReadExact(int fd, unsigned char* out, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0) return false;
        at += static_cast<size_t>(put);
    }
    return true;
}

// The peer frames by hand, sharing no code with the library it talks to: a u32 length (the
// bytes after it), a type byte, the body; integers little-endian.
constexpr uint8_t kConnect = 1, kConnectAck = 2, kRequest = 3, kReply = 4;

void Put(std::vector<unsigned char>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t Get(const unsigned char* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

std::vector<unsigned char> Frame(uint8_t type, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out;
    Put(out, static_cast<uint32_t>(body.size() + 1), 4);
    out.push_back(type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One frame from the client: its type and body.
bool ReadFrame(int fd, uint8_t& type, std::vector<unsigned char>& body) {
    unsigned char header[5];
    if (!ReadExact(fd, header, sizeof header)) return false;
    const uint32_t length = Get(header, 4);
    if (length < 1 || length > (1u << 20)) return false;
    type = header[4];
    body.resize(length - 1);
    return ReadExact(fd, body.data(), body.size());
}

void Serve(int fd) {
    uint8_t type = 0;
    std::vector<unsigned char> body;
    if (!ReadFrame(fd, type, body) || type != kConnect) return;
    if (!WriteAll(fd, Frame(kConnectAck, {0, 0}))) return;
    while (ReadFrame(fd, type, body)) {
        // A request: sequence u32, function u16, flag, qualifier length and qualifier, data.
        if (type != kRequest || body.size() < 6) return;
        std::vector<unsigned char> reply(body.begin(), body.begin() + 6);
        Script& script = Current();
        std::lock_guard<std::mutex> lock(script.mu);
        reply.push_back(script.flag);
        reply.push_back(static_cast<unsigned char>(script.qual.size()));
        reply.insert(reply.end(), script.qual.begin(), script.qual.end());
        Put(reply, static_cast<uint32_t>(script.data.size()), 4);
        reply.insert(reply.end(), script.data.begin(), script.data.end());
        if (!WriteAll(fd, Frame(kReply, reply))) return;
    }
}

// The listening peer and the session to it, made once.
uint16_t Session() {
    static uint16_t session = 0;
    static const bool started = [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        fuzzsupport::WriteWhole(fuzzsupport::ConfigFolder() + "/WINWKZ.INI",
                                std::string("[") + kSystem + "]\nHost=127.0.0.1\nPort=" +
                                    std::to_string(ntohs(address.sin_port)) + "\n");
        std::thread([listener] {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                Serve(fd);
                ::close(fd);
            }
        }).detach();
        // A reply that never came would hold a run for the whole host wait.
        downloader::SetHostWaitLimit(5000);
        return true;
    }();
    (void)started;
    if (session == 0 && MqcConnect(&session, kSystem, "user,pw", "acct", "srv") != WKZ_OK)
        std::abort();
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > kMaxInput) return 0;
    const uint16_t session = Session();
    static constexpr int32_t kSizes[] = {1, 2, 3, 8, 16, 64, 256, 1024};
    int32_t length = kSizes[(data[0] >> 1) & 7];
    {
        Script& script = Current();
        std::lock_guard<std::mutex> lock(script.mu);
        script.flag = data[1];
        const size_t qualLength = std::min<size_t>(data[2], size - 3);  // at most 255
        script.qual.assign(data + 3, data + 3 + qualLength);
        script.data.assign(data + 3 + qualLength, data + size);
    }
    std::vector<char> buffer(static_cast<size_t>(length), '\0');
    buffer[0] = (data[0] & 1) ? 'A' : 'N';
    const int32_t capacity = length;
    const int32_t rc = DLDVersionChk(session, buffer.data(), &length);
    if (rc == 0 || (rc > 0 && rc < 0x100)) {
        // The text and its terminator stay inside the caller's buffer.
        if (length < 0 || length >= capacity || buffer[static_cast<size_t>(length)] != '\0')
            fuzzsupport::Broken("the offered version overran the caller's buffer");
    }
    return 0;
}
