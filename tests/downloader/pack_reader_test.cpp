// The PACK reader against images built byte by byte: the vectors of the format, each of the
// reader's messages with its box, and images that try to leave the target folder.
#include "downloader/pack_reader.h"
#include "tests/downloader/pack_image.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using downloader::DLDUnpackImage;
using testsupport::Bytes;
using testsupport::ImageWriter;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class PackReaderTest : public ::testing::Test {
protected:
    PackReaderTest()
        : presenter_(std::make_shared<testsupport::ScriptedPresenter>()), scope_(presenter_) {
        fs::create_directory(target_);
    }

    // Unpacks `image` into the target folder: the result, the text left in the buffer.
    std::pair<int, std::string> Unpack(const std::string& image) {
        WriteFile(imagePath_, image);
        char buffer[1024] = {};
        std::strcpy(buffer, imagePath_.c_str());
        const int result = DLDUnpackImage(target_.c_str(), buffer, sizeof buffer);
        return {result, result == 0 ? std::string() : std::string(buffer)};
    }

    TempDir dir_;
    std::string imagePath_ = dir_ / "DOWNLOAD.IMG";
    std::string target_ = dir_ / "target";
    std::shared_ptr<testsupport::ScriptedPresenter> presenter_;
    platform::ScopedPresenter scope_;
};

TEST_F(PackReaderTest, TheFormatsVectorsUnpack) {
    const std::string empty = Bytes({0x50, 0x41, 0x43, 0x4B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10,
                                     0x01, 0x00, 0x31, 0x01, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00});
    const std::string closedByDirEnd =
        Bytes({0x50, 0x41, 0x43, 0x4B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10,
               0x03, 0x00, 0x33, 0x01, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00});
    const std::string fileFF =
        Bytes({0x50, 0x41, 0x43, 0x4B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x04, 0x00,
               0x01, 0x00, 0x78, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0xFF, 0x05, 0x00, 0xB9, 0x01,
               0x00, 0x00, 0x01, 0x00, 0x74, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00});
    const std::string folder =
        Bytes({0x50, 0x41, 0x43, 0x4B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00,
               0x64, 0x04, 0x00, 0x01, 0x00, 0x66, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x02, 0x00, 0x68, 0x69, 0x05, 0x00, 0xE2, 0x02,
               0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC8, 0x02, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00});

    // The writer of these tests agrees with the vectors, so the other cases can use it.
    EXPECT_EQ(ImageWriter().End().Finish(), empty);
    EXPECT_EQ(ImageWriter().DirEnd().Finish(), closedByDirEnd);
    EXPECT_EQ(ImageWriter().File("x", "\xFF").End().Finish(), fileFF);
    EXPECT_EQ(ImageWriter().Dir("d").File("f", "hi").End().End().Finish(), folder);

    EXPECT_EQ(Unpack(empty), std::make_pair(0, std::string()));
    EXPECT_EQ(Unpack(closedByDirEnd), std::make_pair(0, std::string()));
    EXPECT_EQ(Unpack(fileFF), std::make_pair(0, std::string()));
    EXPECT_EQ(ReadFile(target_ + "/x"), "\xFF");
    EXPECT_EQ(Unpack(folder), std::make_pair(0, std::string()));
    EXPECT_EQ(ReadFile(target_ + "/d/f"), "hi");
    EXPECT_TRUE(presenter_->Boxes().empty());
}

