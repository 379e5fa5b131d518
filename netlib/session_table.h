// The process's sessions by number. One table per process: the driver, setup and downloader
// libraries all load this one library, so the downloader can work on the driver's session.
#pragma once

#include "netlib/session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace netlib {

class SessionTable {
public:
    // Numbers run from 1 to `highest`; tests use a small table to fill it.
    explicit SessionTable(uint16_t highest = 0xFFFF) : highest_(highest) {}
    // Closes every session still open (the library is being unloaded or the process ends),
    // so no reader thread outlives the code it runs.
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    static SessionTable& Instance();

    // Holds a number for a session being opened; 0 when every number is taken. Numbers are
    // handed out in turn after the last one given, skipping those in use, so a number that
    // was just freed is not given again at once and a stale one reads as unknown.
    uint16_t Reserve();
    // Gives the reserved number its session.
    void Fill(uint16_t number, std::shared_ptr<Session> session);
    // Gives up a reservation whose session could not be opened.
    void Release(uint16_t number);

    // The session of `number`; null for 0, a free number, one still being opened, or one
    // this process inherited through fork() (it belongs to the parent). The caller's
    // reference keeps the session alive while it works on it without the table's lock, so
    // calls on different sessions never wait for each other.
    std::shared_ptr<Session> Find(uint16_t number);
    // Takes the session out of the table; null when Find() would give null.
    std::shared_ptr<Session> Remove(uint16_t number);

private:
    // fork() while another thread holds the table's lock would leave the child's copy locked
    // for ever (its next call, or its exit, would wait on it): the lock is held across the
    // fork and let go on both sides.
    static void LockForFork();
    static void UnlockAfterFork();
    static const bool forkHandlers_;

    const uint16_t highest_;
    std::mutex mu_;
    std::unordered_map<uint16_t, std::shared_ptr<Session>> entries_;  // null: being opened
    uint16_t last_ = 0;
};

}  // namespace netlib
