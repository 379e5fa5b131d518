// An exclusive advisory lock (flock) on a folder, held while a file in it is read, changed
// and written back by a writer that other processes run at the same time. The lock is on the
// folder, not the file: it is there before the file is, and it outlives a writer that
// replaces the file. Each holder opens the folder itself, so threads of one process exclude
// each other as well. The wait for it is bounded.
//
// One file may be reached by several names: a link to it from another folder, a name through a
// linked folder. Writers that meet under different names must still take turns, so the folder
// to lock is the one the file really lives in (ResolvedFolderOf), never the folder its name
// happens to show.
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

// The folder a file really lives in, as an absolute path without links: the file's own chain
// of symbolic links followed to its end, and the links and dot names of the folders on the way
// resolved. A name whose end does not exist yet (a file not made, a dangling link) resolves as
// far as its links and folders exist: a writer that opens it creates the file there. A folder
// that cannot be resolved (missing, no access) is given as named.
std::string ResolvedFolderOf(const std::string& file);

}  // namespace platform