TEST_F(PackReaderTest, FilesAreDatedAndAnExistingFileIsEmptiedFirst) {
    WriteFile(target_ + "/a", "a much longer old content");
    const std::string data(10000, 'z');  // three data records
    const auto [result, text] = Unpack(ImageWriter()
                                           .File("a", "new", 1000000000)
                                           .File("empty", "", 86400)
                                           .File("big", data)
                                           .End()
                                           .Finish());
    ASSERT_EQ(result, 0) << text;
    struct stat info {};
    ASSERT_EQ(::stat((target_ + "/a").c_str(), &info), 0);  // before reading moves its atime
    EXPECT_EQ(info.st_mtime, 1000000000);
    EXPECT_EQ(info.st_atime, 1000000000);
    EXPECT_EQ(ReadFile(target_ + "/a"), "new");
    EXPECT_EQ(ReadFile(target_ + "/big"), data);
    ASSERT_EQ(::stat((target_ + "/empty").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mtime, 86400);
}

// Each message of the reader: the box's caption and text, and the text the unpack leaves.
TEST_F(PackReaderTest, EachMessageShowsItsBoxAndFailsItsStep) {
    const std::string out = target_ + "/f";
    auto header = [] { return ImageWriter(); };
    std::string noLength = ImageWriter().End().Finish();
    noLength.back() = 1;
    std::string badMagic = ImageWriter().End().Finish();
    badMagic[0] = 'X';
    std::string missingBeg = ImageWriter().End().Finish();
    missingBeg[4] = 1;
    std::string wrongVersion = ImageWriter().End().Finish();
    wrongVersion[6] = 2;
    std::string bufferTooLarge = ImageWriter().End().Finish();
    bufferTooLarge[8] = 1;  // 4097
    std::string badSum = ImageWriter().End().Finish();
    badSum[12] ^= 1;
    // A right checksum, then a total that is not the count of bytes read.
    ImageWriter extra;
    extra.End();
    const std::string badTotal = extra.U32(extra.Sum()).Finish();
    // A file of size -5: no data record, then its end and checksum as if all were well.
    ImageWriter negative;
    negative.U16(4).Name("f").U32(static_cast<uint32_t>(-5)).U32(0).U32(0).U16(5);
    const std::string negativeSize = negative.U32(negative.Sum()).End().Finish();
    // A data record announcing more than the image holds.
    const std::string shortRead =
        ImageWriter().U16(4).Name("f").U32(4000).U32(0).U32(0).U16(6).U16(4000).Raw("abc").Finish();

    struct Case {
        const char* what;
        std::string image;
        std::string caption;  // empty: no box
        std::string boxText;
        std::string left;
    };
    const std::string img = imagePath_;
    const std::vector<Case> cases = {
        {"length field", noLength, "Wrong file size", img, downloader::kUnpackOpenFailed},
        {"magic", badMagic, "Bad Magic", img, downloader::kUnpackOpenFailed},
        {"ID_BEG", missingBeg, "Missing ID_BEG", img, downloader::kUnpackOpenFailed},
        {"version", wrongVersion, "Wrong version", img, downloader::kUnpackOpenFailed},
        {"buffer size", bufferTooLarge, "Buffer size too large", img,
         downloader::kUnpackOpenFailed},
        {"short", shortRead, "Bytes read != Requested", img, downloader::kUnpackCorrupt},
        {"name length 256", header().U16(4).U16(256).Raw(std::string(256, 'n')).End().Finish(),
         "Corrupt name length", img, downloader::kUnpackCorrupt},
        {"bad type", header().U16(7).Finish(),
         "Bad Type, expected FIL_BEG, DIR_BEG, DIR_END or END", target_,
         downloader::kUnpackCorrupt},
        {"not ID_DATA", header().U16(4).Name("f").U32(1).U32(0).U32(0).U16(5).Finish(),
         "Wrong type - expected ID_DATA", out, downloader::kUnpackCorrupt},
        {"data size", header().U16(4).Name("f").U32(5000).U32(0).U32(0).U16(6).U16(4097).Finish(),
         "Bad Data Size", out, downloader::kUnpackCorrupt},
        {"data past the size", header().File("f", "abc", 0, 2).End().Finish(), "File size mismatch",
         out, downloader::kUnpackCorrupt},
        {"negative size", negativeSize, "File size mismatch", out, downloader::kUnpackCorrupt},
        {"no FIL_END", header().U16(4).Name("f").U32(0).U32(0).U32(0).U16(1).Finish(),
         "Wrong Type - expected FIL_END", out, downloader::kUnpackCorrupt},
        {"file checksum",
         header().U16(4).Name("f").U32(0).U32(0).U32(0).U16(5).U32(1).End().Finish(),
         "Checksum error", out, downloader::kUnpackCorrupt},
        {"image checksum", badSum, "Checksum mismatch", img, downloader::kUnpackCloseFailed},
        {"image length", badTotal, "File size mismatch", img, downloader::kUnpackCloseFailed},
        {"no image", "", "", "", downloader::kUnpackOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto presenter = std::make_shared<testsupport::ScriptedPresenter>();
        platform::ScopedPresenter scope(presenter);
        std::pair<int, std::string> got;
        if (c.image.empty()) {
            char buffer[1024] = {};
            std::strcpy(buffer, (dir_ / "missing.img").c_str());
            got = {DLDUnpackImage(target_.c_str(), buffer, sizeof buffer), buffer};
        } else {
            got = Unpack(c.image);
        }
        EXPECT_EQ(got, std::make_pair(-1, c.left));
        const auto boxes = presenter->Boxes();
        if (c.caption.empty()) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].text, c.boxText);
        EXPECT_EQ(boxes[0].style, MB_OK);
        EXPECT_EQ(boxes[0].owner, nullptr);
    }
}

