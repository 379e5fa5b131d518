// What the fuzz programs share: a scratch folder of the process (on a memory file system when
// there is one, so the writes of every run cost little) that goes when the process ends, whole
// files written into it, and the input cut into NUL-separated parts.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzsupport {

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Removes a folder and everything under it, never following a link.
inline void RemoveTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

class ScratchFolder {
public:
    ScratchFolder() {
        struct stat info {};
        const char* tmp = std::getenv("TMPDIR");
        std::string base = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
                                   ::access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : (tmp && tmp[0] == '/' ? tmp : "/tmp");
        RemoveStale(base);
        std::string pattern = base + "/velmfuzz." + std::to_string(::getpid()) + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() { RemoveTree(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    // A run that crashed never reached the destructor: its folder goes when the next run of
    // any fuzz program finds its process gone.
    static void RemoveStale(const std::string& base) {
        DIR* dir = ::opendir(base.c_str());
        if (!dir) return;
        std::vector<std::string> stale;
        while (const dirent* e = ::readdir(dir)) {
            unsigned long pid = 0;
            char rest[16];
            if (std::sscanf(e->d_name, "velmfuzz.%lu.%15s", &pid, rest) == 2 &&
                ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                stale.push_back(base + "/" + e->d_name);
        }
        ::closedir(dir);
        for (const std::string& path : stale) RemoveTree(path);
    }

    std::string path_;
};

// The process's scratch folder, made on first use and removed at exit.
inline const std::string& Scratch() {
    static ScratchFolder folder;
    return folder.path();
}

inline void WriteWhole(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) std::abort();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

// The settings folder of the profile module (VELMSQL_CONFIG_DIR), inside the scratch folder.
inline const std::string& ConfigFolder() {
    static const std::string folder = [] {
        std::string path = Scratch() + "/config";
        if (::mkdir(path.c_str(), 0700) != 0) std::abort();
        ::setenv("VELMSQL_CONFIG_DIR", path.c_str(), 1);
        return path;
    }();
    return folder;
}

// The parts of the input between NULs; a last part without its NUL counts too.
inline std::vector<std::string> SplitOnNul(std::string_view text, size_t maxParts) {
    std::vector<std::string> parts;
    while (!text.empty() && parts.size() < maxParts) {
        const size_t nul = text.find('\0');
        parts.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return parts;
}

// An invariant of the code under test did not hold: a finding, reported as a crash.
[[noreturn]] inline void Broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace fuzzsupport
