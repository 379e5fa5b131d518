/*
 * Tests the platform's INI-style profile functions against real files: where they look, how they
 * read, list, cut to buffers, edit and refuse, and how they hold up under concurrent writers, a
 * locked folder and hostile or odd files. Each ProfileTest makes its own folder with mkdtemp in
 * SetUp and points the configuration variable at it through a ScopedEnv, so the bare file names
 * the tests pass resolve into that folder. The helpers WriteRaw and ReadRaw go around the profile
 * code, so each case can set up exact bytes and check exact bytes afterwards. TearDown drops the
 * variable first and then removes the folder.
 */
#include "platform/profile.h"

#include "tests/support/bounded_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::GetPrivateProfileInt;
using platform::GetPrivateProfileString;
using platform::WritePrivateProfileString;

namespace {

// The environment variable that platform::ConfigDir follows, as the first test shows; every
// fixture sets it before calling the profile functions.
constexpr const char* kEnv = "VELMSQL_CONFIG_DIR";
constexpr const char* kIni = "velmsql.ini";

// mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer that
// std::string::data() gives. It throws on failure, so SetUp fails instead of letting a test work
// in some other folder.
fs::path MakeTempDir() {
    std::string templ = (fs::temp_directory_path() / "velm-profile-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Binary mode with trunc writes the whole content byte for byte, so CRLF line ends and embedded
// NULs reach the file unchanged and nothing of an older content stays behind.
void WriteRaw(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// Returns the file's exact bytes; a missing or unreadable file gives an empty string, because the
// stream fails and the iterators meet at once.
std::string ReadRaw(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets or clears an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into old_ before Set runs, because the pointer getenv returns may
    // not stay valid after setenv. A null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    // Restores the earlier value, or unsets the variable if it was unset before the scope began.
    ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
    // Copying is deleted because two copies would each restore the value, and the later restore
    // would undo the other.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value) {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }
    // Not owned: the caller's string must outlive the scope. Every caller here passes kEnv.
    const char* name_;
    std::optional<std::string> old_;
};

// Every test gets its own configuration folder.
class ProfileTest : public ::testing::Test {
protected:
    // env_ is an optional so it can be built only after dir_ exists, and dropped in TearDown
    // before the folder goes.
    void SetUp() override {
        dir_ = MakeTempDir();
        env_.emplace(kEnv, dir_.c_str());
    }
    // The error_code overload of remove_all keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        env_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path Ini(const char* name = kIni) const { return dir_ / name; }
    void Put(const std::string& content, const char* name = kIni) const {
        WriteRaw(Ini(name), content);
    }
    std::string Content(const char* name = kIni) const { return ReadRaw(Ini(name)); }

    // The value as a caller sees it, with a generous buffer.
    static std::string Get(const char* section, const char* key, const char* def = "<def>",
                           const char* file = kIni) {
        char buf[256];
        // buf[n] must be a NUL, so the count is checked to stop just before a terminator. In list
        // mode the returned string keeps the embedded NULs: "One\0two\0" comes back as n = 8 with
        // buf[8] also NUL.
        const DWORD n = GetPrivateProfileString(section, key, def, buf, sizeof buf, file);
        EXPECT_EQ(buf[n], '\0');
        return std::string(buf, n);
    }

    // Sorted so that comparisons do not depend on the order the folder lists its entries; tests
    // use it to show no temporary or extra file was left behind.
    std::vector<std::string> DirEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::optional<ScopedEnv> env_;
};

// ---------------------------------------------------------------------------------------
// Where the files are.

TEST(ProfileConfigDir, FollowsEnvironmentOnlyWhenAbsolute) {
    // Trailing slashes are dropped, and an empty or relative value falls back to /etc/velmsql.
    struct Case {
        const char* env;
        const char* expected;
    } cases[] = {
        {nullptr, "/etc/velmsql"},     {"", "/etc/velmsql"},  {"/srv/velm", "/srv/velm"},
        {"/srv/velm//", "/srv/velm"},  {".", "/etc/velmsql"},  // relative means the current folder: never
        {"conf/velm", "/etc/velmsql"},
    };
    // One ScopedEnv per case, so each case starts from the value set for it and the variable is
    // restored after every case.
    for (const Case& c : cases) {
        ScopedEnv env(kEnv, c.env);
        EXPECT_EQ(platform::ConfigDir(), c.expected) << (c.env ? c.env : "(unset)");
    }
}

// Names with a slash, control characters, dot-only names and the empty name all resolve to "".
// "..velmsql.ini" is accepted because it is a bare name that happens to start with dots, not a
// step up to the parent.
TEST_F(ProfileTest, ResolveRefusesNamesThatAreNotBareFileNames) {
    for (const char* name : {"", ".", "..", "../velmsql.ini", "sub/velmsql.ini", "/etc/passwd",
                             "velm\nsql.ini", "velm\x7fsql.ini"}) {
        EXPECT_EQ(platform::ResolveProfileFile(name), "") << name;
    }
    // A string_view of length 3 keeps the NUL inside the name; a plain C string would end at "a".
    EXPECT_EQ(platform::ResolveProfileFile(std::string_view("a\0b", 3)), "");
    EXPECT_EQ(platform::ResolveProfileFile("..velmsql.ini"), (dir_ / "..velmsql.ini").string());
}

TEST_F(ProfileTest, ResolveMatchesFileNamesWithoutCase) {
    // Nothing there yet: the name as given, so a writer creates it under that name.
    EXPECT_EQ(platform::ResolveProfileFile("VelmSQL.ini"), Ini("VelmSQL.ini").string());

    // Two names that differ only in case. "VELMSQL.ini" is the smaller in byte order because 'E'
    // (0x45) sorts before 'e' (0x65).
    Put("", "Velmsql.ini");
    Put("", "VELMSQL.ini");
    // No exact match: the smallest name in byte order, whatever order the folder lists.
    EXPECT_EQ(platform::ResolveProfileFile("velmsql.INI"), Ini("VELMSQL.ini").string());
    // An exact match beats the others.
    EXPECT_EQ(platform::ResolveProfileFile("Velmsql.ini"), Ini("Velmsql.ini").string());
}

// Section and key names also match without regard to case, not only the file name.
TEST_F(ProfileTest, ReadsTheFileWhateverTheCaseOfItsName) {
    Put("[Engine]\nMode=fast\n", "VELMSQL.INI");
    EXPECT_EQ(Get("engine", "mode", "<def>", "velmsql.ini"), "fast");
    EXPECT_EQ(Get("ENGINE", "MODE", "<def>", "VelmSql.Ini"), "fast");
}

// The file in cwd has the bare name that an open relative to the current folder would find, so a
// wrong lookup would return "from-cwd" instead of the default.
TEST_F(ProfileTest, NeverReadsTheCurrentFolder) {
    // The current folder sits beside the config folder, inside the test's own folder.
    const fs::path conf = dir_ / "conf";
    const fs::path cwd = dir_ / "cwd";
    fs::create_directory(conf);
    fs::create_directory(cwd);
    ScopedEnv env(kEnv, conf.c_str());
    WriteRaw(cwd / kIni, "[s]\nk=from-cwd\n");
    // current_path is process-wide, so it is saved and put back before any expectation is checked.
    const fs::path saved = fs::current_path();
    fs::current_path(cwd);
    const std::string without = Get("s", "k");
    WriteRaw(conf / kIni, "[s]\nk=from-config\n");
    const std::string with = Get("s", "k");
    // The write lands in the config folder as well; the cwd file is checked byte for byte
    // afterwards.
    EXPECT_TRUE(WritePrivateProfileString("s", "k", "written", kIni));
    fs::current_path(saved);

    EXPECT_EQ(without, "<def>");
    EXPECT_EQ(with, "from-config");
    EXPECT_EQ(ReadRaw(cwd / kIni), "[s]\nk=from-cwd\n");
    EXPECT_EQ(ReadRaw(conf / kIni), "[s]\nk=written\n");
}

// A file sits wherever an escaping name would lead, so a name that slipped through would read "v"
// instead of the default.
TEST_F(ProfileTest, BadFileNamesReadAsDefaultAndAreNeverWritten) {
    // The config folder is dir_/conf, so names climbing out of it land in dir_.
    const fs::path conf = dir_ / "conf";
    fs::create_directory(conf);
    fs::create_directory(conf / "sub");
    WriteRaw(conf / "sub" / kIni, "[s]\nk=v\n");
    WriteRaw(dir_ / "up.ini", "[s]\nk=v\n");
    ScopedEnv env(kEnv, conf.c_str());
    for (const char* name : {"sub/velmsql.ini", "../up.ini", "../velmsql.ini", "..", ".", ""}) {
        EXPECT_EQ(Get("s", "k", "<def>", name), "<def>") << name;
        EXPECT_FALSE(WritePrivateProfileString("s", "k", "x", name)) << name;
    }
    // A null file name is handled like a bad one: the default comes back and writes fail.
    EXPECT_EQ(Get("s", "k", "<def>", nullptr), "<def>");
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "x", nullptr));
    EXPECT_EQ(ReadRaw(conf / "sub" / kIni), "[s]\nk=v\n");
    EXPECT_EQ(ReadRaw(dir_ / "up.ini"), "[s]\nk=v\n");
    // Refused writes create no file at either level of the folder tree.
    EXPECT_FALSE(fs::exists(dir_ / kIni));
    EXPECT_FALSE(fs::exists(conf / kIni));
}

// ---------------------------------------------------------------------------------------
// Reading values.

TEST_F(ProfileTest, MissingFileSectionOrKeyGivesTheDefault) {
    // With no file at all, the default is returned.
    EXPECT_EQ(Get("s", "k"), "<def>");  // no file at all
    Put("[s]\nk=v\n[t]\n");
    // Section t exists but has no k. A null default reads as an empty string, just as "" does.
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        const char* expected;
    } cases[] = {
        {"s", "k", "<def>", "v"},          {"nosuch", "k", "<def>", "<def>"},
        {"s", "nosuch", "<def>", "<def>"}, {"t", "k", "<def>", "<def>"},
        {"s", "nosuch", nullptr, ""},      {"s", "nosuch", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Get(c.section, c.key, c.def), c.expected) << c.section << "/" << c.key;
    }
}

// The size counts the terminator, so size 6 gives "abcde" plus a NUL and a count of 5, while size
// 7 fits all of "abcdef". A default that is too long is cut the same way.
TEST_F(ProfileTest, CutsToTheBufferAndCountsWhatWasCopied) {
    Put("[s]\nk=abcdef\n");
    struct Case {
        const char* key;  // "k" reads the value, anything else the default "ghijkl"
        DWORD size;
        const char* expected;
    } cases[] = {
        {"k", 16, "abcdef"}, {"k", 7, "abcdef"}, {"k", 6, "abcde"}, {"k", 4, "abc"},
        {"k", 1, ""},        {"x", 4, "ghi"},    {"x", 1, ""},
    };
    for (const Case& c : cases) {
        char buf[32];
        // Filling with '#' first shows any write past c.size.
        std::memset(buf, '#', sizeof buf);
        const DWORD n = GetPrivateProfileString("s", c.key, "ghijkl", buf, c.size, kIni);
        EXPECT_EQ(n, std::strlen(c.expected)) << c.key << " size " << c.size;
        EXPECT_STREQ(buf, c.expected) << c.key << " size " << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer, size " << c.size;
    }

    // With size 0 nothing at all is written, not even a NUL, and the result is 0 in list mode as
    // well.
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(GetPrivateProfileString("s", "k", "d", buf, 0, kIni), 0u);
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "d", buf, 0, kIni), 0u);
    EXPECT_EQ(std::string(buf, 4), "####");
}

