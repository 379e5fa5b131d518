#include "platform/profile.h"

#include "platform/ascii_case.h"
#include "platform/folder_lock.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kDefaultConfigDir = "/etc/velmsql";

// Settings files are a few kilobytes. Anything far larger is not one of ours, and reading
// it whole on every call (there is no cache) would be an easy way to stall every caller.
constexpr size_t kMaxFileSize = 4u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        if (IsControl(c)) return true;
    }
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A NUL read from a file would end the name or value as soon as the caller sees it as a C
// string, and inside a NUL-separated list it would forge a list entry; so it ends it here.
// The cut comes before the trim: blanks in front of the NUL would otherwise stay, and a name
// listed with them could never be looked up (look-ups trim the name they are given).
std::string_view CutAtNul(std::string_view s) {
    const size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

bool IsBareFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || IsControl(c)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// File contents as lines. The views point into the content string, which must outlive them.

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
    std::string_view text;  // without its line end
    std::string_view eol;   // "\n", "\r\n", or empty on a last line without one
    LineKind kind = LineKind::kOther;
    std::string_view name;   // section or key name
    std::string_view value;  // key value
};

Line ClassifyLine(std::string_view text, std::string_view eol) {
    Line line;
    line.text = text;
    line.eol = eol;
    const std::string_view t = Trim(text);
    if (t.empty()) {
        line.kind = LineKind::kBlank;
    } else if (t.front() == ';') {
        line.kind = LineKind::kComment;
    } else if (t.front() == '[') {
        // A header without its ']' still opens a section: ignoring it would silently move
        // the keys under it into the previous section.
        std::string_view inner = t.substr(1);
        const size_t close = inner.find(']');
        if (close != std::string_view::npos) inner = inner.substr(0, close);
        line.kind = LineKind::kSection;
        line.name = Trim(CutAtNul(inner));
    } else if (const size_t eq = t.find('='); eq != std::string_view::npos) {
        const std::string_view key = Trim(CutAtNul(t.substr(0, eq)));
        if (!key.empty()) {
            line.kind = LineKind::kKey;
            line.name = key;
            line.value = Trim(CutAtNul(t.substr(eq + 1)));
        }
    }
    return line;
}

// Hands each line of `content` to `visit` in order, until it returns false.
template <typename Visit>
void ForEachLine(std::string_view content, Visit visit) {
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? content.size() : nl;
        size_t textEnd = end;
        if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
        const size_t eolEnd = nl == std::string_view::npos ? content.size() : nl + 1;
        if (!visit(ClassifyLine(content.substr(pos, textEnd - pos),
                                content.substr(textEnd, eolEnd - textEnd))))
            return;
        pos = eolEnd;
    }
}

// For the writers, which edit the file as a whole. Readers walk the lines instead: a line
// record is many times the size of a short line, and a file of nothing but line ends would
// cost hundreds of megabytes on every read.
std::vector<Line> SplitLines(std::string_view content) {
    std::vector<Line> lines;
    ForEachLine(content, [&lines](const Line& line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

// Hands each key line of the first section named `section` to `visit`, until it returns false.
template <typename Visit>
void ForEachKeyOfSection(std::string_view content, std::string_view section, Visit visit) {
    bool inside = false;
    ForEachLine(content, [&](const Line& line) {
        if (line.kind == LineKind::kSection) {
            if (inside) return false;  // only the first section of the name counts
            inside = IEquals(line.name, section);
            return true;
        }
        return !inside || line.kind != LineKind::kKey || visit(line);
    });
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Only the first section of a name counts; a later one of the same name stays invisible.
size_t FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == LineKind::kSection && IEquals(lines[i].name, section)) return i;
    }
    return kNone;
}

// One past the last line of the section whose header is at `header`.
size_t SectionEnd(const std::vector<Line>& lines, size_t header) {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != LineKind::kSection) ++i;
    return i;
}

size_t FindKey(const std::vector<Line>& lines, size_t header, std::string_view key) {
    const size_t end = SectionEnd(lines, header);
    for (size_t i = header + 1; i < end; ++i) {
        if (lines[i].kind == LineKind::kKey && IEquals(lines[i].name, key)) return i;
    }
    return kNone;
}

// ---------------------------------------------------------------------------------------
// File access.

struct FileRead {
    bool ok = false;  // false: the file exists but could not be read whole
    bool exists = false;
    std::string content;
};

FileRead ReadWhole(const std::string& path) {
    FileRead r;
    // Non-blocking so that a FIFO left under a settings file's name cannot hang the caller
    // in open(); it is then refused as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.ok = errno == ENOENT || errno == ENOTDIR;
        return r;
    }
    r.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return r;
    }
    // The size is only a hint: the file may be replaced under us, so read to the end but
    // never past the limit.
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        if (r.content.size() + static_cast<size_t>(n) > kMaxFileSize) {
            ::close(fd);
            return r;
        }
        r.content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    r.ok = true;
    return r;
}

