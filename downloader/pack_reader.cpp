// The PACK reader. One image at a time: the state lives in a PackReader for the length of one
// unpack, so two unpacks never share a checksum (the process-wide lock of the exports keeps
// them apart anyway).
#include "downloader/pack_reader.h"

#include "platform/dialog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace downloader {
namespace {

// The reader's messages: each is a box with the message as its caption and a path as its
// text; the step that raised it then fails.
enum class PackError {
    WrongFileSize,
    BadMagic,
    MissingIdBeg,
    WrongVersion,
    BufferTooLarge,
    ShortRead,
    CorruptNameLength,
    CorruptName,
    BadType,
    NestedTooDeep,
    PathTooLong,
    ExpectedIdData,
    BadDataSize,
    ShortWrite,
    FileSizeMismatch,
    ExpectedFilEnd,
    FileChecksum,
    ImageChecksum,
    ImageSizeMismatch,
};

struct PackMessage {
    PackError error;
    const char* caption;
};

constexpr PackMessage kPackMessages[] = {
    {PackError::WrongFileSize, "Wrong file size"},
    {PackError::BadMagic, "Bad Magic"},
    {PackError::MissingIdBeg, "Missing ID_BEG"},
    {PackError::WrongVersion, "Wrong version"},
    {PackError::BufferTooLarge, "Buffer size too large"},
    {PackError::ShortRead, "Bytes read != Requested"},
    {PackError::CorruptNameLength, "Corrupt name length"},
    {PackError::CorruptName, "Corrupt name"},
    {PackError::BadType, "Bad Type, expected FIL_BEG, DIR_BEG, DIR_END or END"},
    {PackError::NestedTooDeep, "Folders nested too deep"},
    {PackError::PathTooLong, "Path too long"},
    {PackError::ExpectedIdData, "Wrong type - expected ID_DATA"},
    {PackError::BadDataSize, "Bad Data Size"},
    {PackError::ShortWrite, "Bytes written != Bytes Read"},
    {PackError::FileSizeMismatch, "File size mismatch"},
    {PackError::ExpectedFilEnd, "Wrong Type - expected FIL_END"},
    {PackError::FileChecksum, "Checksum error"},
    {PackError::ImageChecksum, "Checksum mismatch"},
    {PackError::ImageSizeMismatch, "File size mismatch"},
};

constexpr bool MessagesInOrder() {
    for (size_t i = 0; i < std::size(kPackMessages); ++i)
        if (static_cast<size_t>(kPackMessages[i].error) != i) return false;
    return true;
}
static_assert(MessagesInOrder(), "kPackMessages is indexed by PackError");

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Reads `n` bytes, retrying short reads of the kernel: the count read, or -1 on an error.
ssize_t ReadFully(int fd, unsigned char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Writes `n` bytes, retrying short writes of the kernel: the count written. A full disk or
// the process's file-size limit shows as a short count followed by an error (or the error
// alone), so both end the count here.
size_t WriteFully(int fd, const unsigned char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, buffer + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}

// A name from the image becomes one component of a path: nothing that could climb out of
// the target folder, reach into another folder or hide in a terminal's output.
bool NameIsSafe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

class PackReader {
public:
    PackReader(int fd, std::string_view imagePath) : fd_(fd), imagePath_(imagePath) {}

    int Open();
    int ExtractEntries(int folderFd, const std::string& folder, int depth);
    int Close();

private:
    int ExtractDir(int folderFd, const std::string& folder, int depth);
    int ExtractFile(int folderFd, const std::string& folder);
    int Read(unsigned char* buffer, size_t n);
    int ReadType(uint16_t& type);
    int ReadName(std::string& name);
    int Join(const std::string& folder, const std::string& name, std::string& path);
    int ReadChecksumField(PackError mismatch, const std::string& text);
    int Fail(PackError error, const std::string& text);

    int fd_;
    std::string imagePath_;
    uint32_t checksum_ = 0;  // signed 32-bit, wrapping: kept unsigned so the wrap is defined
    uint32_t total_ = 0;
};

int PackReader::Fail(PackError error, const std::string& text) {
    ::MessageBox(nullptr, text.c_str(), kPackMessages[static_cast<size_t>(error)].caption, MB_OK);
    return -1;
}

int PackReader::Read(unsigned char* buffer, size_t n) {
    const ssize_t got = ReadFully(fd_, buffer, n);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) != n) return Fail(PackError::ShortRead, imagePath_);
    total_ += static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i)
        checksum_ += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(buffer[i])));
    return 0;
}

