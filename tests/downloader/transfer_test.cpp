// The downloader's exports against velmhost through the network library: the version check,
// and the transfer with its folder dialog, progress window and messages played by the
// scripted presenter, the image unpacked into the chosen folder.
#include "downloader/downloader.h"
#include "downloader/downloader_state.h"
#include "netlib/winwkz.h"
#include "platform/profile.h"
#include "protocol/host_protocol.h"
#include "resources/downloader_dialogs.h"
#include "tests/downloader/pack_image.h"
#include "tests/support/bounded_call.h"
#include "tests/support/hex.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testsupport;
using platform::DialogUser;
using platform::ModelessEvent;

namespace {

constexpr char kVersion[] = "02060000.NT";

std::string BlockBody(long block) {
    return std::string(kVersion) +
           "\xFE"
           "16000\xFE" +
           std::to_string(block) + "\xFF";
}

// What the presenter saw of the progress window at each of its events.
struct ProgressView {
    ModelessEvent event;
    std::pair<int, int> range;
    int position;
    int step;
    std::string text;
};

class TransferTest : public ::testing::Test {
protected:
    TransferTest() {
        fs::create_directory(base_);
        fs::create_directory(tmp_);
        presenter_->WatchModeless([this](DialogUser& user, ModelessEvent event) {
            progress_.push_back({event, user.Range(IDC_DOWNLOAD_PROGRESS),
                                 user.Position(IDC_DOWNLOAD_PROGRESS),
                                 user.Step(IDC_DOWNLOAD_PROGRESS), user.Text(IDC_DOWNLOAD_TEXT)});
            if (onProgress_) onProgress_(user, event);
        });
    }
    ~TransferTest() override {
        if (session_) MqcDisconnect(session_);
    }

    // A new emulator, configuration and session; the session before it, if any, ends first.
    void Start(std::vector<std::string> args = {}) {
        if (session_) MqcDisconnect(session_);
        session_ = 0;
        args.insert(args.end(),
                    {"--record", "--offer-version", "02060000", "--driver-image", imagePath_});
        // The old configuration goes first: it puts back the variables it replaced.
        odbc_.reset();
        host_ = std::make_unique<HostEmulator>(args);
        odbc_ = std::make_unique<OdbcEnvironment>(host_->port());
        ASSERT_EQ(MqcConnect(&session_, "DEMO", "u,p", "", "SQLSRVR"), 0);
        host_->Control("record clear");
    }

    void SetBase(const std::string& path) {
        ASSERT_TRUE(platform::WritePrivateProfileString("Download Parameters", "DownloadPath",
                                                        path.c_str(), "VELMSQL.INI"));
    }

    int32_t Transfer(const char* ini = "VELMSQL.INI", const char* folder = "setupNT") {
        char settings[1024] = {};
        std::strcpy(settings, ini);
        return DLDTransfer(session_, folder, kVersion, settings);
    }

    std::vector<std::string> BlockRequests() {
        std::vector<std::string> out;
        for (const RecordedRequest& r : host_->Requests()) {
            EXPECT_EQ(r.function, HostFn::kImageBlock);
            out.push_back(r.data);
        }
        return out;
    }

    std::vector<std::string> Captions() {
        std::vector<std::string> out;
        for (const MessageBoxRecord& box : presenter_->Boxes()) out.push_back(box.caption);
        return out;
    }

    bool ImagesLeft() {
        const fs::path folder = fs::path(tmp_) / ("velmsql-" + std::to_string(::getuid()));
        return fs::exists(folder) && !fs::is_empty(folder);
    }

    static ScriptStep ClickOk() { return script::Click(IDOK); }