// Readers treat a file they cannot read as empty.
std::string ReadForLookup(LPCSTR file) {
    if (file == nullptr) return {};
    const std::string path = ResolveProfileFile(file);
    if (path.empty()) return {};
    FileRead r = ReadWhole(path);
    return r.ok ? std::move(r.content) : std::string();
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string DirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Replaces `path` with `content` so that a reader sees the old file or the new one, never
// a mix. `existing` is the current file's status, or nullptr when there is none.
bool ReplaceFile(const std::string& path, std::string_view content, const struct stat* existing) {
    static std::atomic<unsigned> counter{0};
    const std::string dir = DirName(path);
    const std::string base = path.substr(path.rfind('/') + 1);

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Hidden and unlike any settings file name, so a reader resolving names never
        // picks it up. The pid and counter keep threads and processes apart; O_EXCL
        // settles the rest.
        tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
        // A new file gets 0644 less the umask from the kernel itself; reading the umask
        // here would mean setting it, which races with every other thread creating files.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = true;
    if (existing != nullptr) {
        // Best effort for the owner: only a privileged writer may give the file away, and
        // failing to do so must not lose the setting.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) { /* keep ours */
        }
        ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    }
    ok = ok && WriteAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable; failing here no longer loses anything visible.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// A writer reads, edits and replaces a file under the lock on the configuration folder: two
// writers must not both start from the same old content, or one setting is lost. Another
// writer holds it for a few milliseconds; one that keeps it longer than this has stopped, and
// the setting is refused rather than the caller held for ever.
constexpr std::chrono::seconds kSettingsLockLimit{10};

// ---------------------------------------------------------------------------------------
// Editing.

enum class EditResult { kUnchanged, kChanged };

std::string_view ChooseEol(const std::vector<Line>& lines) {
    // New lines follow the file's own convention so a CRLF file does not end up mixed.
    for (const Line& l : lines) {
        if (!l.eol.empty())
            return l.eol == "\r\n" ? std::string_view("\r\n") : std::string_view("\n");
    }
    return "\n";
}

struct Editor {
    std::string_view eol;
    std::string out;

    void Emit(const Line& l) {
        out.append(l.text);
        out.append(l.eol);
    }
    // A last line without a line end needs one before anything can follow it. One cut after
    // the CR of a CRLF (the reader takes that CR as its end) gets the LF alone: a whole line end
    // after it would leave the CR inside the line, part of its name or value.
    void EndOpenLine() {
        if (out.empty() || out.back() == '\n') return;
        out.append(out.back() == '\r' ? std::string_view("\n") : eol);
    }
    void EmitNew(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        EndOpenLine();
        out.append(a).append(b).append(c).append(eol);
    }
};

// The line of key `l` with its value replaced. The key as spelled in the file and the
// blanks around '=' stay, so a rewrite touches no more of the line than it must.
std::string ReplaceValue(const Line& l, std::string_view value) {
    const size_t eq = l.text.find('=');
    size_t keep = eq + 1;
    size_t p = keep;
    while (p < l.text.size() && IsBlank(l.text[p])) ++p;
    if (p < l.text.size()) keep = p;  // blanks before a real old value: keep them
    std::string s(l.text.substr(0, keep));
    s.append(value);
    return s;
}

EditResult SetKey(const std::vector<Line>& lines, std::string_view section, std::string_view key,
                  std::string_view value, std::string& out) {
    Editor ed{ChooseEol(lines), {}};
    const size_t header = FindSection(lines, section);
    if (header == kNone) {
        for (const Line& l : lines) ed.Emit(l);
        // A blank line between sections, unless the file already ends in one.
        if (!lines.empty() && lines.back().kind != LineKind::kBlank) ed.EmitNew("");
        ed.EmitNew("[", section, "]");
        ed.EmitNew(key, "=", value);
        out = std::move(ed.out);
        return EditResult::kChanged;
    }

    const size_t end = SectionEnd(lines, header);
    const size_t existing = FindKey(lines, header, key);
    size_t insertAfter = header;
    if (existing == kNone) {
        // After the section's last key, so comments and blank lines that lead into the next
        // section stay in front of it.
        for (size_t i = header + 1; i < end; ++i) {
            if (lines[i].kind == LineKind::kKey) insertAfter = i;
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == existing) {
            ed.out.append(ReplaceValue(lines[i], value));
            ed.out.append(lines[i].eol);
        } else {
            ed.Emit(lines[i]);
        }
        if (existing == kNone && i == insertAfter) ed.EmitNew(key, "=", value);
    }
    out = std::move(ed.out);
    return EditResult::kChanged;
}

EditResult DeleteKey(const std::vector<Line>& lines, std::string_view section, std::string_view key,
                     std::string& out) {
    const size_t header = FindSection(lines, section);
    if (header == kNone) return EditResult::kUnchanged;
    const size_t end = SectionEnd(lines, header);
    Editor ed{ChooseEol(lines), {}};
    bool removed = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every copy in the section goes: leaving a duplicate would bring the key back.
        if (i > header && i < end && lines[i].kind == LineKind::kKey &&
            IEquals(lines[i].name, key)) {
            removed = true;
            continue;
        }
        ed.Emit(lines[i]);
    }
    if (!removed) return EditResult::kUnchanged;
    out = std::move(ed.out);
    return EditResult::kChanged;
}

