// velmhost: plays the Velmora host on 127.0.0.1 for the tests and the demo. It speaks the
// network library's wire format, checks logons, answers requests from SQLite, and can be told
// over its control port to misbehave on cue. See host/README.md.
#include "host/database.h"
#include "host/fetch_requests.h"
#include "host/host_state.h"
#include "host/log.h"
#include "host/options.h"
#include "host/server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace velmhost;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// A database that cannot be opened is a mistake in the command line; it is found now rather
// than at the first logon, where a test would only see a refusal.
bool CheckDatabases(const Options& options) {
    for (const DatabaseEntry& entry : options.databases) {
        SqliteConnection db;
        std::string why;
        if (!db.Open(entry.path, &why)) {
            LogFault("--database %s=%s: %s", entry.system.c_str(), entry.path.c_str(), why.c_str());
            return false;
        }
    }
    return true;
}

// Each connection holds a descriptor for its life, and a test may keep thousands open at once;
// the soft limit a shell hands down (often 1024) is raised to the hard one. Everything here
// waits in poll(), so descriptors above 1023 are fine.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        LogFault("cannot raise the descriptor limit: %s", std::strerror(errno));
}

// Waits for SIGTERM or SIGINT, or, when asked, for the end of stdin: a test that started
// velmhost holds the other end of that pipe, so velmhost goes when the test does, however it
// ends.
void WaitForEnd(int signals, bool watchStdin) {
    for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents) {
            signalfd_siginfo info{};
            ssize_t ignored = ::read(signals, &info, sizeof info);
            (void)ignored;
            LogVerbose("signal %u: stopping", info.ssi_signo);
            return;
        }
        if (waits[1].revents) {
            char discard[4096];
            ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                LogVerbose("end of stdin: stopping");
                return;
            }
        }
    }
}

int Run(int argc, char** argv) {
    ParsedOptions parsed = ParseOptions(argc, argv);
    if (parsed.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "velmhost: %s\n%s", parsed.error.c_str(), UsageText());
        return kExitUsage;
    }
    const Options& options = *parsed.options;
    HideCredentials(argc, argv);
    SetVerbose(options.verbose);
    if (options.fetchBytes) SetFetchBytes(options.fetchBytes);
    SetReadAhead(options.readAhead);
    if (!CheckDatabases(options)) return kExitUsage;
    RaiseDescriptorLimit();

    // Blocked before any thread starts, so every thread inherits the mask and the signals
    // arrive only through the signalfd.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0) {
        LogFault("signalfd: %s", std::strerror(errno));
        return kExitFailure;
    }

    HostState state(options.level, options.record);
    Server server(options, state);
    std::string error;
    if (!server.Listen(&error)) {
        LogFault("cannot listen: %s", error.c_str());
        return kExitFailure;
    }
    // The first line is read by tests and the demo to learn the ports; nothing else goes to
    // stdout.
    std::printf("velmhost port=%u control=%u\n", server.port(), server.controlPort());
    std::fflush(stdout);
    if (!server.Start(&error)) {
        LogFault("cannot start: %s", error.c_str());
        return kExitFailure;
    }
    WaitForEnd(signals, options.exitOnStdinEof);
    InterruptStatementsForGood();
    server.Stop();
    ::close(signals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        LogFault("%s", e.what());
        return kExitFailure;
    }
}
