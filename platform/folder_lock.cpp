#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

// How often a waiter looks again. A blocking flock cannot be given a time limit without a
// signal, and a library must not take a signal over from its application.
constexpr std::chrono::milliseconds kRetryStep{10};

}  // namespace

FolderLock::FolderLock(const std::string& folder, std::chrono::milliseconds limit) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            state_ = FolderLockState::kHeld;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            state_ = FolderLockState::kUnavailable;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            state_ = FolderLockState::kTimedOut;
            return;
        }
        std::this_thread::sleep_for(kRetryStep);
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace platform