// Names and values lose their edge blanks and tabs, CR before LF is dropped, and a value keeps any
// later '='. Text after ']' is ignored. Lines starting with ';' after blanks, lines without '='
// and lines with an empty key are skipped. Keys before the first section belong to none.
// "[unclosed" still opens a section, and a last line without LF is still read.
TEST_F(ProfileTest, ParsesTheLineFormat) {
    Put("orphan=before any section\n"
        "; [s] a comment is no section\n"
        "[ Blanks ]  trailing text\n"
        "  key  =  spaced value  \n"
        "\tTabbed\t=\tx\t\n"
        "[crlf]\r\n"
        "k=v\r\n"
        "[s]\n"
        "eq=a=b=c\n"
        "empty=\n"
        "noequals\n"
        "  ;k=commented\n"
        "=no key\n"
        "dup=first\n"
        "DUP=second\n"
        "[S]\n"
        "dup=other section\n"
        "late=hidden\n"
        "[unclosed\n"
        "u=1\n"
        "[last]\n"
        "nolf=end");
    // Each case also states whether a present but empty value differs from the default; it does.
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"blanks", "key", "spaced value"},
        {"Blanks", "tabbed", "x"},
        {"crlf", "k", "v"},
        {"s", "eq", "a=b=c"},
        {"s", "empty", ""},  // present but empty is not the default
        {"s", "noequals", "<def>"},
        {"s", ";k", "<def>"},
        {"s", "k", "<def>"},
        {"s", "dup", "first"},   // first key wins
        {"s", "late", "<def>"},  // only the first section of a name counts
        {"unclosed", "u", "1"},
        {"last", "nolf", "end"},
        {"s", "orphan", "<def>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Get(c.section, c.key), c.expected) << "[" << c.section << "] " << c.key;
    }
}

