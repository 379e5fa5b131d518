#include "installer/library_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Writes a complete copy of source to a new hidden file in target's folder and names it in
// temporary. On failure nothing is left behind.
int CopyToTemporary(const std::string& source, const std::string& target, std::string& temporary) {
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    std::string::size_type slash = target.rfind('/');
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    temporary = target.substr(0, start) + "." + target.substr(start) + ".XXXXXX";
    UniqueFd out(mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) return errno;
    int err = CopyContent(in.get(), out.get());
    if (err == 0 && fchmod(out.get(), kLibraryMode) != 0) err = errno;
    // The new name must never point at a library whose bytes are not on the disk yet.
    if (err == 0 && fsync(out.get()) != 0) err = errno;
    if (out.Close() != 0 && err == 0) err = errno;
    if (err != 0) unlink(temporary.c_str());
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

}  // namespace qvlinstall
