/*
 * Serves one control connection by reading socket bytes into a buffer, running each complete
 * LF-ended line through ExecuteControlLine and sending its response before reading more. A
 * signalled stop event, the peer closing, or a receive or send failure ends it. An unfinished line
 * that outgrows the limit gets an error reply and closes the connection.
 */
#include "host/control_port.h"

#include "host/control_commands.h"
#include "host/log.h"
#include "host/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace velmhost {

namespace {

// A reply control spells its data in hex, so a line may be twice the largest frame.
constexpr size_t kMaxControlLine = 2 * static_cast<size_t>(kMaxFrameLength) + 4096;
constexpr size_t kReceiveChunk = 64 * 1024;

}  // namespace

void ServeControlConnection(UniqueFd fd, HostState& state, const WakeEvent& stop) {
    if (!PrepareConnection(fd.get())) return;
    std::vector<uint8_t> received;
    for (;;) {
        ByteReader reader{Bytes(received)};
        size_t consumed = 0;
        while (auto line = reader.Field('\n')) {
            // Updated after each complete line, so the erase below drops only whole lines and
            // keeps a trailing partial line for the next read.
            consumed = received.size() - reader.Remaining();
            std::string response = ExecuteControlLine(state, *line);
            if (!SendAll(fd.get(), AsBytes(response), stop)) return;
        }
        received.erase(received.begin(), received.begin() + consumed);
        // Checked after the erase, so only the unfinished line counts toward the limit.
        if (received.size() > kMaxControlLine) {
            LogFault("control: a line longer than %zu bytes; closing", kMaxControlLine);
            SendAll(fd.get(), AsBytes("error line too long\n"), stop);
            return;
        }

        pollfd waits[2] = {{stop.fd(), POLLIN, 0}, {fd.get(), POLLIN, 0}};
        // On EINTR the revents stay zero, so the loop goes round again.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
        // A stop wins even when data is waiting.
        if (waits[0].revents) return;
        if (!waits[1].revents) continue;
        size_t used = received.size();
        received.resize(used + kReceiveChunk);
        ssize_t n = ::recv(fd.get(), received.data() + used, kReceiveChunk, 0);
        // Shrinks back to what actually arrived; a failed read leaves the buffer as it was.
        received.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

}  // namespace velmhost