// A NUL ends a name or value where it stands; the blanks before it are trimmed like any
// other edge blanks, so every name the lists give can be looked up.
TEST_F(ProfileTest, ANulEndsANameAndTheBlanksBeforeItGo) {
    Put(std::string("[Sec \0junk]\nKey \0junk=value \0junk\n", 34));
    // The list mode yields "Sec" followed by its NUL, so n is 4.
    EXPECT_EQ(Get(nullptr, nullptr), std::string("Sec\0", 4));
    EXPECT_EQ(Get("Sec", nullptr), std::string("Key\0", 4));
    EXPECT_EQ(Get("Sec", "Key"), "value");
}

// No caching: the second Get sees the rewritten file.
TEST_F(ProfileTest, ReadsFreshContentOnEveryCall) {
    Put("[s]\nk=one\n");
    EXPECT_EQ(Get("s", "k"), "one");
    Put("[s]\nk=two\n");
    EXPECT_EQ(Get("s", "k"), "two");
}

// Leading blanks are skipped, then an optional sign and digits up to the first other character;
// results clamp to INT_MIN and INT_MAX. There is no hex: "0x10" stops after "0". A present key
// without digits gives 0, and only a missing key gives the default.
TEST_F(ProfileTest, IntegersTakeLeadingDigitsAndSaturate) {
    Put("[n]\n"
        "a=12\n"
        "b=-7\n"
        "c=+3\n"
        "d=  42abc\n"
        "e=abc\n"
        "f=\n"
        "g=99999999999999999999\n"
        "h=-99999999999999999999\n"
        "i=2147483647\n"
        "j=-2147483648\n"
        "k=2147483648\n"
        "l=-\n"
        "m=0x10\n");
    struct Case {
        const char* key;
        int expected;
    } cases[] = {
        {"a", 12},      {"b", -7},      {"c", 3},       {"d", 42},        {"e", 0},
        {"f", 0},       {"g", INT_MAX}, {"h", INT_MIN}, {"i", INT_MAX},   {"j", INT_MIN},
        {"k", INT_MAX}, {"l", 0},       {"m", 0},       {"missing", -55},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPrivateProfileInt("n", c.key, -55, kIni), c.expected) << c.key;
    }
    // A missing section or a missing file gives the default.
    EXPECT_EQ(GetPrivateProfileInt("nosuch", "a", 9, kIni), 9);
    EXPECT_EQ(GetPrivateProfileInt("n", "a", 9, "nosuch.ini"), 9);
}