    TempDir dir_;
    std::string base_ = dir_ / "downloads";
    std::string tmp_ = dir_ / "tmp";
    std::string imagePath_ = dir_ / "driver.pak";
    ScopedEnv tmpdir_{"TMPDIR", tmp_};
    std::unique_ptr<HostEmulator> host_;
    std::unique_ptr<OdbcEnvironment> odbc_;
    uint16_t session_ = 0;
    std::shared_ptr<ScriptedPresenter> presenter_ = std::make_shared<ScriptedPresenter>();
    platform::ScopedPresenter scope_{presenter_};
    std::vector<ProgressView> progress_;
    std::function<void(DialogUser&, ModelessEvent)> onProgress_;
};

// --- the version check -----------------------------------------------------------------------

TEST_F(TransferTest, VersionCheckReturnsTheOfferOrTheHostsRefusal) {
    ASSERT_NO_FATAL_FAILURE(Start());
    char buffer[1024] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(DLDVersionChk(session_, buffer, &length), 0);
    EXPECT_STREQ(buffer, "02060000");
    EXPECT_EQ(length, 8);
    auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, HostFn::kOfferedVersion);
    EXPECT_EQ(requests[0].flag, 0);
    EXPECT_EQ(requests[0].data, "");

    // Status 2 with the message at byte 5: the message moves to the buffer's start.
    host_->Control("reply 8036 class=2 pos=5 data=31393936FE6E6F7065");
    std::memset(buffer, 'x', sizeof buffer);
    length = sizeof buffer;
    EXPECT_EQ(DLDVersionChk(session_, buffer, &length), 2);
    EXPECT_STREQ(buffer, "nope");

    // A position outside the data gives an empty text, never bytes from beyond it.
    host_->Control("reply 8036 class=2 pos=200 data=4142");
    length = sizeof buffer;
    EXPECT_EQ(DLDVersionChk(session_, buffer, &length), 2);
    EXPECT_STREQ(buffer, "");

    // A reply that fills the whole buffer leaves no room for the terminator: refused.
    char small[8] = {};
    length = sizeof small;
    EXPECT_EQ(DLDVersionChk(session_, small, &length), WKZ_FLAT_TOO_LARGE);
    char fits[9] = {};
    length = sizeof fits;
    EXPECT_EQ(DLDVersionChk(session_, fits, &length), 0);
    EXPECT_STREQ(fits, "02060000");

    // Nothing offered fits even a buffer of one byte: the terminator alone.
    host_->Control("reply 8036 class=0");
    char one[1] = {'x'};
    length = sizeof one;
    EXPECT_EQ(DLDVersionChk(session_, one, &length), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(length, 0);

    // A buffer starting with "A" announces the downloader's version first.
    host_->Control("record clear");
    char announce[64] = "A";
    length = sizeof announce;
    EXPECT_EQ(DLDVersionChk(session_, announce, &length), 0);
    requests = host_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, HostFn::kLoginOld);
    EXPECT_EQ(requests[0].data, "2.0.0204\xFE");
    EXPECT_EQ(requests[1].function, HostFn::kOfferedVersion);
}

TEST_F(TransferTest, TextsTooLongForTheModuleStateAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string longText(32, 'v');
    char settings[1024] = "VELMSQL.INI";
    EXPECT_EQ(DLDTransfer(session_, "setupNT", longText.c_str(), settings), -1);
    std::strcpy(settings, (longText + ".INI").c_str());
    EXPECT_EQ(DLDTransfer(session_, "setupNT", kVersion, settings), -1);
    for (const char* folder : {"../up", "a/b", "..", ""}) {
        std::strcpy(settings, "VELMSQL.INI");
        EXPECT_EQ(DLDTransfer(session_, folder, kVersion, settings), -1) << folder;
    }
    EXPECT_TRUE(presenter_->Shown().empty());
    EXPECT_TRUE(host_->Requests().empty());
}

// --- the transfer ----------------------------------------------------------------------------

