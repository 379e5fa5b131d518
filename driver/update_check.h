// The connect-time driver-update check: asks the host which driver version it offers and,
// when it differs from the one last taken or declined, hands over to the downloader.
#pragma once

#include <mutex>
#include <string>

// One check at a time in the process: the downloader's state is process-wide, so a check
// that finds this taken (another environment's first connection connecting at the same
// time) is skipped, not queued.
std::mutex& UpdateCheckLock();

// LastKnownVersion's default: the driver's own version in "%02d%02d%04d" form.
std::string DefaultLastKnownVersion();