// ---------------------------------------------------------------------------------------
// Listing sections and keys.

TEST_F(ProfileTest, ListsSectionsAndKeys) {
    // "[ONE]" repeats "One" and is listed once, in its first spelling. Keys come from the first
    // section of that name only, so c is not listed, and "A=dup" repeats "a". "[]" has no name, so
    // it cannot be listed.
    Put("[One]\na=1\nB=2\nA=dup\n[two]\n[ONE]\nc=3\n[]\n");
    // Duplicates (in any case) listed once as first spelled; the nameless section cannot be.
    EXPECT_EQ(Get(nullptr, nullptr), std::string("One\0two\0", 8));
    // When the section is null, the key argument is ignored.
    EXPECT_EQ(Get(nullptr, "ignored"), std::string("One\0two\0", 8));
    EXPECT_EQ(Get("one", nullptr), std::string("a\0B\0", 4));
    EXPECT_EQ(Get("two", nullptr), "");
    EXPECT_EQ(Get("nosuch", nullptr), "");

    // A missing file in list mode writes a single NUL and returns 0, leaving buf[1] alone.
    char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "d", buf, 8, "nosuch.ini"), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
}

// When the list is cut, the last name kept is shortened so that two NULs still end inside the
// buffer, and the result is size minus 2. For size 7 that gives "abc\0d\0\0" and 5. When the whole
// list fits, the count leaves out only the final NUL: 8 bytes give 7.
TEST_F(ProfileTest, CutListsEndInTwoNulsInsideTheBuffer) {
    Put("[abc]\n[de]\n");
    // The whole list is "abc\0de\0\0": 8 bytes.
    struct Case {
        DWORD size;
        DWORD ret;
        std::string bytes;  // exactly the first `size` bytes of the buffer
    } cases[] = {
        {9, 7, std::string("abc\0de\0\0", 8) + "#"},
        {8, 7, std::string("abc\0de\0\0", 8)},
        {7, 5, std::string("abc\0d\0\0", 7)},
        {5, 3, std::string("abc\0\0", 5)},
        {4, 2, std::string("ab\0\0", 4)},
        {3, 1, std::string("a\0\0", 3)},
        {2, 0, std::string("\0\0", 2)},
        {1, 0, std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        char buf[12];
        std::memset(buf, '#', sizeof buf);
        const DWORD n = GetPrivateProfileString(nullptr, nullptr, nullptr, buf, c.size, kIni);
        EXPECT_EQ(n, c.ret) << "size " << c.size;
        EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes) << "size " << c.size;
        // This checks the first byte past both the buffer and the expected bytes; for size 9 the
        // expected bytes already include index 8 as '#'.
        EXPECT_EQ(buf[std::max<size_t>(c.size, c.bytes.size())], '#') << "size " << c.size;
    }

    // The same rule holds for key lists: size 6 gives "long\0\0" and a count of 4.
    Put("[s]\nlongkey=1\nk2=2\n");
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetPrivateProfileString("s", nullptr, nullptr, buf, 6, kIni), 4u);
    EXPECT_EQ(std::string(buf, 7), std::string("long\0\0#", 7));
}

// ---------------------------------------------------------------------------------------
// Writing.

TEST_F(ProfileTest, WriteCreatesFileWithUmaskAppliedAndKeepsAnExistingMode) {
    // The umask is restored before any ASSERT can return early. 0640 is 0666 with the 027 bits
    // cleared.
    const mode_t oldMask = ::umask(027);
    const BOOL created = WritePrivateProfileString("s", "k", "v", kIni);
    ::umask(oldMask);
    ASSERT_TRUE(created);
    EXPECT_EQ(Content(), "[s]\nk=v\n");
    struct stat st {};
    ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // After a chmod to 0600, a rewrite keeps that mode rather than applying the umask again.
    ASSERT_EQ(::chmod(Ini().c_str(), 0600), 0);
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "w", kIni));
    ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file left behind.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{kIni});
}