TEST_F(TransferTest, TakesTheVersionWithProgressAndUnpacksIntoTheChosenFolder) {
    const std::string big(20000, 'b');  // two blocks of the host's 16000
    WriteFile(imagePath_,
              ImageWriter().Dir("bin").File("big", big).End().File("readme", "hi").End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));  // no closing slash
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Inspect([&](DialogUser& user) {
                                               EXPECT_EQ(user.Text(IDC_DOWNLOAD_PATH), base_);
                                               EXPECT_EQ(user.Text(IDC_DOWNLOAD_VERSION), kVersion);
                                               EXPECT_EQ(user.TextLimit(IDC_DOWNLOAD_PATH), 63);
                                           }),
                                           ClickOk()});

    EXPECT_EQ(Transfer(), 0);
    EXPECT_TRUE(presenter_->Failures().empty());
    const std::string target = base_ + "/setupNT";
    EXPECT_EQ(ReadFile(target + "/bin/big"), big);
    EXPECT_EQ(ReadFile(target + "/readme"), "hi");
    EXPECT_FALSE(ImagesLeft());

    const std::string size = std::to_string(fs::file_size(imagePath_));
    EXPECT_EQ(BlockRequests(),
              (std::vector<std::string>{BlockBody(-1), BlockBody(1), BlockBody(2), BlockBody(3)}));
    EXPECT_EQ(Hex(BlockBody(-1)), "30323036303030302E4E54FE3136303030FE2D31FF");

    ASSERT_EQ(progress_.size(), 4u);
    EXPECT_EQ(progress_[0].event, ModelessEvent::Created);
    EXPECT_EQ(progress_[0].text, "");  // the text comes after the window
    EXPECT_EQ(progress_[1].event, ModelessEvent::Painted);
    EXPECT_EQ(progress_[1].range, std::make_pair(0, 2));
    EXPECT_EQ(progress_[1].step, 1);
    EXPECT_EQ(progress_[1].position, 1);
    EXPECT_EQ(progress_[1].text, "Driver Version: '02060000' for 'Windows NT'");
    EXPECT_EQ(progress_[2].position, 2);
    EXPECT_EQ(progress_[3].event, ModelessEvent::Destroyed);

    ASSERT_EQ(presenter_->Boxes().size(), 1u);
    const MessageBoxRecord done = presenter_->Boxes()[0];
    EXPECT_EQ(done.caption, "Download Completed");
    EXPECT_EQ(
        done.text,
        "The installation file set for image file 02060000.NT\nhas been copied to " + target + ".");
    EXPECT_EQ(done.style, MB_OK | MB_ICONINFORMATION);

    char value[128] = {};
    platform::GetPrivateProfileString("Download Parameters", "DownloadPath", "", value,
                                      sizeof value, "velmsql.ini");
    EXPECT_EQ(std::string(value), base_ + "/");
    platform::GetPrivateProfileString("Download Parameters", "ImageFile", "", value, sizeof value,
                                      "velmsql.ini");
    EXPECT_EQ(std::string(value),
              std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/DOWNLOAD.IMG");
    EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_WAIT));
}

TEST_F(TransferTest, IgnoreCancelAndAFailedDialogSendNothing) {
    WriteFile(imagePath_, ImageWriter().End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    EXPECT_EQ(Transfer(), 0);
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDCANCEL)});
    EXPECT_EQ(Transfer(), -2);
    {
        platform::ScopedPresenter none(nullptr);
        EXPECT_EQ(Transfer(), -1);
    }
    EXPECT_TRUE(host_->Requests().empty());
    EXPECT_FALSE(fs::exists(base_ + "/setupNT"));
    EXPECT_TRUE(presenter_->Boxes().empty());
}

TEST_F(TransferTest, AnExistingFolderIsEmptiedOnYesAndAskedAgainOnNo) {
    WriteFile(imagePath_, ImageWriter().File("new", "n").End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_ + "/"));
    const std::string target = base_ + "/setupNT";
    fs::create_directories(target + "/old/deeper");
    WriteFile(target + "/old/deeper/f", "old");
    // A link inside is removed, never entered: what it points at stays.
    const std::string outside = dir_ / "outside";
    fs::create_directory(outside);
    WriteFile(outside + "/keep", "keep");
    fs::create_directory_symlink(outside, target + "/link");

    // No: the dialog again, then Cancel.
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDCANCEL)});
    presenter_->AnswerBoxes({IDNO});
    EXPECT_EQ(Transfer(), -2);
    ASSERT_EQ(presenter_->Boxes().size(), 1u);
    EXPECT_EQ(
        presenter_->Boxes()[0].text,
        "The directory " + target + " already exists! Would you like to overwrite it's contents?");
    EXPECT_EQ(presenter_->Boxes()[0].caption, "Image unpack error!");
    EXPECT_EQ(presenter_->Boxes()[0].style, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(presenter_->Shown(), (std::vector<int>{IDD_DOWNLOAD_PATH, IDD_DOWNLOAD_PATH}));
    EXPECT_TRUE(fs::exists(target + "/old/deeper/f"));

    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->AnswerBoxes({IDYES});
    EXPECT_EQ(Transfer(), 0);
    EXPECT_FALSE(fs::exists(target + "/old"));
    EXPECT_FALSE(fs::exists(target + "/link"));
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
    EXPECT_EQ(ReadFile(target + "/new"), "n");
}

