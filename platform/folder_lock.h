// An exclusive advisory lock (flock) on a folder, held while a file in it is read, changed
// and written back by a writer that other processes run at the same time. The lock is on the
// folder, not the file: it is there before the file is, and it outlives a writer that
// replaces the file. Each holder opens the folder itself, so threads of one process exclude
// each other as well. The wait for it is bounded.
#pragma once

#include <chrono>
#include <string>

namespace platform {

enum class FolderLockState {
    kHeld,         // ours until the object goes
    kNotOpened,    // the folder cannot be opened (missing, not a folder, no access)
    kUnavailable,  // its file system keeps no such locks
    kTimedOut,     // another holder kept it for the whole limit
};

class FolderLock {
public:
    FolderLock(const std::string& folder, std::chrono::milliseconds limit);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    FolderLockState state() const { return state_; }

private:
    int fd_ = -1;
    FolderLockState state_ = FolderLockState::kNotOpened;
};

// The folder part of a file path as the path names it: "." for a bare name, "/" for a file
// in the root.
std::string FolderOf(const std::string& path);

}  // namespace platform
