#include "installer/library_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

namespace qvlinstall {
namespace {

struct ErrnoCode {
    int err;
    int code;
};

// errno values and the codes the messages show for them. Whatever else fails is a general
// failure: the message's text, from strerror, still names it exactly.
constexpr ErrnoCode kSystemErrorCodes[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, 3},  // the path's folder is not there
    {EACCES, 5},   // access denied
    {EPERM, 5},
    {EISDIR, 5},
    {EROFS, 5},
    {EEXIST, kErrorAlreadyExists},
    {ENOSPC, 112},  // the disk is full
};
constexpr int kErrorGeneralFailure = 31;

// Libraries are installed readable by all, written by their owner.
constexpr mode_t kLibraryMode = 0644;

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Closes now, for the error that a close can report (a delayed write).
    int Close() {
        int result = close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

int WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int CopyContent(int in, int out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (int err = WriteAll(out, buffer, static_cast<size_t>(n))) return err;
    }
}

// A temporary copy is named after its target: the target's name behind a dot, then a dot and
// six letters or digits, as mkostemp fills in its pattern.
constexpr std::string_view kTemporaryPattern = "XXXXXX";
constexpr std::string_view kTemporaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string TemporaryPrefix(const std::string& name) { return "." + name + "."; }

bool IsTemporaryName(std::string_view entry, const std::string& name) {
    const std::string prefix = TemporaryPrefix(name);
    if (entry.size() != prefix.size() + kTemporaryPattern.size() || !entry.starts_with(prefix))
        return false;
    entry.remove_prefix(prefix.size());
    return entry.find_first_not_of(kTemporaryLetters) == std::string_view::npos;
}

// Gives the unnamed file open at `fd` a fresh name of the pattern `temporary` ends in; a name
// another file holds is passed over. Linking through /proc needs no privilege.
int NameUnnamedFile(int fd, std::string& temporary) {
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    const size_t letters = temporary.size() - kTemporaryPattern.size();
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, kTemporaryLetters.size() - 1);
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        for (size_t i = letters; i < temporary.size(); ++i)
            temporary[i] = kTemporaryLetters[pick(random)];
        if (linkat(AT_FDCWD, byDescriptor.c_str(), AT_FDCWD, temporary.c_str(),
                   AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Writes a complete copy of source to a new hidden file in target's folder and names it in
// temporary. On failure nothing is left behind. Where the file system allows it the copy has
// no name until its bytes are on the disk, so that a run killed while copying leaves nothing;
// elsewhere it is written under its temporary name, which a later run removes.
int CopyToTemporary(const std::string& source, const std::string& target, std::string& temporary) {
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    std::string::size_type slash = target.rfind('/');
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = start == 0 ? "." : target.substr(0, start);
    temporary = target.substr(0, start) + TemporaryPrefix(target.substr(start)) +
                std::string(kTemporaryPattern);
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kLibraryMode);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        // EISDIR: a kernel that knows no unnamed files; EOPNOTSUPP: a file system without them.
        if (errno != EISDIR && errno != EOPNOTSUPP) return errno;
        fd = mkostemp(temporary.data(), O_CLOEXEC);
    }
    UniqueFd out(fd);
    if (out.get() < 0) return errno;
    int err = CopyContent(in.get(), out.get());
    if (err == 0 && fchmod(out.get(), kLibraryMode) != 0) err = errno;
    // The new name must never point at a library whose bytes are not on the disk yet.
    if (err == 0 && fsync(out.get()) != 0) err = errno;
    bool named = !unnamed;
    if (err == 0 && unnamed) {
        err = NameUnnamedFile(out.get(), temporary);
        named = err == 0;
    }
    if (out.Close() != 0 && err == 0) err = errno;
    if (err != 0 && named) unlink(temporary.c_str());
    return err;
}

}  // namespace

int SystemErrorCode(int err) {
    for (const ErrnoCode& entry : kSystemErrorCodes)
        if (entry.err == err) return entry.code;
    return kErrorGeneralFailure;
}

int ReplaceLibrary(const std::string& source, const std::string& target) {
    std::string temporary;
    if (int err = CopyToTemporary(source, target, temporary)) return err;
    if (rename(temporary.c_str(), target.c_str()) == 0) return 0;
    int err = errno;
    unlink(temporary.c_str());
    return err;
}

int AddLibrary(const std::string& source, const std::string& target) {
    std::string temporary;
    if (int err = CopyToTemporary(source, target, temporary)) return err;
    // link() gives the copy its name only where there is none (EEXIST otherwise).
    int err = link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    unlink(temporary.c_str());
    return err;
}

int DeleteLibrary(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

void RemoveTemporaryCopies(const std::string& folder, const std::vector<std::string>& names) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        for (const std::string& name : names) {
            if (!IsTemporaryName(entry->d_name, name)) continue;
            // Only files: whatever else has such a name is not the installer's.
            struct stat st;
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

}  // namespace qvlinstall
