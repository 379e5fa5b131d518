// A driver image as the host sends it, as any bytes: the input is the image (in a memory
// file), unpacked into a fresh target folder that is removed after each run. Whatever the
// image says, nothing may land beside the target folder.
#include "downloader/pack_reader.h"
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxInput = 16 * 1024;

// The entries of the run's folder other than "." and "..".
int CountEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) std::abort();
    int count = 0;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    ::closedir(dir);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    static const std::string run = [] {
        std::string path = fuzzsupport::Scratch() + "/run";
        if (::mkdir(path.c_str(), 0700) != 0) std::abort();
        return path;
    }();
    const std::string target = run + "/target";
    if (::mkdir(target.c_str(), 0700) != 0) std::abort();

    downloader::Fd image(::memfd_create("image", MFD_CLOEXEC));
    if (image.get() < 0) std::abort();
    std::string_view bytes = fuzzsupport::AsText(data, size);
    while (!bytes.empty()) {
        const ssize_t n = ::write(image.get(), bytes.data(), bytes.size());
        if (n <= 0) std::abort();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    {
        downloader::Fd folder(downloader::OpenTargetFolder(target));
        if (folder.get() < 0) std::abort();
        std::string failure;
        const int result =
            downloader::UnpackImage(image.get(), "image", folder.get(), target, failure);
        if ((result == 0) != failure.empty()) fuzzsupport::Broken("result and failure text");
    }
    if (CountEntries(run) != 1) fuzzsupport::Broken("the image wrote beside its target folder");
    fuzzsupport::RemoveTree(target);
    return 0;
}