// An edit keeps comments, blank lines, the key's spelling and the blanks around '='. A new key
// follows the section's last key, not its trailing comments. A new section is appended after one
// blank line, and a missing final LF is added first. The file's CRLF style is copied. A null value
// deletes every case variant of the key. A null key deletes every section of that name, up to the
// next section, but keeps a comment written just before that next section.
TEST_F(ProfileTest, WriteEditsInPlaceKeepingEverythingElse) {
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"replace keeps comments, order and the key's spelling",
         "; top\n[Main]\n; about A\nAlpha = 1\nBeta=2\n\n[Other]\nx=y\n", "main", "ALPHA", "10",
         "; top\n[Main]\n; about A\nAlpha = 10\nBeta=2\n\n[Other]\nx=y\n"},
        {"replace an empty value", "[s]\nk=\n", "s", "k", "v", "[s]\nk=v\n"},
        {"set to empty", "[s]\nk=v\n", "s", "k", "", "[s]\nk=\n"},
        {"new key goes after the section's last key, not after its trailing comment",
         "[a]\nx=1\n; about b\n\n[b]\ny=2\n", "a", "z", "3",
         "[a]\nx=1\nz=3\n; about b\n\n[b]\ny=2\n"},
        {"new key in a section without keys", "[a]\n\n[b]\n", "a", "k", "v", "[a]\nk=v\n\n[b]\n"},
        {"new key in the last section without a final line end", "[a]\nx=1", "a", "k", "v",
         "[a]\nx=1\nk=v\n"},
        {"new section at the end, after a blank line", "[a]\nx=1\n", "b", "k", "v",
         "[a]\nx=1\n\n[b]\nk=v\n"},
        {"new section after a file ending in a blank line", "[a]\nx=1\n\n", "b", "k", "v",
         "[a]\nx=1\n\n[b]\nk=v\n"},
        {"new section after a file without a final line end", "[a]\nx=1", "b", "k", "v",
         "[a]\nx=1\n\n[b]\nk=v\n"},
        {"names are trimmed like reading trims them", "[s]\nk=1\n", " s ", " k ", "2",
         "[s]\nk=2\n"},
        {"crlf file stays crlf", "[a]\r\nx=1\r\n", "a", "k", "v", "[a]\r\nx=1\r\nk=v\r\n"},
        {"a last line cut after its CR gets its LF", "x=1\r\n[a\r", "a", "k", "v",
         "x=1\r\n[a\r\nk=v\r\n"},
        {"the same in a file of LF line ends", "[a]\ny=1\r", "b", "k", "v",
         "[a]\ny=1\r\n\n[b]\nk=v\n"},
        {"replace in a crlf file", "[a]\r\nx=1\r\n", "A", "X", "2", "[a]\r\nx=2\r\n"},
        {"only the first of duplicated sections is edited", "[s]\nk=1\n[s]\nk=2\n", "s", "k", "3",
         "[s]\nk=3\n[s]\nk=2\n"},
        {"delete a key", "[s]\n; c\na=1\nb=2\n", "s", "a", nullptr, "[s]\n; c\nb=2\n"},
        {"delete removes every copy of the key", "[s]\nk=1\nK=2\nj=3\n", "s", "k", nullptr,
         "[s]\nj=3\n"},
        {"delete a missing key", "[s]\na=1\n", "s", "nosuch", nullptr, "[s]\na=1\n"},
        {"delete a section in the middle", "[a]\nx=1\n\n; about b\n[b]\ny=2\n\n[c]\nz=3\n", "B",
         nullptr, nullptr, "[a]\nx=1\n\n; about b\n[c]\nz=3\n"},
        {"delete the last section", "[a]\nx=1\n\n[b]\ny=2\n", "b", nullptr, nullptr,
         "[a]\nx=1\n\n"},
        {"delete every section of the name", "[s]\nk=1\n[t]\n[S]\nk=2\n", "s", nullptr, nullptr,
         "[t]\n"},
        {"delete a missing section", "[a]\n", "b", nullptr, nullptr, "[a]\n"},
    };
    // Put rewrites the file before every case, so each case starts from its own content.
    for (const Case& c : cases) {
        Put(c.before);
        EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, kIni)) << c.name;
        EXPECT_EQ(Content(), c.after) << c.name;
    }
}

// A value containing '=' reads back whole. After the key and then the section are deleted, the
// list shows only Engine.
TEST_F(ProfileTest, WrittenValuesReadBack) {
    ASSERT_TRUE(WritePrivateProfileString("Engine", "Mode", "fast", kIni));
    ASSERT_TRUE(WritePrivateProfileString("Engine", "Size", "12", kIni));
    ASSERT_TRUE(WritePrivateProfileString("Log", "Path", "/var/log/velm=x", kIni));
    EXPECT_EQ(Get("engine", "mode"), "fast");
    EXPECT_EQ(GetPrivateProfileInt("ENGINE", "size", 0, kIni), 12);
    EXPECT_EQ(Get("log", "path"), "/var/log/velm=x");

    ASSERT_TRUE(WritePrivateProfileString("engine", "MODE", nullptr, kIni));
    EXPECT_EQ(Get("Engine", "Mode"), "<def>");
    ASSERT_TRUE(WritePrivateProfileString("LOG", nullptr, nullptr, kIni));
    EXPECT_EQ(Get(nullptr, nullptr), std::string("Engine\0", 7));
}

