#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace platform {
namespace {

// How often a waiter looks again. A blocking flock cannot be given a time limit without a
// signal, and a library must not take a signal over from its application.
constexpr std::chrono::milliseconds kRetryStep{10};

// Links followed before a name counts as a loop: the kernel's own limit for one path.
constexpr int kMaxLinks = 40;

// The folder part of a path as the path names it: "." for a bare name, "/" for a name in the
// root.
std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder with its links and dot names resolved, or as named when it cannot be: then no
// lock can be taken in it either, and nothing is written there.
std::string RealFolder(const std::string& folder) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : folder;
}

// What a symbolic link names; nothing when the path is no link (a file, a folder, nothing).
std::optional<std::string> LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<size_t>(length));
}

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

std::string ResolvedFolderOf(const std::string& file) {
    std::string path = file;
    std::string folder = RealFolder(FolderOf(path));
    // The file's own links are followed one by one, not by realpath: it fails on a link whose
    // end is not there yet, and such a name is still written through.
    for (int links = 0; links < kMaxLinks; ++links) {
        const std::optional<std::string> target =
            LinkTarget((folder == "/" ? "" : folder) + "/" + NameOf(path));
        if (!target) break;
        // A relative target counts from the folder the link is in.
        path = target->front() == '/' ? *target : folder + "/" + *target;
        folder = RealFolder(FolderOf(path));
    }
    return folder;
}

}  // namespace platform