// A presenter that lets a test act while a message box is up.
class BoxWatchingPresenter : public ScriptedPresenter {
public:
    std::function<void()> onBox;
    int MessageBox(HWND owner, std::string_view text, std::string_view caption,
                   UINT style) override {
        if (onBox) onBox();
        return ScriptedPresenter::MessageBox(owner, text, caption, style);
    }
};

// The target folder is opened once, when it is made or confirmed, and emptied and filled
// through that descriptor: a link swapped into its place afterwards (here while the Yes box
// or the progress window is up) leads nowhere.
TEST_F(TransferTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    WriteFile(imagePath_, ImageWriter().Dir("d").File("new", "n").End().End().Finish());
    const std::string target = base_ + "/setupNT";
    const std::string moved = base_ + "/moved";
    const std::string outside = dir_ / "outside";
    fs::create_directory(outside);
    WriteFile(outside + "/keep", "keep");
    bool swapped = false;
    auto swap = [&] {
        if (swapped) return;
        swapped = true;
        fs::rename(target, moved);
        fs::create_directory_symlink(outside, target);
    };

    for (bool atTheBox : {true, false}) {
        SCOPED_TRACE(atTheBox ? "swapped at the Yes box" : "swapped at the progress window");
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(SetBase(base_));
        fs::remove_all(moved);
        fs::remove(target);
        fs::create_directory(target);
        WriteFile(target + "/old", "old");
        auto presenter = std::make_shared<BoxWatchingPresenter>();
        platform::ScopedPresenter scope(presenter);
        presenter->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
        presenter->AnswerBoxes({IDYES});
        swapped = false;
        if (atTheBox)
            presenter->onBox = swap;
        else
            presenter->WatchModeless([&](DialogUser&, ModelessEvent) { swap(); });
        EXPECT_EQ(Transfer(), 0);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
        EXPECT_FALSE(fs::exists(outside + "/d"));
        EXPECT_FALSE(fs::exists(moved + "/old"));
        EXPECT_EQ(ReadFile(moved + "/d/new"), "n");
    }
}