// The write goes to the existing file under its own spelling, and no second file of the lower-case
// name appears.
TEST_F(ProfileTest, WriteGoesToTheExistingFileWhateverTheCaseOfItsName) {
    Put("[s]\nk=1\n", "VELMSQL.INI");
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "2", "velmsql.ini"));
    EXPECT_EQ(Content("VELMSQL.INI"), "[s]\nk=2\n");
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"VELMSQL.INI"});
}

// Control characters including DEL in any name or value are refused, and so are '=' in a key, a
// key starting with '[' or ';', blank-only or empty names, ']' in a section, and a key without a
// section. The file stays byte for byte as it was.
TEST_F(ProfileTest, WriteRefusesBadNamesAndValuesAndLeavesTheFileAlone) {
    const std::string before = "[s]\nk=v\n";
    struct Case {
        const char* name;
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"line feed in value", "s", "k", "a\nb"},
        {"carriage return in value", "s", "k", "a\r"},
        {"tab in value", "s", "k", "a\tb"},
        {"DEL in value", "s", "k", "a\x7f"},
        {"escape in value", "s", "k", "\x1b[0m"},
        {"line feed in key", "s", "k\n[x]", "v"},
        {"control in key", "s", "k\x01", "v"},
        {"line feed in section", "s\n[t", "k", "v"},
        {"control in section", "s\x1f", "k", "v"},
        {"line feed in key when deleting", "s", "k\n", nullptr},
        {"line feed in section when deleting", "s\n", nullptr, nullptr},
        {"key with '='", "s", "a=b", "v"},
        {"key starting with '['", "s", "[k", "v"},
        {"key starting with ';'", "s", ";k", "v"},
        {"key blank only", "s", "  ", "v"},
        {"key empty", "s", "", "v"},
        {"section with ']'", "s]x", "k", "v"},
        {"section empty", "", "k", "v"},
        {"section blank only", " ", nullptr, nullptr},
        {"section missing with a key", nullptr, "k", "v"},
    };
    for (const Case& c : cases) {
        Put(before);
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, kIni)) << c.name;
        EXPECT_EQ(Content(), before) << c.name;
    }
    // Nothing is created either.
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "a\nb", "other.ini"));
    EXPECT_FALSE(fs::exists(Ini("other.ini")));
    EXPECT_EQ(DirEntries(), std::vector<std::string>{kIni});
}

// Deleting from a missing file reports success but creates nothing.
TEST_F(ProfileTest, DeletingFromAMissingFileCreatesNothing) {
    EXPECT_TRUE(WritePrivateProfileString("s", "k", nullptr, kIni));
    EXPECT_TRUE(WritePrivateProfileString("s", nullptr, nullptr, kIni));
    EXPECT_TRUE(DirEntries().empty());
}

// The missing config folder is not created by a write.
TEST_F(ProfileTest, WriteFailsWithoutTheConfigFolder) {
    const fs::path missing = dir_ / "absent";
    ScopedEnv env(kEnv, missing.c_str());
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", kIni));
    EXPECT_FALSE(fs::exists(missing));
}

// The link stays a link and its target gets the edit.
TEST_F(ProfileTest, WriteThroughALinkEditsItsTarget) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    WriteRaw(elsewhere / "real.ini", "[s]\nk=1\n");
    fs::create_symlink(elsewhere / "real.ini", Ini());
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "2", kIni));
    EXPECT_TRUE(fs::is_symlink(Ini()));
    EXPECT_EQ(ReadRaw(elsewhere / "real.ini"), "[s]\nk=2\n");
    EXPECT_EQ(Get("s", "k"), "2");
}

// One settings file that two configuration folders reach, one by its own name, the other by a
// link: writers through either folder take turns on the folder the file lives in, so none
// loses another's setting.
TEST_F(ProfileTest, WritersThroughALinkAndTheFilesOwnFolderLoseNoSetting) {
    // Processes rather than threads, so nothing shared inside one process can put the writers in
    // turn. Odd writers use the real folder and even ones use dir_, which holds the link. A kept
    // key proves no writer started from an empty file.
    const fs::path real = dir_ / "real";
    fs::create_directory(real);
    WriteRaw(real / kIni, "[s]\nkept=1\n");
    fs::create_symlink(real / kIni, Ini());
    constexpr int kWriters = 8;
    constexpr int kKeys = 20;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(kEnv, (w % 2 ? real : dir_).c_str(), 1);
            int failed = 0;
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
                // The child leaves through _exit with its count of failed writes. Returning would
                // carry on running the test, and TearDown, inside the child.
                if (!WritePrivateProfileString("s", key.c_str(), "v", kIni)) ++failed;
            }
            ::_exit(failed);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // A status of 0 means all 20 writes of that child succeeded.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // A writer that put a new file in place of the link's path would have turned the link into a
    // plain file.
    EXPECT_TRUE(fs::is_symlink(Ini()));
    EXPECT_EQ(Get("s", "kept"), "1");
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
            EXPECT_EQ(Get("s", key.c_str()), "v") << key;
        }
}