int PackReader::ReadType(uint16_t& type) {
    unsigned char raw[2];
    if (Read(raw, 2) != 0) return -1;
    type = Le16(raw);
    return 0;
}

int PackReader::ReadName(std::string& name) {
    uint16_t length = 0;
    if (ReadType(length) != 0) return -1;
    if (length >= 256) return Fail(PackError::CorruptNameLength, imagePath_);
    unsigned char raw[256];
    if (Read(raw, length) != 0) return -1;
    name.assign(reinterpret_cast<const char*>(raw), length);
    if (!NameIsSafe(name)) return Fail(PackError::CorruptName, imagePath_);
    return 0;
}

int PackReader::Join(const std::string& folder, const std::string& name, std::string& path) {
    path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (path.size() >= PATH_MAX) return Fail(PackError::PathTooLong, folder);
    return 0;
}

int PackReader::Open() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size < 4) return -1;
    if (::lseek(fd_, info.st_size - 4, SEEK_SET) < 0) return -1;
    unsigned char raw[4];
    if (ReadFully(fd_, raw, 4) != 4) return -1;
    if (static_cast<off_t>(Le32(raw)) != info.st_size)
        return Fail(PackError::WrongFileSize, imagePath_);
    if (::lseek(fd_, 0, SEEK_SET) < 0) return -1;
    checksum_ = 0;
    total_ = 0;

    unsigned char header[10];
    if (Read(header, 4) != 0) return -1;
    if (std::memcmp(header, "PACK", 4) != 0) return Fail(PackError::BadMagic, imagePath_);
    uint16_t value = 0;
    if (ReadType(value) != 0) return -1;
    if (value != ID_BEG) return Fail(PackError::MissingIdBeg, imagePath_);
    if (ReadType(value) != 0) return -1;
    if (value != kPackVersion) return Fail(PackError::WrongVersion, imagePath_);
    if (ReadType(value) != 0) return -1;
    if (value > kPackBlock) return Fail(PackError::BufferTooLarge, imagePath_);
    return 0;
}

// Every output is reached from its folder's descriptor by one name: a folder swapped for a
// link after it was made is never walked through, whatever its path names later.
int PackReader::ExtractEntries(int folderFd, const std::string& folder, int depth) {
    for (;;) {
        uint16_t type = 0;
        if (ReadType(type) != 0) return -1;
        int result = 0;
        switch (type) {
        case END:
        case DIR_END:
            return 0;
        case FIL_BEG:
            result = ExtractFile(folderFd, folder);
            break;
        case DIR_BEG:
            result = ExtractDir(folderFd, folder, depth + 1);
            break;
        default:
            return Fail(PackError::BadType, folder);
        }
        if (result != 0) return result;
    }
}