// A file the disk or the process's file-size limit cuts short is reported as such, not only
// as a corrupt image.
TEST_F(PackReaderTest, AShortWriteShowsItsBox) {
    WriteFile(imagePath_, ImageWriter().File("f", std::string(10000, 'w')).End().Finish());
    char buffer[1024] = {};
    std::strcpy(buffer, imagePath_.c_str());
    // Beyond the limit a write fails with EFBIG instead of raising SIGXFSZ.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    struct rlimit limit {
    }, saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    limit = saved;
    limit.rlim_cur = 6000;  // inside the second data record
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int result = DLDUnpackImage(target_.c_str(), buffer, sizeof buffer);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_EQ(result, -1);
    EXPECT_STREQ(buffer, downloader::kUnpackCorrupt);
    const auto boxes = presenter_->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Bytes written != Bytes Read");
    EXPECT_EQ(boxes[0].text, target_ + "/f");
    EXPECT_EQ(boxes[0].style, MB_OK);
}

TEST_F(PackReaderTest, DataPastTheSizeIsWrittenAndDatedBeforeTheMismatch) {
    EXPECT_EQ(Unpack(ImageWriter().File("f", "abc", 5000, 2).End().Finish()).first, -1);
    EXPECT_EQ(ReadFile(target_ + "/f"), "abc");
    struct stat info {};
    ASSERT_EQ(::stat((target_ + "/f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 5000);
}

// Names that would leave the target folder, as files and as folders: refused before any
// path is made, so the sentinel beside the target stays as it was.
TEST_F(PackReaderTest, NamesThatLeaveTheTargetAreRefused) {
    const std::string sentinel = dir_ / "sentinel";
    const std::vector<std::string> names = {
        "",     ".",    "..",      "../sentinel", "a/b",
        "/etc", "x\ny", "\x1b[2J", "del\x7f",     std::string("a\0b", 3)};
    for (const std::string& name : names) {
        for (bool asFolder : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (asFolder ? "folder " : "file ") << '"' << name << '"');
            WriteFile(sentinel, "keep");
            auto presenter = std::make_shared<testsupport::ScriptedPresenter>();
            platform::ScopedPresenter scope(presenter);
            ImageWriter image;
            if (asFolder)
                image.Dir(name).File("sentinel", "gone").End();
            else
                image.File(name, "gone");
            const auto got = Unpack(image.End().Finish());
            EXPECT_EQ(got, std::make_pair(-1, std::string(downloader::kUnpackCorrupt)));
            ASSERT_EQ(presenter->Boxes().size(), 1u);
            EXPECT_EQ(presenter->Boxes()[0].caption, "Corrupt name");
            EXPECT_EQ(presenter->Boxes()[0].text, imagePath_);
            EXPECT_EQ(ReadFile(sentinel), "keep");
            EXPECT_TRUE(fs::is_empty(target_));
        }
    }
}

TEST_F(PackReaderTest, LinksInsideTheTargetAreNeverFollowed) {
    const std::string outside = dir_ / "outside";
    fs::create_directory(outside);
    WriteFile(outside + "/f", "keep");
    fs::create_symlink(outside + "/f", target_ + "/f");
    fs::create_directory_symlink(outside, target_ + "/d");

    EXPECT_EQ(Unpack(ImageWriter().File("f", "gone").End().Finish()).first, -1);
    EXPECT_EQ(Unpack(ImageWriter().Dir("d").File("f", "gone").End().End().Finish()).first, -1);
    EXPECT_EQ(ReadFile(outside + "/f"), "keep");
    EXPECT_TRUE(fs::is_symlink(target_ + "/f"));
}

// What sits under an output's name and is not a file of its own is refused before a byte is
// written: a hard link to a file elsewhere (emptying it would empty that file) and a FIFO
// (opening it for writing would wait for a reader for ever).
TEST_F(PackReaderTest, OnlyAFileOfItsOwnIsEmptiedAndWritten) {
    const std::string outside = dir_ / "outside";
    WriteFile(outside, "keep");
    fs::create_hard_link(outside, target_ + "/f");
    EXPECT_EQ(Unpack(ImageWriter().File("f", "gone").End().Finish()),
              std::make_pair(-1, std::string(downloader::kUnpackCorrupt)));
    EXPECT_EQ(ReadFile(outside), "keep");

    ASSERT_EQ(::mkfifo((target_ + "/p").c_str(), 0600), 0);
    EXPECT_EQ(Unpack(ImageWriter().File("p", "gone").End().Finish()),
              std::make_pair(-1, std::string(downloader::kUnpackCorrupt)));
}

// The target is opened once and everything below it is reached from that descriptor: a target
// path that is a link, or a folder of someone else, is refused before anything is written.
TEST_F(PackReaderTest, ATargetThatIsALinkIsRefused) {
    const std::string outside = dir_ / "outside";
    fs::create_directory(outside);
    const std::string linked = dir_ / "linked";
    fs::create_directory_symlink(outside, linked);
    char buffer[1024] = {};
    WriteFile(imagePath_, ImageWriter().File("f", "gone").End().Finish());
    std::strcpy(buffer, imagePath_.c_str());
    EXPECT_EQ(DLDUnpackImage(linked.c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer), downloader::kUnpackCorrupt);
    EXPECT_TRUE(fs::is_empty(outside));
    if (::getuid() != 0) {
        std::strcpy(buffer, imagePath_.c_str());
        EXPECT_EQ(DLDUnpackImage("/", buffer, sizeof buffer), -1);
    }
}

TEST_F(PackReaderTest, NestingAndPathLengthAreBounded) {
    auto nested = [](int depth) {
        ImageWriter image;
        for (int i = 0; i < depth; ++i) image.Dir("n");
        image.File("f", "deep");
        for (int i = 0; i < depth; ++i) image.End();
        return image.End().Finish();
    };
    EXPECT_EQ(Unpack(nested(32)).first, 0);
    std::string path = target_;
    for (int i = 0; i < 32; ++i) path += "/n";
    EXPECT_EQ(ReadFile(path + "/f"), "deep");

    fs::remove_all(target_);
    fs::create_directory(target_);
    EXPECT_EQ(Unpack(nested(33)), std::make_pair(-1, std::string(downloader::kUnpackCorrupt)));
    ASSERT_FALSE(presenter_->Boxes().empty());
    EXPECT_EQ(presenter_->Boxes().back().caption, "Folders nested too deep");

    // Folders of 255-character names: the path passes PATH_MAX before the nesting limit.
    ImageWriter longPaths;
    const std::string name(255, 'L');
    for (int i = 0; i < 20; ++i) longPaths.Dir(name);
    longPaths.File("f", "x");
    for (int i = 0; i < 20; ++i) longPaths.End();
    EXPECT_EQ(Unpack(longPaths.End().Finish()),
              std::make_pair(-1, std::string(downloader::kUnpackCorrupt)));
    EXPECT_EQ(presenter_->Boxes().back().caption, "Path too long");
}

}  // namespace