TEST_F(TransferTest, InvalidFoldersAreRefusedAndAskedAgain) {
    WriteFile(imagePath_, ImageWriter().End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase("relative/path"));
    // A target that is a link is refused as invalid, and so is a base that does not exist.
    const std::string linked = dir_ / "linked";
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory(linked);
    fs::create_directory_symlink(dir_ / "elsewhere", linked + "/setupNT");
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Type(IDC_DOWNLOAD_PATH, linked), ClickOk()});
    presenter_->Script(IDD_DOWNLOAD_PATH,
                       {script::Type(IDC_DOWNLOAD_PATH, dir_ / "missing"), ClickOk()});
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDCANCEL)});
    EXPECT_EQ(Transfer(), -2);
    const std::vector<std::string> texts = {"relative/path/setupNT", linked + "/setupNT",
                                            dir_ / "missing/setupNT"};
    ASSERT_EQ(presenter_->Boxes().size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(presenter_->Boxes()[i].text,
                  "The directory " + texts[i] + " is invalid - Please choose another!");
        EXPECT_EQ(presenter_->Boxes()[i].caption, "Image unpack error!");
        EXPECT_EQ(presenter_->Boxes()[i].style, MB_OK | MB_ICONERROR);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(TransferTest, WithoutASettingsFileTheFolderIsRelativeAndNoEndsTheCall) {
    WriteFile(imagePath_, ImageWriter().File("f", "x").End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path before = fs::current_path();
    fs::current_path(base_);
    EXPECT_EQ(Transfer(""), 0);
    EXPECT_EQ(ReadFile(base_ + "/setupNT/f"), "x");
    presenter_->AnswerBoxes({IDNO});
    EXPECT_EQ(Transfer(""), -1);
    fs::current_path(before);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Download Completed", "Image unpack error!"}));
    EXPECT_TRUE(presenter_->Shown().empty());
}

TEST_F(TransferTest, ServerAndUnpackErrorsLeaveNoImage) {
    ASSERT_NO_FATAL_FAILURE(Start());  // no image file yet: the host refuses every block
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    EXPECT_EQ(Transfer(), 2);
    ASSERT_EQ(presenter_->Boxes().size(), 1u);
    EXPECT_EQ(presenter_->Boxes()[0].text,
              "Server error during transfer!: No driver image for 02060000.NT");
    EXPECT_EQ(presenter_->Boxes()[0].caption, "Download Error!");
    EXPECT_EQ(presenter_->Boxes()[0].style, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(ImagesLeft());

    // A corrupt image: the reader's own box first, then the download error.
    std::string corrupt = ImageWriter().File("f", "x").End().Finish();
    corrupt[corrupt.size() - 5] ^= 1;
    WriteFile(imagePath_, corrupt);
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->AnswerBoxes({IDYES});
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Download Error!", "Image unpack error!",
                                                    "Checksum mismatch", "Download Error!"}));
    EXPECT_EQ(presenter_->Boxes().back().text, "Error on closing image file!");
    EXPECT_FALSE(ImagesLeft());
}

TEST_F(TransferTest, SizeRepliesDecideTheProgressWindowAndTheLimit) {
    WriteFile(imagePath_, ImageWriter().File("f", std::string(100, 'x')).End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));

    // A size of 0 still transfers, without a progress window.
    host_->Control("reply 8037 class=0 data=30");
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    EXPECT_EQ(Transfer(), 0);
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(ReadFile(base_ + "/setupNT/f"), std::string(100, 'x'));
    EXPECT_EQ(Captions(), std::vector<std::string>{"Download Completed"});  // nothing per block

    // More than announced ends the transfer.
    host_->Control("reply 8037 class=0 data=3130");  // "10"
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->AnswerBoxes({IDYES});
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(presenter_->Boxes().back().text,
              "Server error during transfer!: image larger than announced");
    EXPECT_EQ(progress_.back().event, ModelessEvent::Destroyed);
    EXPECT_FALSE(ImagesLeft());
}

