#include "netlib/session_table.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace netlib {

namespace {

// Sessions a forked child inherited can be neither ended nor destroyed in the child (ending
// one would shut down the link its parent still uses); they are kept here, reachable, until
// the child exits.
void KeepInherited(std::shared_ptr<Session> session) {
    static auto* kept = new std::vector<std::shared_ptr<Session>>;
    kept->push_back(std::move(session));
}

}  // namespace

SessionTable::~SessionTable() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [number, session] : entries_) {
            if (!session) continue;
            if (session->Inherited())
                KeepInherited(std::move(session));
            else
                open.push_back(std::move(session));
        }
        entries_.clear();
    }
    for (const auto& session : open) session->Close();
}

SessionTable& SessionTable::Instance() {
    static SessionTable table;
    return table;
}

// Registered when the library is loaded, before any thread can call it, and not at the table's
// first use: a fork while another thread was still building the table would leave the child's
// copy of its guard taken for ever, and the child's first call waiting on it. The prepare
// handler's Instance() waits for a table another thread is building. The handlers go with the
// library when it is unloaded.
const bool SessionTable::forkHandlers_ = [] {
    ::pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
    return true;
}();

void SessionTable::LockForFork() { Instance().mu_.lock(); }

void SessionTable::UnlockAfterFork() { Instance().mu_.unlock(); }

uint16_t SessionTable::Reserve() {
    std::lock_guard<std::mutex> lock(mu_);
    uint16_t number = last_;
    for (uint32_t tries = 0; tries < highest_; ++tries) {
        number = number >= highest_ ? 1 : static_cast<uint16_t>(number + 1);
        if (entries_.try_emplace(number).second) {
            last_ = number;
            return number;
        }
    }
    return 0;
}

void SessionTable::Fill(uint16_t number, std::shared_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[number] = std::move(session);
}

void SessionTable::Release(uint16_t number) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(number);
}

std::shared_ptr<Session> SessionTable::Find(uint16_t number) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = entries_.find(number);
    if (it == entries_.end() || !it->second || it->second->Inherited()) return nullptr;
    return it->second;
}

std::shared_ptr<Session> SessionTable::Remove(uint16_t number) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = entries_.find(number);
    if (it == entries_.end() || !it->second || it->second->Inherited()) return nullptr;
    std::shared_ptr<Session> session = std::move(it->second);
    entries_.erase(it);
    return session;
}

}  // namespace netlib
