// What a session of the network library does with a peer's bytes: a session is opened on one
// end of a socket pair, sends a request, and the input (after two bytes that pick the receive
// capacities) comes back from the other end, which then closes. The caller receives until the
// reply is placed whole or the session has nothing more to give, as MqcRecWaitMsg callers
// do, then sends once more and receives what is left.
#include "fuzz/fuzz_support.h"
#include "netlib/session.h"
#include "netlib/winwkz.h"

#include <sys/socket.h>

#include <vector>

namespace {

constexpr size_t kMaxInput = 16 * 1024;

void Place(netlib::Session& session, uint8_t qualCapacity, uint32_t dataCapacity, bool flat) {
    std::vector<unsigned char> qual(qualCapacity);
    std::vector<unsigned char> data(dataCapacity);
    uint32_t placedTotal = 0;
    for (int round = 0; round < 64; ++round) {
        netlib::ReceiveTarget target;
        target.qual = qual.data();
        target.qualCapacity = qualCapacity;
        target.data = data.data();
        target.dataCapacity = dataCapacity;
        target.discardRest = flat;
        const netlib::ReceiveResult result = session.Receive(target, /*wait=*/true);
        if (!result.placed) return;
        if (result.qualPlaced > qualCapacity || result.dataPlaced > dataCapacity)
            fuzzsupport::Broken("a receive placed more than its buffer holds");
        placedTotal += result.dataPlaced;
        if (placedTotal > result.dataTotal) fuzzsupport::Broken("more data placed than replied");
        if (result.status != WKZ_MORE_DATA) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const uint8_t qualCapacity = data[0];
    const uint32_t dataCapacity = data[1] & 0x7F;
    const bool flat = (data[1] & 0x80) != 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const int peer = ends[1];
    {
        netlib::Session session(ends[0]);
        const unsigned char body[] = {'q'};
        if (session.Send(0x8001, 0, {}, body) != WKZ_OK) fuzzsupport::Broken("the first send");
        const char* bytes = reinterpret_cast<const char*>(data + 2);
        size_t left = size - 2;
        while (left > 0) {
            const ssize_t n = ::send(peer, bytes, left, MSG_NOSIGNAL);
            if (n <= 0) break;  // the session gave up on the stream and shut it
            bytes += n;
            left -= static_cast<size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);
        Place(session, qualCapacity, dataCapacity, flat);
        session.Send(0x8002, 0, {}, body);
        Place(session, qualCapacity, dataCapacity, flat);
    }
    ::close(peer);
    return 0;
}
