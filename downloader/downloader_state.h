// What the downloader's two exports share: the module's handle and state, the one lock that
// keeps them apart, and the flat calls to the host.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// The module state: one set per process, guarded by DownloaderLock().
struct DownloadState {
    std::string DownloadPath;  // the base folder, later the target folder
    std::string ImageFile;     // the settings' image path, written back unchanged
    std::string IniFile;       // the caller's settings-file name
    std::string VersionId;     // the version identifier shown in the folder dialog
};

// Bounds of the state's texts; longer ones are refused, never cut.
constexpr size_t kMaxIniFile = 31;
constexpr size_t kMaxVersionId = 31;
constexpr size_t kMaxDownloadPath = 63;

DownloadState& State();
std::mutex& DownloaderLock();
HINSTANCE ModuleHandle();

// A reply as the downloader reads it: the status (byte 0 of the status area; 0 without
// one) and the message at the position byte 2 gives, counted from 0, read only inside the
// received data and up to a NUL.
struct HostAnswer {
    uint8_t status = 0;
    uint32_t received = 0;
    std::string message;
};

// The downloader's limit on the host: each reply must have come whole within this time of the
// wait's start. A host that stops answering, stops inside a reply or sends it a byte at a
// time ends the call with WKZ_WAIT_TIMEOUT, a network error to the caller, instead of holding
// the connect (and the lock) for ever.
constexpr uint32_t kHostWaitMillis = 30000;
// Tests shorten the wait; 0 puts kHostWaitMillis back.
void SetHostWaitLimit(uint32_t millis);

// The largest image taken when the host announces no size (a total of 0 or less): a host that
// streams blocks for ever would otherwise fill the temporary folder.
constexpr uint64_t kUnknownSizeImageLimit = uint64_t{256} << 20;
// Tests lower the cap; 0 puts kUnknownSizeImageLimit back.
void SetUnknownSizeImageLimit(uint64_t bytes);

// Sends a request with no qualifier; the network library's result.
uint16_t SendRequest(uint16_t session, uint16_t function, std::string_view body);
// Waits for the reply into `data` (its size is the capacity), at most the host wait limit
// for the whole of it. A reply larger than `data` gives WKZ_FLAT_TOO_LARGE with the part that
// fits placed.
uint16_t ReceiveReply(uint16_t session, std::vector<char>& data, HostAnswer& answer);

}  // namespace downloader