EditResult DeleteSection(const std::vector<Line>& lines, std::string_view section,
                         std::string& out) {
    std::vector<bool> drop(lines.size(), false);
    bool removed = false;
    for (size_t h = 0; h < lines.size(); ++h) {
        // Every section of the name goes: a later duplicate would otherwise take its place.
        if (lines[h].kind != LineKind::kSection || !IEquals(lines[h].name, section)) continue;
        const size_t end = SectionEnd(lines, h);
        // Up to the last key or unrecognised line. Comments after it usually introduce the
        // next section, so they stay; the blank lines right after it go with the section so
        // that deleting and re-adding sections does not pile up empty lines.
        size_t last = h;
        for (size_t i = h + 1; i < end; ++i) {
            if (lines[i].kind == LineKind::kKey || lines[i].kind == LineKind::kOther) last = i;
        }
        while (last + 1 < end && lines[last + 1].kind == LineKind::kBlank) ++last;
        for (size_t i = h; i <= last; ++i) drop[i] = true;
        removed = true;
        h = end - 1;
    }
    if (!removed) return EditResult::kUnchanged;
    Editor ed{ChooseEol(lines), {}};
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!drop[i]) ed.Emit(lines[i]);
    }
    out = std::move(ed.out);
    return EditResult::kChanged;
}

// ---------------------------------------------------------------------------------------
// Output to the caller's buffer.

DWORD CopyValue(std::string_view value, LPSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    const size_t n = value.size() < size - 1 ? value.size() : size - 1;
    if (n > 0) std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

// `list` holds each name followed by its NUL, without the closing NUL.
DWORD CopyList(std::string_view list, LPSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    if (list.size() + 1 <= size) {
        if (!list.empty()) std::memcpy(out, list.data(), list.size());
        out[list.size()] = '\0';
        return static_cast<DWORD>(list.size());
    }
    // Cut: as much as fits, then two NULs so a caller walking the list stops inside the
    // buffer. Sizes 1 and 2 leave no room for any name.
    if (size < 3) {
        std::memset(out, 0, size);
        return 0;
    }
    std::memcpy(out, list.data(), size - 2);
    out[size - 2] = '\0';
    out[size - 1] = '\0';
    return size - 2;
}

// The names already listed, folded: looked up by hash, since a file of a few megabytes can
// name hundreds of thousands of sections, and comparing each with all before it would hold
// the caller for minutes.
using SeenNames = std::unordered_set<std::string>;

void AppendUnique(std::string& list, SeenNames& seen, std::string_view name) {
    if (name.empty()) return;  // an empty entry would read as the end of the list
    std::string folded(name);
    for (char& c : folded) c = AsciiLower(c);
    if (!seen.insert(std::move(folded)).second) return;
    list.append(name);
    list.push_back('\0');
}

std::optional<std::string_view> LookUp(std::string_view content, std::string_view section,
                                       std::string_view key) {
    std::optional<std::string_view> value;
    ForEachKeyOfSection(content, section, [&](const Line& line) {
        if (!IEquals(line.name, key)) return true;
        value = line.value;  // the first one counts
        return false;
    });
    return value;
}

}  // namespace

