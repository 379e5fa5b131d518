// One round trip through the network library: a request sent with MqcSendMsg and its reply
// taken back, against a small echo peer that answers every request at once. The peer is a
// process of its own (forked at start, or one already running), so what the client process
// spends (its context switches, its system calls under strace) is the library's alone.
//
// The peer answers a request whose data is a u32 n with a reply of n data bytes and a
// one-byte qualifier. Two ways of waiting are measured, the driver's and the plain one:
//   Wait:    MqcSendMsg, MqsWaitEvent (50 ms slices, as the driver's cancellable wait takes
//            them) until it reports something, then MqcReceiveMsg;
//   RecWait: MqcSendMsg, MqcRecWaitMsg.
//
// Running:
//   build/bin/bench_roundtrip
//   build/bin/bench_roundtrip --peer          # only the peer; prints its port and runs on
//   VELM_ROUNDTRIP_PEER=<port> build/bin/bench_roundtrip   # use that peer instead of a fork
// At exit the program prints how many round trips it made in all, so a whole-process count
// (strace -c -f, callgrind) can be divided by it.
#include "netlib/winwkz.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- the echo peer ----

bool ReadExact(int fd, void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Serves one session: acknowledges the CONNECT, then answers each REQUEST with a reply of
// the size it asks for, built in one buffer and written with one send.
void ServeSession(int fd) {
    unsigned char head[5];
    if (!ReadExact(fd, head, 5)) return;
    std::vector<unsigned char> body(Le32(head) - 1);
    if (!ReadExact(fd, body.data(), body.size())) return;
    const unsigned char ack[] = {3, 0, 0, 0, 2, 0, 0};
    if (!WriteAll(fd, ack, sizeof ack)) return;
    std::vector<unsigned char> reply;
    for (;;) {
        if (!ReadExact(fd, head, 5)) return;
        const uint32_t length = Le32(head);
        if (head[4] != 3 || length < 13) return;  // DISCONNECT, or not a request
        body.resize(length - 1);
        if (!ReadExact(fd, body.data(), body.size())) return;
        const uint8_t qualLength = body[7];
        const size_t dataAt = 8 + qualLength + 4;
        const uint32_t size = body.size() >= dataAt + 4 ? Le32(&body[dataAt]) : 0;
        // length, type, sequence, function, flag, qualifier length, qualifier, data length
        reply.resize(5 + 4 + 2 + 1 + 1 + 1 + 4 + size);
        PutLe32(reply.data(), static_cast<uint32_t>(reply.size() - 4));
        reply[4] = 4;
        std::memcpy(&reply[5], &body[0], 4);  // the request's sequence
        std::memcpy(&reply[9], &body[4], 2);  // its function
        reply[11] = 1;
        reply[12] = 1;
        reply[13] = 0;  // class 0
        PutLe32(&reply[14], size);
        for (uint32_t i = 0; i < size; ++i)
            reply[18 + i] = static_cast<unsigned char>('a' + i % 26);
        if (!WriteAll(fd, reply.data(), reply.size())) return;
    }
}

int ListenLoopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    *port = ntohs(addr.sin_port);
    return fd;
}

// Accepts sessions one after another until the process is ended.
[[noreturn]] void RunPeer(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ServeSession(fd);
        ::close(fd);
    }
}

// ---- the client ----

std::atomic<uint64_t> roundTrips{0};

enum class WaitKind { kWait, kRecWait };

// One session to the peer for one benchmark run.
class Client {
public:
    Client() { ok_ = MqcConnect(&session_, "ECHO", "uid", "acct", "SRV") == WKZ_OK; }
    ~Client() {
        if (session_ != 0) MqcDisconnect(session_);
    }
    bool ok() const { return ok_; }

    // One request and its whole reply; false when anything but a whole reply came.
    bool RoundTrip(WaitKind kind, uint32_t replySize, std::vector<unsigned char>& data) {
        unsigned char request[4];
        PutLe32(request, replySize);
        MCB send{};
        send.Function = 0x8099;
        send.MsgFlag = 1;
        send.DataLength = sizeof request;
        send.DataBuffer = request;
        if (MqcSendMsg(session_, &send) != WKZ_OK) return false;
        MCB receive{};
        receive.QualBuffer = qual_;
        receive.QualMax = sizeof qual_;
        receive.DataBuffer = data.data();
        receive.MaxDataLength = static_cast<uint32_t>(data.size());
        uint16_t status = 0;
        if (kind == WaitKind::kRecWait) {
            status = MqcRecWaitMsg(session_, &receive);
        } else {
            do {
                while (MqsWaitEvent(session_, 1, 50) == WKZ_WAIT_TIMEOUT) {
                }
                status = MqcReceiveMsg(session_, &receive);
            } while (status == WKZ_NOTHING_YET);
        }
        roundTrips.fetch_add(1, std::memory_order_relaxed);
        return status == WKZ_OK && receive.DataLength == replySize;
    }

private:
    uint16_t session_ = 0;
    bool ok_ = false;
    unsigned char qual_[16] = {};
};

long VoluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void BM_RoundTrip(benchmark::State& state, WaitKind kind) {
    const auto replySize = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> data(replySize + 16);
    Client client;
    if (!client.ok()) {
        state.SkipWithError("no session to the echo peer");
        return;
    }
    const long switchesBefore = VoluntarySwitches();
    for (auto _ : state) {
        if (!client.RoundTrip(kind, replySize, data)) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    // Every voluntary context switch of the process (all its threads) per round trip.
    state.counters["vcsw/rt"] = static_cast<double>(VoluntarySwitches() - switchesBefore) / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * replySize);
}

// A configuration folder of its own, naming the peer as system ECHO.
void WriteSystems(uint16_t port) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench_roundtrip." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "WINWKZ.INI") << "[ECHO]\nHost=127.0.0.1\nPort=" << port << "\n";
    ::setenv("VELMSQL_CONFIG_DIR", dir.c_str(), 1);
}

void RemoveSystems() {
    if (const char* dir = std::getenv("VELMSQL_CONFIG_DIR")) std::filesystem::remove_all(dir);
}

}  // namespace

// 16 bytes: a short answer; 7000: a fetch reply of 100 rows; 65536: a reply filled to 64 KB.
BENCHMARK_CAPTURE(BM_RoundTrip, Wait, WaitKind::kWait)
    ->MeasureProcessCPUTime()
    ->Arg(16)
    ->Arg(7000)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_RoundTrip, RecWait, WaitKind::kRecWait)
    ->MeasureProcessCPUTime()
    ->Arg(16)
    ->Arg(7000)
    ->Arg(65536);

int main(int argc, char** argv) {
    uint16_t port = 0;
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
        const int listener = ListenLoopback(&port);
        if (listener < 0) return 1;
        std::printf("%u\n", port);
        std::fflush(stdout);
        RunPeer(listener);
    }
    pid_t peer = 0;
    if (const char* given = std::getenv("VELM_ROUNDTRIP_PEER")) {
        port = static_cast<uint16_t>(std::atoi(given));
    } else {
        const int listener = ListenLoopback(&port);
        if (listener < 0) return 1;
        peer = ::fork();
        if (peer == 0) RunPeer(listener);
        ::close(listener);
    }
    WriteSystems(port);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RemoveSystems();
    if (peer > 0) {
        ::kill(peer, SIGTERM);
        ::waitpid(peer, nullptr, 0);
    }
    std::fprintf(stderr, "round trips: %llu\n", static_cast<unsigned long long>(roundTrips.load()));
    return 0;
}
