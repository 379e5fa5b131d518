// One session: an open TCP link to a server process, its request numbering, and the reply
// the caller is waiting for. There is no thread of the library's own: a caller that waits for
// the reply (or looks for it) reads the socket itself, on its own thread, straight into the
// decoder's buffer, and comes back once the reply is whole or the wait has its answer. One
// caller reads at a time; others waiting on the same session sleep on its condition variable
// and are woken when the reader is done. Late replies are dropped, and a broken link noticed,
// whenever the socket is read: by a wait, by any receive, and by a send the host is not
// taking bytes from.
#pragma once

#include "netlib/frame.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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
    // Takes over `fd`, a connected socket whose CONNECT_ACK has been read.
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

    // Ends the session: sends DISCONNECT while the link is up, closes the link, wakes every
    // waiter and waits until no caller is reading the socket. Safe to call more than once.
    void Close();

    // True in a child made by fork() after the session was opened. The socket is shared with
    // the parent: the child must neither use the session nor end it (a shutdown or DISCONNECT
    // would end the parent's session too). Answered without a system call.
    bool Inherited() const;

private:
    // ReplyDecoder::Sink, called by the reading caller with mu_ held.
    ReplyDecoder::Verdict OnSequence(uint32_t sequence) override;
    void OnProgress() override;
    void OnReply(Reply&& reply) override;

    // Called with mu_ held (through `lock`) by a caller that found no one else reading: reads
    // what the host sent and takes it apart, releasing the lock while it is in recv().
    // `waitMs` bounds the wait for the first bytes: 0 not at all, -1 no limit. Once a read
    // fills the room there was, what else has come is read too without waiting, so a reply
    // larger than one read wakes its caller once rather than per piece.
    void ReadLocked(std::unique_lock<std::mutex>& lock, int waitMs);
    // recv() into `space`, waiting up to `waitMs` as ReadLocked says.
    ssize_t RecvFor(std::span<unsigned char> space, int waitMs);
    // Writes all of `parts`. Whenever the host takes no more bytes, what it sent is read
    // meanwhile (it may be blocked writing a reply nobody else reads).
    bool Write(std::span<const std::span<const unsigned char>> parts);
    // Records why the link ended (the first reason wins) and shuts it down for reading and
    // writing, which also ends a reader's recv().
    void FailLocked(uint16_t status);
    // True when a receive can answer without reading.
    bool ReceiveReadyLocked() const;
    ReceiveResult PlaceLocked(const ReceiveTarget& target);
    // The pending reply is done with; its buffer goes back to the decoder.
    void DropReplyLocked();

    const int fd_;  // closed by Close() once no caller reads or writes it
    const pid_t owner_;

    // Serialises writers of the socket. A writer blocked on a host that stopped reading reads
    // the host's bytes meanwhile (both sides writing into full buffers would deadlock);
    // Close() takes it to know no write is using fd_.
    std::mutex sendMu_;

    std::mutex mu_;  // everything below, but for the decoder's reading (see reading_)
    std::condition_variable changed_;
    // A caller is reading the socket; it alone uses the decoder's buffer and socket option
    // state until it clears this (under mu_) and wakes the others.
    bool reading_ = false;
    ReplyDecoder decoder_;
    int receiveTimeoutMs_ = -1;  // the socket's SO_RCVTIMEO as last set: -1 none
    bool closed_ = false;        // Close() has begun; every call answers WKZ_INVALID_SESSION
    uint16_t failure_ = 0;       // the link's end: WKZ_LINK_LOST or WKZ_PROTOCOL_ERROR
    uint32_t latestSequence_ = 0;
    bool awaitingReply_ = false;  // the reply to latestSequence_ has not arrived
    bool outstanding_ = false;    // ... or has not been placed whole yet
    std::optional<Reply> reply_;  // arrived, not yet placed whole
    bool replyBegun_ = false;     // reply_'s qualifier and first data block were placed
    uint32_t dataPlaced_ = 0;     // of reply_'s data, by earlier receives
    uint64_t progress_ = 0;       // counts arrivals, so a waiter sees new bytes
    uint64_t progressSeen_ = 0;   // progress_ when a receive or wait last looked
};

}  // namespace netlib