// Eight threads over three sections write 200 keys, each holding its own name as the value. The
// read right after each write counts both a failed write and a read that saw the key missing or
// changed.
TEST_F(ProfileTest, ConcurrentWritersLoseNoSetting) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                // Each thread in its own section too, so sections are created concurrently.
                const std::string section = "s" + std::to_string(t % 3);
                if (!WritePrivateProfileString(section.c_str(), key.c_str(), key.c_str(), kIni))
                    ++failures;
                char buf[64];
                GetPrivateProfileString(section.c_str(), key.c_str(), "", buf, sizeof buf, kIni);
                if (key != buf) ++failures;  // a reader must never see a half-written file
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            const std::string section = "s" + std::to_string(t % 3);
            EXPECT_EQ(Get(section.c_str(), key.c_str()), key);
        }
    }
    // No temporary or lock file is left in the folder.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{kIni});
}

// Another program that keeps the configuration folder locked (a stuck writer, a tool holding
// a lock on it) costs a writer a bounded wait and the setting, never the caller's thread.
TEST_F(ProfileTest, AWriterGivesUpOnAFolderLockedForLongerThanItsLimit) {
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "1", kIni));
    // O_CLOEXEC keeps the descriptor out of any child process; the flock on the folder is what the
    // writer has to wait on.
    int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    BOOL written = TRUE;
    // Well past the writer's limit, with room for a loaded machine: a writer that waits for
    // ever is told apart from one that gave up (the lock is then let go under it).
    EXPECT_TRUE(testsupport::FinishesWithin(
        std::chrono::seconds(120),
        [&] { written = WritePrivateProfileString("s", "k", "2", kIni); },
        [&] { ::close(std::exchange(held, -1)); }));
    // The refused write leaves the old value in place.
    EXPECT_FALSE(written);
    EXPECT_EQ(Get("s", "k"), "1");
    // The release callback sets held to -1 through std::exchange, so the descriptor is closed here
    // only if that callback never ran.
    if (held >= 0) ::close(held);
    // Once the lock is gone, writes succeed again.
    EXPECT_TRUE(WritePrivateProfileString("s", "k", "3", kIni));
    EXPECT_EQ(Get("s", "k"), "3");
}

// ---------------------------------------------------------------------------------------
// Hostile files: whatever lies under a settings file's name, a reader returns in bounded time
// with at most the caller's buffer filled, and finds what can still be found.

// Runs `read` on a thread of its own; false when it has not returned within `limit` (the thread
// is then left behind, stuck, and the test fails instead of hanging).
template <typename Read>
bool ReturnsWithin(std::chrono::milliseconds limit, Read read) {
    // The flag is shared and read is captured by value, so the detached thread has valid state
    // even after this function has returned. Polling every 2 ms keeps the check cheap.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, read] {
        read();
        done->store(true);
    }).detach();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done->load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A bound for one read of a hostile file: a reader that walks the file once takes a quarter of a
// second at most in the plain build, a few times that under AddressSanitizer and fifty times
// that under ThreadSanitizer on a busy machine (it checks every memory access); one that
// compares every name with every other took over a minute in the plain build, and the
// sanitizers slow it alike.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kHostileReadBound(120);
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kHostileReadBound(30);
#else
// The plain-build bound.
constexpr std::chrono::seconds kHostileReadBound(10);
#endif