std::string ConfigDir() {
    // A relative folder would be resolved against the current folder, which is exactly the
    // place settings must never come from (anyone can leave a file in a shared working
    // folder); such a value counts as unset.
    const char* env = std::getenv("VELMSQL_CONFIG_DIR");
    std::string dir =
        (env != nullptr && env[0] == '/') ? std::string(env) : std::string(kDefaultConfigDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

namespace {

// True when the two names lead to one folder.
bool SameFolder(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::string ResolveProfileFile(std::string_view name) {
    if (!IsBareFileName(name)) return {};
    const std::string dir = ConfigDir();
    const std::string prefix = dir == "/" ? dir : dir + "/";
    std::string exactPath = prefix + std::string(name);

    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return exactPath;
    bool exact = false;
    std::string best;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry(e->d_name, ::strnlen(e->d_name, sizeof e->d_name));
        if (!IEquals(entry, name)) continue;
        if (entry == name) {
            exact = true;
            break;
        }
        // Directory order is arbitrary; the smallest name makes the choice the same on
        // every call and on every machine.
        if (best.empty() || entry < best) best = entry;
    }
    ::closedir(d);
    if (exact || best.empty()) return exactPath;
    return prefix + best;
}

DWORD GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size,
                              LPCSTR file) {
    if (out == nullptr || size == 0) return 0;
    const std::string content = ReadForLookup(file);

    if (section == nullptr || key == nullptr) {
        std::string list;
        SeenNames seen;
        if (section == nullptr) {
            ForEachLine(content, [&](const Line& l) {
                if (l.kind == LineKind::kSection) AppendUnique(list, seen, l.name);
                return true;
            });
        } else {
            ForEachKeyOfSection(content, Trim(section), [&](const Line& l) {
                AppendUnique(list, seen, l.name);
                return true;
            });
        }
        return CopyList(list, out, size);
    }

    if (const auto value = LookUp(content, Trim(section), Trim(key)))
        return CopyValue(*value, out, size);
    return CopyValue(def == nullptr ? std::string_view() : std::string_view(def), out, size);
}

int GetPrivateProfileInt(LPCSTR section, LPCSTR key, int def, LPCSTR file) {
    if (section == nullptr || key == nullptr) return def;
    const std::string content = ReadForLookup(file);
    const auto value = LookUp(content, Trim(section), Trim(key));
    if (!value) return def;

    std::string_view s = *value;
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Accumulate towards the sign's side so INT_MIN itself is reachable.
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;  // saturated either way
    }
    if (negative) return v > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (file == nullptr || !IsBareFileName(file)) return FALSE;
    // All three absent asks to flush a cache; there is none, so there is nothing to do.
    if (section == nullptr && key == nullptr && value == nullptr) return TRUE;
    if (section == nullptr) return FALSE;

    // Names are trimmed as reading trims them, or a name with outer blanks could be written
    // but never found again.
    const std::string_view sec = Trim(section);
    if (sec.empty() || HasControl(sec) || sec.find(']') != std::string_view::npos) return FALSE;
    std::string_view k;
    if (key != nullptr) {
        k = Trim(key);
        if (k.empty() || HasControl(k) || k.find('=') != std::string_view::npos ||
            k.front() == '[' || k.front() == ';') {
            return FALSE;
        }
    }
    std::string_view v;
    if (key != nullptr && value != nullptr) {
        v = value;
        if (HasControl(v)) return FALSE;
    }

    const std::string dir = ConfigDir();
    // A file system without such locks leaves the lock unavailable; writing unlocked then is
    // no worse than refusing every setting.
    FolderLock lock(dir, kSettingsLockLimit);
    if (lock.state() == FolderLockState::kNotOpened) return FALSE;  // settings go nowhere else
    if (lock.state() == FolderLockState::kTimedOut) return FALSE;

    // Resolved under the lock, so two writers spelling the name differently still end up
    // in the same file.
    std::string path = ResolveProfileFile(file);
    if (path.empty()) return FALSE;

    struct stat st {};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0) {
        exists = true;
        if (S_ISLNK(st.st_mode)) {
            // Renaming over a link would replace the link with a plain file and cut it off
            // from where the administrator keeps the settings; edit the target instead.
            char* real = ::realpath(path.c_str(), nullptr);
            if (real == nullptr) return FALSE;
            path = real;
            std::free(real);
            if (::stat(path.c_str(), &st) != 0) return FALSE;
        }
        if (!S_ISREG(st.st_mode)) return FALSE;
    } else if (errno != ENOENT) {
        return FALSE;
    }
    // A file reached through a link from another folder: writers that reach it there, by its
    // own name or by another link, hold that folder's lock, so this one takes it too.
    std::optional<FolderLock> fileLock;
    if (const std::string fileDir = ResolvedFolderOf(path); !SameFolder(fileDir, dir)) {
        fileLock.emplace(fileDir, kSettingsLockLimit);
        if (fileLock->state() == FolderLockState::kNotOpened ||
            fileLock->state() == FolderLockState::kTimedOut)
            return FALSE;
    }

    std::string content;
    if (exists) {
        FileRead r = ReadWhole(path);
        // Never rewrite a file we could not read whole: that would drop its other settings.
        if (!r.ok || !r.exists) return FALSE;
        content = std::move(r.content);
    }

    const std::vector<Line> lines = SplitLines(content);
    std::string updated;
    EditResult result;
    if (key == nullptr) {
        result = DeleteSection(lines, sec, updated);
    } else if (value == nullptr) {
        result = DeleteKey(lines, sec, k, updated);
    } else {
        result = SetKey(lines, sec, k, v, updated);
    }
    if (result == EditResult::kUnchanged) return TRUE;
    if (exists && updated == content) return TRUE;
    return ReplaceFile(path, updated, exists ? &st : nullptr) ? TRUE : FALSE;
}

}  // namespace platform