int PackReader::ExtractDir(int folderFd, const std::string& folder, int depth) {
    std::string name;
    if (ReadName(name) != 0) return -1;
    if (depth > kMaxPackDepth) return Fail(PackError::NestedTooDeep, folder);
    std::string path;
    if (Join(folder, name, path) != 0) return -1;
    // The folder is made here, or an existing real one is taken; a link in its place is
    // never entered.
    if (::mkdirat(folderFd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    Fd sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return -1;
    return ExtractEntries(sub.get(), path, depth);
}

int PackReader::ExtractFile(int folderFd, const std::string& folder) {
    std::string name;
    if (ReadName(name) != 0) return -1;
    std::string path;
    if (Join(folder, name, path) != 0) return -1;
    // Opened without O_TRUNC and emptied only once it proves to be a file of its own: a hard
    // link would empty a file elsewhere. O_NONBLOCK keeps a FIFO in its place from holding
    // the open for ever; it changes nothing for a regular file.
    Fd out(::openat(folderFd, name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (out.get() < 0) return -1;
    struct stat info {};
    if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        ::ftruncate(out.get(), 0) != 0)
        return -1;

    unsigned char fixed[12];
    if (Read(fixed, 12) != 0) return -1;
    const auto size = static_cast<int32_t>(Le32(fixed));
    const auto time = static_cast<int64_t>(Le64(fixed + 4));

    int64_t written = 0;
    unsigned char data[kPackBlock];
    while (size > 0 && written < size) {
        uint16_t type = 0;
        if (ReadType(type) != 0) return -1;
        if (type != ID_DATA) return Fail(PackError::ExpectedIdData, path);
        uint16_t length = 0;
        if (ReadType(length) != 0) return -1;
        if (length > kPackBlock) return Fail(PackError::BadDataSize, path);
        if (Read(data, length) != 0) return -1;
        written += length;
        if (WriteFully(out.get(), data, length) != length) return Fail(PackError::ShortWrite, path);
    }

    // Dated through the descriptor before closing: the path could be swapped meanwhile.
    const struct timespec times[2] = {{static_cast<time_t>(time), 0},
                                      {static_cast<time_t>(time), 0}};
    if (::futimens(out.get(), times) != 0) return -1;
    if (out.Close() != 0) return -1;

    // A negative size can never be met: no data makes it, so it is a mismatch too.
    if (written != size) return Fail(PackError::FileSizeMismatch, path);
    uint16_t type = 0;
    if (ReadType(type) != 0) return -1;
    if (type != FIL_END) return Fail(PackError::ExpectedFilEnd, path);
    return ReadChecksumField(PackError::FileChecksum, path);
}

int PackReader::ReadChecksumField(PackError mismatch, const std::string& text) {
    const uint32_t expected = checksum_;
    unsigned char raw[4];
    if (Read(raw, 4) != 0) return -1;
    if (Le32(raw) != expected) return Fail(mismatch, text);
    return 0;
}

int PackReader::Close() {
    if (ReadChecksumField(PackError::ImageChecksum, imagePath_) != 0) return -1;
    unsigned char raw[4];
    if (Read(raw, 4) != 0) return -1;
    if (Le32(raw) != total_) return Fail(PackError::ImageSizeMismatch, imagePath_);
    return 0;
}

}  // namespace

int OpenTargetFolder(const std::string& path) {
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid())
        return -1;
    return folder.Release();
}

int UnpackImage(int imageFd, std::string_view imagePath, int targetFd, std::string_view target,
                std::string& failure) {
    PackReader reader(imageFd, imagePath);
    if (reader.Open() != 0) {
        failure = kUnpackOpenFailed;
        return -1;
    }
    if (reader.ExtractEntries(targetFd, std::string(target), 0) != 0) {
        failure = kUnpackCorrupt;
        return -1;
    }
    if (reader.Close() != 0) {
        failure = kUnpackCloseFailed;
        return -1;
    }
    return 0;
}

int DLDUnpackImage(const char* target, char* buffer, size_t capacity) {
    if (!target || !buffer || capacity == 0) return -1;
    const std::string imagePath(buffer, strnlen(buffer, capacity));
    std::string failure;
    int result = -1;
    Fd image(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (image.get() < 0) {
        failure = kUnpackOpenFailed;
    } else {
        Fd folder(OpenTargetFolder(target));
        if (folder.get() < 0)
            failure = kUnpackCorrupt;
        else
            result = UnpackImage(image.get(), imagePath, folder.get(), target, failure);
        if (image.Close() != 0 && result == 0) {
            failure = kUnpackCloseFailed;
            result = -1;
        }
    }
    if (result != 0) {
        const size_t n = std::min(failure.size(), capacity - 1);
        std::memcpy(buffer, failure.data(), n);
        buffer[n] = '\0';
    }
    return result;
}

}  // namespace downloader
