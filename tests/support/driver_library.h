// Loads a built library of the system directly with dlopen, to call its exports without a
// driver manager.
#pragma once

#include <dlfcn.h>

#include <string>

namespace testsupport {

class DriverLibrary {
public:
    explicit DriverLibrary(const std::string& file = "libqvlsql64.so")
        : handle_(dlopen((std::string(VELM_LIB_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    }
    ~DriverLibrary() { Close(); }
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    static std::string Error() {
        const char* text = dlerror();
        return text ? text : "";
    }
    // Unloads now; the library's process detach runs.
    void Close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }
    template <typename Fn>
    Fn Get(const char* name) const {
        return handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_;
};

}  // namespace testsupport