TEST_F(TransferTest, NetworkErrorsNameWhereTheyHappened) {
    WriteFile(imagePath_, ImageWriter().File("f", std::string(40000, 'x')).End().Finish());
    struct Case {
        const char* what;
        std::string control;
        bool waitForLinkEnd;  // at the second block's progress step
        std::string text;
        int32_t result = WKZ_LINK_LOST;
    };
    // A host that stops answering is waited for at most the host wait limit: here three
    // seconds, which every answered request of the transfer meets with room to spare on a busy
    // machine under the sanitizers.
    downloader::SetHostWaitLimit(3000);
    const Case cases[] = {
        {"size reply", "drop 8037", false,
         "Network error during transfer!:2 1007\nMaxlen=3e80\nActlen=0"},
        {"later send", "hangup 8037 skip=2", true, "Network error during transfer!:3 "},
        {"later receive", "drop 8037 skip=3", false, "Network error during transfer!:4 "},
        {"size reply never comes", "noreply 8037", false,
         "Network error during transfer!:2 1081\nMaxlen=3e80\nActlen=0", WKZ_WAIT_TIMEOUT},
        {"later reply never comes", "noreply 8037 skip=3", false,
         "Network error during transfer!:4 ", WKZ_WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(SetBase(base_));
        progress_.clear();
        presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
        presenter_->AnswerBoxes({IDYES});
        onProgress_ = [&](DialogUser& user, ModelessEvent event) {
            if (!c.waitForLinkEnd || event != ModelessEvent::Painted ||
                user.Position(IDC_DOWNLOAD_PROGRESS) != 2)
                return;
            // The host hung up after this block: wait until the library has seen it.
            MCB mcb{};
            testsupport::Eventually(
                [&] { return MqcReceiveMsg(session_, &mcb) != WKZ_NO_REQUEST; });
        };
        host_->Control(c.control);
        const size_t boxesBefore = presenter_->Boxes().size();
        EXPECT_EQ(Transfer(), c.result);
        ASSERT_GT(presenter_->Boxes().size(), boxesBefore);
        EXPECT_EQ(presenter_->Boxes().back().text, c.text);
        EXPECT_EQ(presenter_->Boxes().back().caption, "Download Error!");
        EXPECT_FALSE(ImagesLeft());
        if (!progress_.empty()) {
            EXPECT_EQ(progress_.back().event, ModelessEvent::Destroyed);
        }
        onProgress_ = nullptr;
    }
    downloader::SetHostWaitLimit(0);

    // A link already gone: the first send fails.
    ASSERT_NO_FATAL_FAILURE(Start());
    host_->Control("drop 8036");
    char buffer[64] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(DLDVersionChk(session_, buffer, &length), WKZ_LINK_LOST);
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    presenter_->AnswerBoxes({IDYES});
    EXPECT_EQ(Transfer(), WKZ_LINK_LOST);
    EXPECT_EQ(presenter_->Boxes().back().text, "Network error during transfer!:1 ");
}

// The host wait limit holds for a whole reply: a host that sends a reply a byte at a time, or
// stops inside one, ends the version check and the transfer with the wait's time-out, as a host
// that never answers does.
TEST_F(TransferTest, TheWaitLimitCoversTheWholeReply) {
    WriteFile(imagePath_, ImageWriter().File("f", std::string(40000, 'x')).End().Finish());
    struct Case {
        const char* what;
        std::string control;
        bool versionCheck;
        std::string text;  // of the transfer's last box
    };
    // The library sees a reply coming once its frame header and sequence (9 bytes) are in;
    // each case gets that far well within the limit of 3 s (the exchanges before it too, on a
    // loaded machine), and no further: a byte every 20 ms makes the 1000-byte offer take 20 s
    // and a block over 5 minutes.
    const std::string offer = "reply 8036 class=0 data=" + Hex(std::string(1000, '7'));
    const Case cases[] = {
        {"offer a byte at a time", "split 8036 1 20", true, ""},
        {"offer stops inside", "split 8036 12 600000", true, ""},
        {"size reply stops inside", "split 8037 12 600000", false,
         "Network error during transfer!:2 1081\nMaxlen=3e80\nActlen=0"},
        {"later block a byte at a time", "split 8037 1 20 skip=2", false,
         "Network error during transfer!:4 "},
        {"later block stops inside", "split 8037 100 600000 skip=3", false,
         "Network error during transfer!:4 "},
    };
    downloader::SetHostWaitLimit(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(SetBase(base_));
        presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
        presenter_->AnswerBoxes({IDYES});
        if (c.versionCheck) host_->Control(offer);
        host_->Control(c.control);
        int32_t result = 0;
        char buffer[1024] = {};
        int32_t length = sizeof buffer;
        ASSERT_TRUE(FinishesWithin(
            std::chrono::seconds(30),
            [&] {
                result = c.versionCheck ? DLDVersionChk(session_, buffer, &length) : Transfer();
            },
            [&] { MqcDisconnect(session_); }))
            << "still waiting for the rest of the reply";
        EXPECT_EQ(result, WKZ_WAIT_TIMEOUT);
        if (!c.versionCheck) {
            EXPECT_EQ(presenter_->Boxes().back().text, c.text);
            EXPECT_FALSE(ImagesLeft());
        }
    }
    downloader::SetHostWaitLimit(0);
}

// An image whose size the host does not announce is taken up to a fixed size and no further.
TEST_F(TransferTest, AnImageOfUnknownSizeIsCapped) {
    const std::string image = ImageWriter().File("f", std::string(40000, 'x')).End().Finish();
    WriteFile(imagePath_, image);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    struct Case {
        const char* total;  // the size reply's text
        uint64_t cap;
        int32_t result;
        size_t blockRequests;  // the size request included
    };
    const Case cases[] = {
        {"0", image.size(), 0, 5},
        {"0", image.size() - 1, -1, 4},
        {"-5", image.size() - 1, -1, 4},
        {"0", 16000, -1, 3},  // the first block fills the cap; the second passes it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.total) + " / " + std::to_string(c.cap));
        downloader::SetUnknownSizeImageLimit(c.cap);
        host_->Control("record clear");
        host_->Control("reply 8037 class=0 data=" + Hex(c.total));
        presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
        presenter_->AnswerBoxes({IDYES});
        EXPECT_EQ(Transfer(), c.result);
        EXPECT_EQ(host_->Requests().size(), c.blockRequests);
        if (c.result != 0) {
            EXPECT_EQ(presenter_->Boxes().back().text,
                      "Server error during transfer!: image larger than announced");
        }
        EXPECT_FALSE(ImagesLeft());
    }
    downloader::SetUnknownSizeImageLimit(0);
}

// The image never has a name in the private folder: not while it is written, not after, and
// so not after a process killed in the middle of a transfer.
TEST_F(TransferTest, NoImageFileOutlivesTheTransfer) {
    WriteFile(imagePath_, ImageWriter().File("f", std::string(40000, 'x')).End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    std::vector<bool> namedWhileWritten;
    onProgress_ = [&](DialogUser&, ModelessEvent event) {
        if (event == ModelessEvent::Painted) namedWhileWritten.push_back(ImagesLeft());
    };
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    EXPECT_EQ(Transfer(), 0);
    onProgress_ = nullptr;
    EXPECT_EQ(namedWhileWritten, std::vector<bool>(3, false));
    EXPECT_FALSE(ImagesLeft());

    // A process killed while it waits for the third block.
    fs::remove_all(base_ + "/setupNT");
    host_->Control("noreply 8037 skip=3");
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own: the parent's is not the child's to use.
        uint16_t session = 0;
        if (MqcConnect(&session, "DEMO", "u,p", "", "SQLSRVR") != 0) ::_exit(2);
        downloader::SetHostWaitLimit(600000);
        char settings[1024] = "VELMSQL.INI";
        ::_exit(DLDTransfer(session, "setupNT", kVersion, settings) == 0 ? 0 : 1);
    }
    const bool waiting = testsupport::Eventually(
        [&] {
            for (const RecordedRequest& r : host_->Requests())
                if (r.function == HostFn::kImageBlock && r.data == BlockBody(3)) return true;
            return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(waiting) << "the child never asked for the third block";
    EXPECT_FALSE(ImagesLeft()) << "named while the child writes it";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(ImagesLeft()) << "left behind by the killed process";
}

// A version identifier without "." names no platform in the progress text.
TEST_F(TransferTest, AVersionWithoutAPointNamesNoPlatform) {
    WriteFile(imagePath_, ImageWriter().File("f", "x").End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    char settings[1024] = "VELMSQL.INI";
    EXPECT_EQ(DLDTransfer(session_, "setupNT", "02060000", settings), 0);
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_[1].text, "Driver Version: '02060000' for 'Windows '");
}

// The private folder of the image must be this user's alone: one that others may enter is
// not used, and the transfer ends before it writes anything.
TEST_F(TransferTest, APrivateFolderOthersCanEnterIsNotUsed) {
    WriteFile(imagePath_, ImageWriter().File("f", "x").End().Finish());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(SetBase(base_));
    const std::string folder = tmp_ + "/velmsql-" + std::to_string(::getuid());
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    presenter_->Script(IDD_DOWNLOAD_PATH, {ClickOk()});
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(presenter_->Boxes().back().text,
              "Cannot create download image file!: " + folder + "/DOWNLOAD.IMG");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(base_ + "/setupNT/f"));
}

}  // namespace
