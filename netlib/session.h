// One session: an open TCP link to a server process, its request numbering, and the reply
// the caller is waiting for. A reader thread of its own takes the host's frames off the
// socket as they come, so a reply is collected (and a late one dropped) whether or not the
// caller is receiving, and a blocking receive waits on this session's condition variable
// alone.
#pragma once

#include "netlib/frame.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <sys/types.h>

namespace netlib {

// Where a receive puts the reply, and how it treats one larger than the data capacity.
struct ReceiveTarget {
    unsigned char* qual = nullptr;
    uint8_t qualCapacity = 0;
    unsigned char* data = nullptr;
    uint32_t dataCapacity = 0;
    // Flat receive: the part that does not fit is discarded (WKZ_FLAT_TOO_LARGE) instead of
    // kept for the next receive (WKZ_MORE_DATA).
    bool discardRest = false;
};

// What a receive placed. The fields are valid only when `placed` is set.
struct ReceiveResult {
    uint16_t status = 0;
    bool placed = false;
    bool continuation = false;  // the rest of an earlier reply: the qualifier was not placed
    uint16_t function = 0;
    uint8_t flag = 0;
    uint8_t qualPlaced = 0;
    uint32_t dataPlaced = 0;
    uint32_t dataTotal = 0;  // the reply's whole data length
};

class Session : private ReplyDecoder::Sink {
public:
    // Takes over `fd`, a connected socket whose CONNECT_ACK has been read, and starts the
    // reader thread. When that throws (std::system_error), the socket is still the caller's.
    explicit Session(int fd);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the next request. The qualifier and data are written out before it returns.
    uint16_t Send(uint16_t function, uint8_t flag, std::span<const unsigned char> qual,
                  std::span<const unsigned char> data);

    // Places the reply to the latest request (or the rest of one) into `target`. With `wait`
    // it blocks until there is one, the link fails, or the session is closed; without, it
    // answers WKZ_NOTHING_YET.
    ReceiveResult Receive(const ReceiveTarget& target, bool wait);

    // Blocks until MqcReceiveMsg has something to act on, for up to `timeout` (nullopt: no
    // limit); WKZ_WAIT_TIMEOUT when the time ran out.
    uint16_t WaitEvent(std::optional<std::chrono::milliseconds> timeout);

    // Ends the session: sends DISCONNECT while the link is up, closes the link, stops the
    // reader and wakes every waiter. Safe to call more than once.
    void Close();

    // True in a child made by fork() after the session was opened. The socket is shared with
    // the parent and the reader thread exists only there: the child must neither use the
    // session nor end it (a shutdown or DISCONNECT would end the parent's session too).
    bool Inherited() const;

private:
    // ReplyDecoder::Sink, called on the reader thread.
    ReplyDecoder::Verdict OnSequence(uint32_t sequence) override;
    void OnProgress() override;
    void OnReply(Reply&& reply) override;

    void ReadLoop();
    // Records why the link ended (the first reason wins) and shuts it down for reading and
    // writing, which also ends the reader's recv().
    void Fail(uint16_t status);
    // True when a receive can answer without waiting.
    bool ReceiveReadyLocked() const;
    ReceiveResult PlaceLocked(const ReceiveTarget& target);

    const int fd_;  // closed by Close() once the reader has stopped and no write can start
    const pid_t owner_;

    // Serialises writers of the socket. Never taken by the reader, so a blocked write can
    // never keep the reader from draining the host's replies (both sides writing into full
    // buffers would deadlock); Close() takes it to know no write is using fd_.
    std::mutex sendMu_;

    std::mutex mu_;  // everything below
    std::condition_variable changed_;
    bool closed_ = false;   // Close() has begun; every call answers WKZ_INVALID_SESSION
    uint16_t failure_ = 0;  // the link's end: WKZ_LINK_LOST or WKZ_PROTOCOL_ERROR
    uint32_t latestSequence_ = 0;
    bool awaitingReply_ = false;  // the reply to latestSequence_ has not arrived
    bool outstanding_ = false;    // ... or has not been placed whole yet
    std::optional<Reply> reply_;  // arrived, not yet placed whole
    bool replyBegun_ = false;     // reply_'s qualifier and first data block were placed
    uint32_t dataPlaced_ = 0;     // of reply_'s data, by earlier receives
    uint64_t progress_ = 0;       // counts arrivals, so a waiter sees new bytes
    uint64_t progressSeen_ = 0;   // progress_ when a receive or wait last looked

    std::thread reader_;  // last: started once everything above exists
};

}  // namespace netlib
