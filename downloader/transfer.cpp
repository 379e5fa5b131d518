// The image transfer: the folder dialog, the blocks from the host into a private temporary
// file, the unpack into the target folder and the messages about it.
#include "downloader/downloader.h"
#include "downloader/downloader_state.h"
#include "downloader/pack_reader.h"
#include "driver/common/center_dialog.h"
#include "platform/dialog.h"
#include "platform/profile.h"
#include "protocol/host_protocol.h"
#include "resources/downloader_dialogs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace downloader {

namespace {

constexpr char kSection[] = "Download Parameters";
constexpr size_t kBlockSize = 16000;
constexpr char kBlockSizeText[] = "16000";
constexpr size_t kSettingsBuffer = 1024;  // the caller's settings buffer
constexpr uint8_t kEndOfImage = ReplyClass::kNoData;

constexpr char kErrorCaption[] = "Download Error!";
constexpr char kUnpackCaption[] = "Image unpack error!";
constexpr char kFolderExists[] =
    "The directory %s already exists! Would you like to overwrite it's contents?";
constexpr char kFolderInvalid[] = "The directory %s is invalid - Please choose another!";
constexpr char kServerError[] = "Server error during transfer!: ";
constexpr char kImageTooLarge[] = "image larger than announced";
constexpr char kCannotCreateImage[] = "Cannot create download image file!: ";
constexpr char kCompleted[] = "The installation file set for image file %s\nhas been copied to %s.";

std::atomic<uint64_t> unknownSizeImageLimit{kUnknownSizeImageLimit};

std::string Format(const char* pattern, const std::string& a, const std::string& b = {}) {
    const int n = std::snprintf(nullptr, 0, pattern, a.c_str(), b.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, a.c_str(), b.c_str());
    return out;
}

// A download error: the composed text, cut to what the caller's settings buffer holds.
void ShowDownloadError(std::string text) {
    if (text.size() > kSettingsBuffer - 1) text.resize(kSettingsBuffer - 1);
    ::MessageBox(nullptr, text.c_str(), kErrorCaption, MB_OK | MB_ICONERROR);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The block request: the version, 0xFE, the block size, 0xFE, the block number, 0xFF.
std::string BlockRequest(const std::string& version, long block) {
    std::string body = version;
    body += static_cast<char>(0xFE);
    body += kBlockSizeText;
    body += static_cast<char>(0xFE);
    body += std::to_string(block);
    body += static_cast<char>(0xFF);
    return body;
}

// The total size: an optional sign and the leading digits of the received bytes, as atol
// reads them, but never past the data.
long ReadTotal(const std::vector<char>& data, uint32_t received) {
    size_t i = 0;
    while (i < received && (data[i] == ' ' || data[i] == '\t')) ++i;
    bool negative = false;
    if (i < received && (data[i] == '-' || data[i] == '+')) negative = data[i++] == '-';
    long total = 0;
    for (; i < received && data[i] >= '0' && data[i] <= '9'; ++i)
        if (total < LONG_MAX / 10 - 10) total = total * 10 + (data[i] - '0');
    return negative ? -total : total;
}

// The folder of private temporary files: one per user, mode 0700, never a link.
bool PrivateTempFolder(std::string& folder) {
    const char* tmp = std::getenv("TMPDIR");
    folder = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    if (folder.back() != '/') folder += '/';
    folder += "velmsql-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// The image file: created by this call alone, and its name removed as soon as it exists, so
// the image lives only as long as its descriptor: a process killed in the middle of a
// transfer leaves nothing behind. The path only names the image in messages.
class ImageFile {
public:
    ~ImageFile() { Discard(); }
    bool Create() {
        std::string folder;
        if (!PrivateTempFolder(folder)) {
            path_ = folder + "/DOWNLOAD.IMG";
            return false;
        }
        std::string pattern = folder + "/DOWNLOAD.XXXXXX";
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        path_ = pattern;
        if (fd_ >= 0) ::unlink(path_.c_str());
        return fd_ >= 0;
    }
    bool Append(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The progress window, closed on every way out.
class ProgressWindow {
public:
    ~ProgressWindow() { Close(); }
    void Open(long total, const std::string& version);
    void Step() {
        if (!window_) return;
        SendDlgItemMessage(window_, IDC_DOWNLOAD_PROGRESS, PBM_STEPIT, 0, 0);
        UpdateWindow(window_);
    }
    void Close() {
        if (window_) DestroyWindow(window_);
        window_ = nullptr;
    }

private:
    HWND window_ = nullptr;
};

INT_PTR DLDProgressDlgProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtr(hdlg, DWLP_USER, lParam);
        CenterDialog(hdlg);
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hdlg, &paint);
        EndPaint(hdlg, &paint);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) DestroyWindow(hdlg);
        return TRUE;
    default:
        return FALSE;
    }
}

void ProgressWindow::Open(long total, const std::string& version) {
    window_ = CreateDialogParam(ModuleHandle(), MAKEINTRESOURCE(IDD_DOWNLOAD_PROGRESS),
                                GetActiveWindow(), DLDProgressDlgProc, 0);
    if (!window_) return;
    const long range = total / static_cast<long>(kBlockSize) + 1;
    SendDlgItemMessage(window_, IDC_DOWNLOAD_PROGRESS, PBM_SETRANGE, 0,
                       MAKELPARAM(0, static_cast<WORD>(range)));
    SendDlgItemMessage(window_, IDC_DOWNLOAD_PROGRESS, PBM_SETSTEP, 1, 0);
    // A version identifier without "." names no platform.
    const size_t point = version.find('.');
    const std::string number = version.substr(0, point);
    const std::string platform = point == std::string::npos ? "" : version.substr(point + 1);
    const std::string text = "Driver Version: '" + number + "' for 'Windows " + platform + "'";
    SetDlgItemText(window_, IDC_DOWNLOAD_TEXT, text.c_str());
}

INT_PTR DLDPathDlgProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtr(hdlg, DWLP_USER, lParam);
        CenterDialog(hdlg);
        SendDlgItemMessage(hdlg, IDC_DOWNLOAD_PATH, EM_LIMITTEXT, kMaxDownloadPath, 0);
        SetDlgItemText(hdlg, IDC_DOWNLOAD_PATH, State().DownloadPath.c_str());
        SetDlgItemText(hdlg, IDC_DOWNLOAD_VERSION, State().VersionId.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: {
            char path[kMaxDownloadPath + 1] = {};
            GetDlgItemText(hdlg, IDC_DOWNLOAD_PATH, path, sizeof path);
            State().DownloadPath = path;
            EndDialog(hdlg, 1);
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(hdlg, -2);
            return TRUE;
        case IDC_DOWNLOAD_IGNORE:
            EndDialog(hdlg, 0);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

}  // namespace

void SetUnknownSizeImageLimit(uint64_t bytes) {
    unknownSizeImageLimit = bytes ? bytes : kUnknownSizeImageLimit;
}

// Deletes what a folder holds and leaves the folder. Links are removed, never entered; a
// folder that cannot be listed is left alone and failures are not reported. The walk goes by
// descriptors: a folder swapped for a link between the look and the descent is not entered.
void DLDClearDirectory(int folderFd) {
    const int listFd = ::dup(folderFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat info {};
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            Fd sub(::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0) DLDClearDirectory(sub.get());
            ::unlinkat(folderFd, name, AT_REMOVEDIR);
        } else {
            ::unlinkat(folderFd, name, 0);
        }
    }
    ::closedir(dir);
}

namespace {

enum class FolderOutcome { Ready, AskAgain };

// Makes the target folder, or asks whether an existing one may be emptied; when ready, the
// folder is open in `folder`, and it is emptied and filled through that descriptor only.
FolderOutcome PrepareTarget(const std::string& target, bool absoluteOnly, Fd& folder) {
    auto invalid = [&] {
        ::MessageBox(nullptr, Format(kFolderInvalid, target).c_str(), kUnpackCaption,
                     MB_OK | MB_ICONERROR);
        return FolderOutcome::AskAgain;
    };
    // The target path later travels in the caller's settings buffer.
    if ((absoluteOnly && target.front() != '/') || target.size() >= kSettingsBuffer)
        return invalid();
    const bool made = ::mkdir(target.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return invalid();
    // A link in the target's place is refused: clearing or filling it would reach elsewhere.
    folder.Reset(OpenTargetFolder(target));
    if (folder.get() < 0) return invalid();
    if (made) return FolderOutcome::Ready;
    const int answer = ::MessageBox(nullptr, Format(kFolderExists, target).c_str(), kUnpackCaption,
                                    MB_YESNO | MB_ICONQUESTION);
    if (answer != IDYES) return FolderOutcome::AskAgain;
    DLDClearDirectory(folder.get());
    return FolderOutcome::Ready;
}

// The folder step: the target folder, or the call's result.
bool ChooseTarget(const std::string& folder, std::string& target, Fd& targetFd, int32_t& result) {
    DownloadState& state = State();
    if (state.IniFile.empty()) {
        state.ImageFile = "DOWNLOAD.IMG";
        target = folder;
        if (PrepareTarget(target, false, targetFd) == FolderOutcome::Ready) return true;
        result = -1;
        return false;
    }
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string defaultPath = home.empty() || home.back() == '/' ? home : home + "/";
    char value[kMaxDownloadPath + 1] = {};
    platform::GetPrivateProfileString(kSection, "DownloadPath", defaultPath.c_str(), value,
                                      sizeof value, state.IniFile.c_str());
    state.DownloadPath = value;
    platform::GetPrivateProfileString(kSection, "ImageFile", (defaultPath + "DOWNLOAD.IMG").c_str(),
                                      value, sizeof value, state.IniFile.c_str());
    state.ImageFile = value;
    for (;;) {
        const INT_PTR answer = DialogBoxParam(ModuleHandle(), MAKEINTRESOURCE(IDD_DOWNLOAD_PATH),
                                              nullptr, DLDPathDlgProc, 0);
        if (answer <= 0) {
            result = static_cast<int32_t>(answer);
            return false;
        }
        if (state.DownloadPath.empty() || state.DownloadPath.back() != '/')
            state.DownloadPath += '/';
        target = state.DownloadPath + folder;
        if (PrepareTarget(target, true, targetFd) == FolderOutcome::Ready) break;
    }
    platform::WritePrivateProfileString(kSection, "DownloadPath", state.DownloadPath.c_str(),
                                        state.IniFile.c_str());
    platform::WritePrivateProfileString(kSection, "ImageFile", state.ImageFile.c_str(),
                                        state.IniFile.c_str());
    state.DownloadPath = target;
    return true;
}

// A request for `block` (-1: the image's size) and its reply, reported as the transfer's
// first two exchanges report a failure: ":1" for the send, ":2" with the status and the
// lengths for the receive. Later blocks have texts of their own (":3", ":4").
uint16_t OpeningExchange(uint16_t session, const std::string& version, long block,
                         std::vector<char>& data, HostAnswer& answer) {
    if (uint16_t r = SendRequest(session, HostFn::kImageBlock, BlockRequest(version, block))) {
        ShowDownloadError("Network error during transfer!:1 ");
        return r;
    }
    if (uint16_t r = ReceiveReply(session, data, answer)) {
        ShowDownloadError("Network error during transfer!:2 " + Hex(r) +
                          "\nMaxlen=" + Hex(kBlockSize) + "\nActlen=" + Hex(answer.received));
        return r;
    }
    return 0;
}

int32_t Transfer(uint16_t session, const std::string& folder, const std::string& version,
                 char* settings) {
    std::string target;
    Fd targetFd;
    int32_t result = 0;
    if (!ChooseTarget(folder, target, targetFd, result)) return result;

    std::vector<char> data;
    try {
        data.assign(kBlockSize, '\0');
    } catch (const std::bad_alloc&) {
        ::MessageBox(nullptr, "Cannot Allocate DataBuffer Buffer", "QVLSQL", MB_OK);
        return -2;
    }
    SetCursor(LoadCursor(nullptr, IDC_WAIT));

    HostAnswer answer;
    if (uint16_t r = OpeningExchange(session, version, -1, data, answer)) return r;
    const long total = ReadTotal(data, answer.received);
    ProgressWindow progress;
    if (total > 0) progress.Open(total, version);

    long block = 1;
    if (uint16_t r = OpeningExchange(session, version, block, data, answer)) return r;
    if (answer.status != 0) {
        ShowDownloadError(kServerError + answer.message);
        return answer.status;
    }

    ImageFile image;
    if (!image.Create()) {
        ShowDownloadError(kCannotCreateImage + image.path());
        return -1;
    }
    uint64_t written = 0;
    for (;;) {
        written += answer.received;
        const uint64_t limit =
            total > 0 ? static_cast<uint64_t>(total) : unknownSizeImageLimit.load();
        if (written > limit) {
            ShowDownloadError(std::string(kServerError) + kImageTooLarge);
            return -1;
        }
        if (!image.Append(data.data(), answer.received)) {
            ShowDownloadError(kCannotCreateImage + image.path());
            return -1;
        }
        progress.Step();
        ++block;
        if (uint16_t r = SendRequest(session, HostFn::kImageBlock, BlockRequest(version, block))) {
            ShowDownloadError("Network error during transfer!:3 ");
            return r;
        }
        if (uint16_t r = ReceiveReply(session, data, answer)) {
            ShowDownloadError("Network error during transfer!:4 ");
            return r;
        }
        if (answer.status == 0) continue;
        if (answer.status != kEndOfImage) {
            ShowDownloadError(kServerError + answer.message);
            return answer.status;
        }
        break;
    }

    progress.Close();
    // The image is unpacked from the descriptor it was written to: its path is only named.
    std::snprintf(settings, kSettingsBuffer, "%s", image.path().c_str());
    std::string failure;
    if (UnpackImage(image.fd(), image.path(), targetFd.get(), target, failure) != 0) {
        std::snprintf(settings, kSettingsBuffer, "%s", failure.c_str());
        ShowDownloadError(failure);
        return -1;
    }
    ::MessageBox(nullptr, Format(kCompleted, version, target).c_str(), "Download Completed",
                 MB_OK | MB_ICONINFORMATION);
    return 0;
}

// A text from the caller, bounded: false when it has no terminator within `limit` + 1 bytes.
bool BoundedText(const char* text, size_t limit, std::string& out) {
    if (!text) return false;
    const size_t n = strnlen(text, limit + 1);
    if (n > limit) return false;
    out.assign(text, n);
    return true;
}

}  // namespace

}  // namespace downloader

int32_t DLDTransfer(uint16_t session, const char* folder, const char* version, char* settings) {
    using namespace downloader;
    std::lock_guard<std::mutex> hold(DownloaderLock());
    try {
        InitCommonControls();
        RegisterDownloaderResources(ModuleHandle());
        DownloadState& state = State();
        std::string folderName;
        // The folder is one name under the base folder, never a path.
        if (!settings || !BoundedText(folder, 31, folderName) || folderName.empty() ||
            folderName == "." || folderName == ".." || folderName.find('/') != std::string::npos ||
            !BoundedText(settings, kMaxIniFile, state.IniFile) ||
            !BoundedText(version, kMaxVersionId, state.VersionId))
            return -1;
        return Transfer(session, folderName, state.VersionId, settings);
    } catch (...) {
        return -1;
    }
}
