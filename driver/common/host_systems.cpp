#include "driver/common/host_systems.h"

#include "driver/common/trace.h"
#include "netlib/winwkz.h"
#include "platform/dialog.h"

#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr int kSystemList = 403;
constexpr uint16_t kFirstSize = 1024;

struct FreeBlock {
    void operator()(char* p) const { std::free(p); }
};
using NameBuffer = std::unique_ptr<char[], FreeBlock>;

NameBuffer TakeBuffer(uint16_t size) {
    return NameBuffer(static_cast<char*>(std::calloc(size, 1)));
}

}  // namespace

BOOL SetSystems(SetupDlgRecord*, HWND hdlg) {
    uint16_t capacity = kFirstSize;
    NameBuffer buffer = TakeBuffer(capacity);
    if (!buffer) return FALSE;
    if (IsTraceDetail()) TraceMsg("SetSystems: name buffer %u bytes", capacity);

    uint16_t size = capacity;
    uint16_t count = WkzGetSystemNames(buffer.get(), &size);
    if (count == 0 && size > capacity) {
        // Too small: the library said how much it needs. Asked once more only; a list that
        // grew again in between reads as no systems.
        capacity = size;
        buffer = TakeBuffer(capacity);
        if (!buffer) return FALSE;
        if (IsTraceDetail()) TraceMsg("SetSystems: name buffer enlarged to %u bytes", capacity);
        size = capacity;
        count = WkzGetSystemNames(buffer.get(), &size);
    }
    if (IsTraceDetail()) TraceMsg("SetSystems: %u host systems", count);

    // The names are the library's bytes: read only within what it says it wrote (and never
    // past the buffer), each up to its NUL; an empty name or a name without its NUL ends it.
    std::string_view rest(buffer.get(), size < capacity ? size : capacity);
    for (uint16_t i = 0; i < count && !rest.empty(); ++i) {
        const size_t end = rest.find('\0');
        if (end == 0 || end == std::string_view::npos) break;
        SendDlgItemMessage(hdlg, kSystemList, CB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(rest.data()));
        rest.remove_prefix(end + 1);
    }
    return TRUE;
}