// Each case checks the values it names, then times the section list and the key list of S. A 1 MiB
// value is cut to the 255 characters the buffer holds.
TEST_F(ProfileTest, HostileFilesAreReadInBoundedTimeAndWhatCanBeFoundIsFound) {
    const std::string big(1 << 20, 'v');
    std::string manyKeys = "[S]\n";
    for (int i = 0; i < 20000; ++i) manyKeys += "A=" + std::to_string(i) + "\n";
    manyKeys += "[T]\nB=last\n";
    std::string manySections;
    for (int i = 0; i < 20000; ++i) manySections += "[S]\nA=" + std::to_string(i) + "\n";
    manySections += "[T]\nB=last\n";
    std::string distinctSections;
    for (int i = 0; i < 300000; ++i) distinctSections += "[s" + std::to_string(i) + "]\n";
    distinctSections += "[S]\nA=found\n";
    std::string distinctKeys = "[S]\n";
    for (int i = 0; i < 300000; ++i) distinctKeys += "k" + std::to_string(i) + "=\n";
    distinctKeys += "A=found\n";
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::pair<const char*, std::string>> values;  // key of section S, or T
        std::string sections;  // the section list, cut to the 256 bytes of Get()
    };
    const Case cases[] = {
        {"a line of 1 MiB without a line end: cut to the buffer",
         "[S]\nA=1\nB=" + big,
         {{"A", "1"}, {"B", big.substr(0, 255)}},
         std::string("S\0", 2)},
        {"a line of 1 MiB before the other keys",
         "[S]\nB=" + big + "\nA=1\n",
         {{"A", "1"}, {"B", big.substr(0, 255)}},
         std::string("S\0", 2)},
        {"NUL and binary bytes in keys and values",
         []() -> std::string {
             // sizeof bytes - 1 drops the literal's final NUL but keeps the embedded ones. "K\0ey"
             // is read as key "K", and "[T\0x]" as section T. A is in the second [S], which does
             // not count, so it reads as the default.
             static const char bytes[] =
                 "[S]\nK\0ey=val\0ue\nB\x01\xFF=\x80\x90\xFE\n[T\0x]\nC=3\n[S]\nA=1\n";
             return std::string(bytes, sizeof bytes - 1);
         }(),
         {{"K", "val"}, {"B\x01\xFF", "\x80\x90\xFE"}, {"A", "<def>"}, {"C", "3"}},
         std::string("S\0T\0", 4)},
        {"CRLF line ends",
         "[S]\r\nA=1\r\nB = two \r\n\r\n[T]\r\nC=3",
         {{"A", "1"}, {"B", "two"}, {"C", "3"}},
         std::string("S\0T\0", 4)},
        {"a key repeated 20000 times: the first counts",
         manyKeys,
         {{"A", "0"}, {"B", "last"}},
         std::string("S\0T\0", 4)},
        {"a section repeated 20000 times: the first counts",
         manySections,
         {{"A", "0"}, {"B", "last"}},
         std::string("S\0T\0", 4)},
        {"300000 distinct sections", distinctSections, {{"A", "found"}}, ""},
        {"300000 distinct keys", distinctKeys, {{"A", "found"}}, std::string("S\0", 2)},
        {"nothing but line ends", std::string(4u << 20, '\n'), {{"A", "<def>"}}, ""},
        {"10 MB: not a settings file, read as empty",
         "[S]\nA=1\n" + std::string(10u << 20, 'x'),
         {{"A", "<def>"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(c.content);
        for (const auto& [key, value] : c.values) {
            // C, and the B after the repeated sections, are in T.
            const bool inT = std::string_view(key) == "C" || value == "last";
            const char* section = inT ? "T" : "S";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Get(section, key), value) << key;
            EXPECT_LT(std::chrono::steady_clock::now() - start, kHostileReadBound) << key;
        }
        const auto start = std::chrono::steady_clock::now();
        std::string list = Get(nullptr, nullptr, "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kHostileReadBound);
        // For the 300000 sections, the cut list fills nearly the whole buffer and is not compared;
        // shorter lists must match exactly.
        if (!c.sections.empty() || list.size() < 250) {
            EXPECT_EQ(list, c.sections);
        }
        char keys[256];
        const auto keysStart = std::chrono::steady_clock::now();
        // The key list is only timed; its content is not checked.
        GetPrivateProfileString("S", nullptr, "", keys, sizeof keys, kIni);
        EXPECT_LT(std::chrono::steady_clock::now() - keysStart, kHostileReadBound);
    }
}

// What sits under the name instead of a file: a link is followed (the user put it there), a
// folder, a FIFO without a writer and a file the user may not read read as missing, and
// none of them holds the caller.
TEST_F(ProfileTest, WhatIsNoReadableFileUnderTheNameReadsAsMissingWithoutWaiting) {
    // A link to a readable file is followed.
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    WriteRaw(elsewhere, "[S]\nA=through the link\n");
    fs::create_symlink(elsewhere, Ini());
    EXPECT_EQ(Get("S", "A"), "through the link");
    fs::remove(Ini());

    // A link that leads nowhere reads as a missing file.
    fs::create_symlink(dir_ / "nowhere.ini", Ini());
    EXPECT_EQ(Get("S", "A"), "<def>");
    fs::remove(Ini());

    // A folder under the name reads as missing for both the string and the integer reader.
    fs::create_directory(Ini());
    EXPECT_EQ(Get("S", "A"), "<def>");
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 7, kIni), 7);
    fs::remove(Ini());

    ASSERT_EQ(::mkfifo(Ini().c_str(), 0600), 0);
    // Shared with the reading thread, which outlives this test if it never returns.
    auto value = std::make_shared<std::string>();
    // A FIFO without a writer would block a plain open, so the read runs on its own thread with a
    // 5-second limit.
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), [value] { *value = Get("S", "A"); }));
    EXPECT_EQ(*value, "<def>");
    // Nor does a write: it refuses what is not a regular file.
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), [] {
        EXPECT_FALSE(WritePrivateProfileString("S", "A", "1", kIni));
    }));
    fs::remove(Ini());

    Put("[S]\nA=secret\n");
    ::chmod(Ini().c_str(), 0);
    // Root reads and writes the file despite mode 0, so those checks are skipped for it.
    if (::geteuid() != 0) {  // root reads it all the same
        EXPECT_EQ(Get("S", "A"), "<def>");
        EXPECT_FALSE(WritePrivateProfileString("S", "B", "1", kIni));
    }
    ::chmod(Ini().c_str(), 0600);
    // The mode is put back first so that the raw read can show that the refused write changed
    // nothing.
    EXPECT_EQ(Content(), "[S]\nA=secret\n");
}

}  // namespace
