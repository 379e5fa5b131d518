// The reader of driver images: a "PACK" file holding a file set, unpacked into a target
// folder while its per-file and overall checksums and its length are checked.
//
// An image comes from the host, so its names are checked before any path is made from
// them: a name that is empty, "." or "..", or holds "/", NUL or another control character
// is refused, folders nest at most kMaxPackDepth levels and paths stay within PATH_MAX.
// Outputs and folders are never reached through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>

namespace downloader {

// Record types of an image.
enum PackType : uint16_t {
    ID_BEG = 0,
    END = 1,
    DIR_BEG = 2,
    DIR_END = 3,
    FIL_BEG = 4,
    FIL_END = 5,
    ID_DATA = 6,
};

constexpr uint16_t kPackVersion = 1;
constexpr uint16_t kPackBlock = 4096;  // the largest data record and buffer size
constexpr int kMaxPackDepth = 32;

// The texts DLDUnpackImage leaves for its caller, in the order of the steps that fail.
constexpr const char* kUnpackOpenFailed = "Unable to open setup image file!";
constexpr const char* kUnpackCorrupt = "Image file corrupt!";
constexpr const char* kUnpackCloseFailed = "Error on closing image file!";

// Closes a descriptor it owns on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result.
    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 ? 0 : ::close(fd);
    }
    // Hands the descriptor to the caller.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Opens a target folder: the descriptor, or -1 unless `path` names a real folder (not a link)
// of this user. Everything below it is then reached from the descriptor, never by path.
int OpenTargetFolder(const std::string& path);

// Unpacks the image read from `imageFd` (from its start; the descriptor stays open) into
// the folder `targetFd`; `imagePath` and `target` only name the image and the folder in the
// reader's message boxes. 0, or -1 with one of the three texts above in `failure`.
int UnpackImage(int imageFd, std::string_view imagePath, int targetFd, std::string_view target,
                std::string& failure);

// DLDUnpackImage: `buffer` (capacity bytes) holds the image's path on entry and the failure
// text on -1.
int DLDUnpackImage(const char* target, char* buffer, size_t capacity);

}  // namespace downloader
