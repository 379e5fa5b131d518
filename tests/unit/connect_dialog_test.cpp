// The connect dialog and the host-logging dialog as a user meets them, and the routines they
// share with the setup library: the host-system list, the character check, centring.
#include "driver/common/center_dialog.h"
#include "driver/common/check_invalid_chars.h"
#include "driver/common/host_systems.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/connect_dialog.h"
#include "platform/dialog.h"
#include "resources/driver_dialogs.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using platform::DialogUser;
using platform::ScopedPresenter;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::ScriptedPresenter;
using testsupport::ScriptStep;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace script = testsupport::script;

namespace {

// Written out here rather than taken from the header, so a slip in either shows.
const std::string kInvalidText =
    "The characters '[ ] { } ( ) , ; ? * = ! @ \\' are prohibited\n"
    "from all fields except the Description.";

// SetUp gives each test a settings folder holding three host systems and HostLogging=1, and
// installs a scripted presenter. Scripted presenters run each dialog through queued steps instead
// of waiting for a user.
class ConnectDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Systems({"PROD", "DEMO", "test2"});
        HostLogging(1);
    }

    void Systems(const std::vector<std::string>& names) {
        std::string ini;
        // Each system becomes its own section, and the section names form the system list.
        for (const std::string& name : names) ini += "[" + name + "]\nHost=127.0.0.1\nPort=7000\n";
        WriteFile(dir / "WINWKZ.INI", ini);
    }
    void HostLogging(int value) {
        WriteFile(dir / "velmsql.ini", "[Options]\nHostLogging=" + std::to_string(value) + "\n");
    }
    // Fields are written through SetSlot, the same routine the driver uses.
    void Set(int slot, const char* value) { SetSlot(rec->aSlot[slot], value); }
    std::string Get(int slot) const { return rec->aSlot[slot].szValue; }
    // A record as a DRIVER connection string with every field the OK button needs leaves it.
    void Ready() {
        Set(kSlotDriver, "{VelmSQL}");
        Set(kSlotSystem, "DEMO");
        Set(kSlotAccount, "acct");
        Set(kSlotUID, "me");
    }
    // Returns the dialog's result: 0 after OK, 100 after Cancel, -1 when no presenter is
    // installed, as the tests below expect.
    int Show(HWND owner = nullptr) { return ShowConnectDialog(owner, rec.get()); }
    // The presenter records each script step it could not carry out, such as a click on a disabled
    // button; each is reported as a test failure.
    void NoFailures() {
        for (const std::string& f : presenter->Failures()) ADD_FAILURE() << f;
    }

    TempDir dir;
    ScopedEnv config{"VELMSQL_CONFIG_DIR", dir.path().string()};
    std::unique_ptr<SetupDlgRecord> rec = std::make_unique<SetupDlgRecord>();
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    ScopedPresenter installed{presenter};
};

// A script step that checks, at that point of the script, whether OK is enabled.
ScriptStep ExpectOk(bool enabled) {
    return script::Inspect([enabled](DialogUser& u) { EXPECT_EQ(u.IsEnabled(IDOK), enabled); });
}

// Bit 1 sets System, bit 2 Account and bit 4 UID. Only mask 7 enables OK; mask 5, for example, has
// System and UID but no account and stays disabled. PWD is set in every pass, so it never decides.
TEST_F(ConnectDialogTest, OkIsEnabledOnlyWhenSystemAccountAndUserIdAllHoldText) {
    for (int mask = 0; mask < 8; ++mask) {
        SCOPED_TRACE(mask);
        *rec = SetupDlgRecord{};
        Set(kSlotDriver, "{VelmSQL}");
        if (mask & 1) Set(kSlotSystem, "DEMO");
        if (mask & 2) Set(kSlotAccount, "acct");
        if (mask & 4) Set(kSlotUID, "me");
        Set(kSlotPWD, "pw");
        presenter->Script(IDD_CONNECT, {ExpectOk(mask == 7), script::Click(IDCANCEL)});
        EXPECT_EQ(Show(), 100);
    }
    NoFailures();
}

// OK tracks the fields as they change. The click while OK is disabled is refused, and the
// presenter records it as a failure. After the final OK the record holds every typed value, while
// DSN stays empty because it was never given.
TEST_F(ConnectDialogTest, OkFollowsTheUserFillingAndEmptyingTheFields) {
    Set(kSlotDriver, "{VelmSQL}");
    presenter->Script(IDD_CONNECT, {
                                       ExpectOk(false),
                                       script::Pick(IDC_SYSTEM, "PROD"),
                                       ExpectOk(false),
                                       script::Type(IDC_ACCOUNT, "acct"),
                                       ExpectOk(false),
                                       script::Type(IDC_PWD, "pw"),  // passwords do not count
                                       script::Type(IDC_ACCPSWD, "apw"),
                                       ExpectOk(false),
                                       script::Type(IDC_UID, "me"),
                                       ExpectOk(true),
                                       script::Type(IDC_ACCOUNT, ""),
                                       ExpectOk(false),
                                       script::Click(IDOK),  // refused: disabled
                                       script::Type(IDC_ACCOUNT, "acct2"),
                                       ExpectOk(true),
                                       script::Click(IDOK),
                                   });
    EXPECT_EQ(Show(), 0);
    const auto failures = presenter->Failures();
    // Exactly one failure is expected: the refused click on control 1.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("click 1"), std::string::npos) << failures[0];
    EXPECT_EQ(Get(kSlotSystem), "PROD");
    EXPECT_EQ(Get(kSlotAccount), "acct2");
    EXPECT_EQ(Get(kSlotAccPswd), "apw");
    EXPECT_EQ(Get(kSlotUID), "me");
    EXPECT_EQ(Get(kSlotPWD), "pw");
    EXPECT_EQ(Get(kSlotDSN), "");
}

// A prohibited character in UID, AccPswd or PWD keeps the dialog open and focuses that field. It
// selects the first bad character: for "ab;c" the selection is 2 to 3. One stop box owned by the
// dialog explains the rule; after correcting, OK ends with 0.
TEST_F(ConnectDialogTest, ProhibitedCharactersKeepTheDialogOpenWithTheCharacterSelected) {
    struct Case {
        int id;
        const char* bad;
        int at;
    };
    const Case cases[] = {
        {IDC_UID, "ab;c", 2}, {IDC_ACCPSWD, "p@ss", 1}, {IDC_PWD, "x=y", 1},
        {IDC_UID, "\\", 0},   {IDC_PWD, "ok]", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        *rec = SetupDlgRecord{};
        Ready();
        // A fresh presenter for each row keeps Boxes and Failures to this row only.
        auto p = std::make_shared<ScriptedPresenter>();
        ScopedPresenter scoped(p);
        // Captured inside the script so the message box's owner can be compared after the dialog
        // has closed.
        HWND dialog = nullptr;
        p->Script(IDD_CONNECT, {
                                   script::Type(c.id, c.bad),
                                   script::Click(IDOK),
                                   script::Inspect([&](DialogUser& u) {
                                       dialog = u.Handle();
                                       EXPECT_FALSE(u.Ended());
                                       EXPECT_EQ(u.FocusId(), c.id);
                                       EXPECT_EQ(u.Selection(c.id), std::make_pair(c.at, c.at + 1));
                                   }),
                                   script::Type(c.id, "fine"),
                                   script::Click(IDOK),
                               });
        EXPECT_EQ(Show(), 0);
        for (const std::string& f : p->Failures()) ADD_FAILURE() << f;
        const auto boxes = p->Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, dialog);
        EXPECT_EQ(boxes[0].caption, "Invalid Characters");
        EXPECT_EQ(boxes[0].text, kInvalidText);
        EXPECT_EQ(boxes[0].style, MB_ICONSTOP | MB_OK);
    }
}

// System and Account are not screened: "a;b" is accepted and stored without any message box.
TEST_F(ConnectDialogTest, SystemAndAccountAreNotChecked) {
    Ready();
    presenter->Script(IDD_CONNECT, {script::Type(IDC_ACCOUNT, "a;b"), script::Click(IDOK)});
    EXPECT_EQ(Show(), 0);
    EXPECT_TRUE(presenter->Boxes().empty());
    EXPECT_EQ(Get(kSlotAccount), "a;b");
}

// Cancel stores nothing: the record stays byte for byte the same.
TEST_F(ConnectDialogTest, CancelEndsWith100AndKeepsOnlyWhatARefusedOkStored) {
    Ready();
    Set(kSlotPWD, "old");
    const SetupDlgRecord before = *rec;
    presenter->Script(IDD_CONNECT, {script::Type(IDC_UID, "new"), script::Type(IDC_PWD, "newpw"),
                                    script::Click(IDCANCEL)});
    EXPECT_EQ(Show(), 100);
    EXPECT_EQ(std::memcmp(&before, rec.get(), sizeof(before)), 0) << "Cancel must store nothing";

    // A refused OK has already read the fields before the one that failed.
    presenter->Script(IDD_CONNECT, {script::Type(IDC_ACCOUNT, "acct2"),
                                    script::Type(IDC_UID, "a;b"), script::Type(IDC_PWD, "newpw"),
                                    script::Click(IDOK), script::Click(IDCANCEL)});
    EXPECT_EQ(Show(), 100);
    EXPECT_EQ(Get(kSlotAccount), "acct2");
    EXPECT_EQ(Get(kSlotUID), "a;b");
    EXPECT_EQ(Get(kSlotPWD), "old");
    NoFailures();
}

// With no name, the DSN field and its label are hidden; with a name, they are shown greyed. Typing
// into the field is refused in both cases, which is the single failure each row expects. The
// stored name comes back whole, even the 44-character one.
TEST_F(ConnectDialogTest, DataSourceNameIsShownGreyedOrHiddenWhenThereIsNone) {
    struct Case {
        const char* dsn;
        bool shown;
    };
    for (const Case& c : {Case{"", false}, Case{"Sales", true},
                          Case{"A-data-source-name-longer-than-32-characters", true}}) {
        SCOPED_TRACE(c.dsn);
        *rec = SetupDlgRecord{};
        Ready();
        Set(kSlotDSN, c.dsn);
        auto p = std::make_shared<ScriptedPresenter>();
        ScopedPresenter scoped(p);
        p->Script(IDD_CONNECT, {script::Inspect([&](DialogUser& u) {
                                    EXPECT_EQ(u.IsVisible(IDC_DSN), c.shown);
                                    EXPECT_EQ(u.IsVisible(IDC_DSN_LABEL), c.shown);
                                    if (c.shown) {
                                        EXPECT_FALSE(u.IsEnabled(IDC_DSN)) << "greyed";
                                    }
                                    EXPECT_EQ(u.Text(IDC_DSN), c.dsn);
                                }),
                                script::Type(IDC_DSN, "typed"),  // refused either way
                                script::Click(IDOK)});
        EXPECT_EQ(Show(), 0);
        EXPECT_EQ(Get(kSlotDSN), c.dsn) << "the name goes back whole, past the typing limit";
        EXPECT_EQ(p->Failures().size(), 1u);
    }
}

// System and Account are enabled only when the Driver slot holds a name; empty and "{}" both grey
// them. AccPswd, UID and PWD stay enabled in every row, and System still shows its stored value.
TEST_F(ConnectDialogTest, SystemAndAccountCanBeChangedOnlyWhenTheStringNamedADriver) {
    struct Case {
        const char* driver;
        bool editable;
    };
    for (const Case& c :
         {Case{"", false}, Case{"{}", false}, Case{"{VelmSQL}", true}, Case{"VelmSQL", true}}) {
        SCOPED_TRACE(c.driver);
        *rec = SetupDlgRecord{};
        Ready();
        Set(kSlotDriver, c.driver);
        Set(kSlotDSN, "Sales");
        presenter->Script(IDD_CONNECT, {script::Inspect([&](DialogUser& u) {
                                            EXPECT_EQ(u.IsEnabled(IDC_SYSTEM), c.editable);
                                            EXPECT_EQ(u.IsEnabled(IDC_ACCOUNT), c.editable);
                                            for (int id : {IDC_ACCPSWD, IDC_UID, IDC_PWD})
                                                EXPECT_TRUE(u.IsEnabled(id)) << id;
                                            EXPECT_EQ(u.Text(IDC_SYSTEM), "DEMO");
                                        }),
                                        script::Click(IDCANCEL)});
        EXPECT_EQ(Show(), 100);
    }
    NoFailures();
}

// The list shows DEMO, PROD, test2 whatever order the file gives. A stored system selects its
// entry ignoring letter case and is shown in the list's spelling. An unknown or empty system
// selects nothing, so System counts as empty and OK stays disabled.
TEST_F(ConnectDialogTest, StoredSystemSelectsItsEntryWhateverTheLetterCase) {
    struct Case {
        const char* stored;
        const char* shown;
        bool ok;
    };
    for (const Case& c :
         {Case{"DEMO", "DEMO", true}, Case{"demo", "DEMO", true}, Case{"TEST2", "test2", true},
          Case{"NOPE", "", false}, Case{"", "", false}}) {
        SCOPED_TRACE(c.stored);
        *rec = SetupDlgRecord{};
        Ready();
        Set(kSlotSystem, c.stored);
        presenter->Script(IDD_CONNECT,
                          {script::Inspect([&](DialogUser& u) {
                               EXPECT_EQ(u.Entries(IDC_SYSTEM),
                                         (std::vector<std::string>{"DEMO", "PROD", "test2"}));
                               EXPECT_EQ(u.Text(IDC_SYSTEM), c.shown);
                           }),
                           ExpectOk(c.ok), script::Click(IDCANCEL)});
        EXPECT_EQ(Show(), 100);
    }
    NoFailures();
}

// The settings file is rewritten between the two passes, and the Logging button follows the new
// value each time the dialog opens.
TEST_F(ConnectDialogTest, LoggingButtonIsThereOnlyWhenHostLoggingIsAllowed) {
    for (int allowed : {0, 1}) {
        HostLogging(allowed);
        Ready();
        presenter->Script(IDD_CONNECT, {script::Inspect([&](DialogUser& u) {
                                            EXPECT_EQ(u.IsVisible(IDC_LOGGING), allowed != 0);
                                        }),
                                        script::Click(IDCANCEL)});
        EXPECT_EQ(Show(), 100);
    }
    NoFailures();
}

// The logging dialog starts with its input box checked for bit 1 of wLogBits and its output box
// for bit 2. Its OK stores the new bits in wLogBits and, as decimal text, in Logoption. The 40
// typed item characters are kept to 32. Clicking Logging leaves the connect dialog open.
TEST_F(ConnectDialogTest, HostLoggingDialogSetsTheLogOptionFromItsBoxes) {
    struct Case {
        uint16_t before;
        bool input, output;
        uint16_t bits;
        const char* option;
    };
    const Case cases[] = {
        {0, true, true, 3, "3"},
        {0, true, false, 1, "1"},
        {3, false, false, 0, "0"},
        {1, false, true, 2, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        *rec = SetupDlgRecord{};
        Ready();
        rec->wLogBits = c.before;
        Set(kSlotLogitem, "old-item");
        presenter->Script(IDD_CONNECT,
                          {script::Click(IDC_LOGGING),
                           script::Inspect([](DialogUser& u) { EXPECT_FALSE(u.Ended()); }),
                           script::Click(IDCANCEL)});
        presenter->Script(
            IDD_HOSTLOGGING,
            {script::Inspect([&](DialogUser& u) {
                 EXPECT_EQ(u.IsChecked(IDC_LOGINPUT), (c.before & 1) != 0);
                 EXPECT_EQ(u.IsChecked(IDC_LOGOUTPUT), (c.before & 2) != 0);
                 EXPECT_EQ(u.Text(IDC_LOGITEM), "old-item");
             }),
             script::Check(IDC_LOGINPUT, c.input), script::Check(IDC_LOGOUTPUT, c.output),
             script::Type(IDC_LOGITEM, std::string(40, 'i')), script::Click(IDOK)});
        // The sub-dialog's OK stands even though the connect dialog is cancelled afterwards.
        EXPECT_EQ(Show(), 100);
        EXPECT_EQ(rec->wLogBits, c.bits);
        EXPECT_EQ(Get(kSlotLogoption), c.option);
        EXPECT_EQ(Get(kSlotLogitem), std::string(32, 'i'));
    }
    // Each row opens the same pair of dialogs in the same order, connect first, then logging.
    EXPECT_EQ(presenter->Shown(),
              (std::vector<int>{1003, 1006, 1003, 1006, 1003, 1006, 1003, 1006}));
    NoFailures();
}

// Cancel in the logging dialog leaves the record byte for byte unchanged, even after boxes were
// checked and the item was typed.
TEST_F(ConnectDialogTest, HostLoggingCancelLeavesTheRecordAlone) {
    Ready();
    rec->wLogBits = 2;
    Set(kSlotLogoption, "2");
    Set(kSlotLogitem, "item");
    const SetupDlgRecord before = *rec;
    presenter->Script(IDD_CONNECT, {script::Click(IDC_LOGGING), script::Click(IDCANCEL)});
    presenter->Script(IDD_HOSTLOGGING, {script::Check(IDC_LOGINPUT, true),
                                        script::Type(IDC_LOGITEM, "x"), script::Click(IDCANCEL)});
    EXPECT_EQ(Show(), 100);
    EXPECT_EQ(std::memcmp(&before, rec.get(), sizeof(before)), 0);
    NoFailures();
}

TEST_F(ConnectDialogTest, WithoutAPresenterTheDialogCannotBeShown) {
    // This replaces the fixture's presenter, so ShowConnectDialog returns -1 and the record keeps
    // what Ready put in.
    platform::SetDialogPresenter(nullptr);
    Ready();
    EXPECT_EQ(Show(), -1);
    EXPECT_EQ(Get(kSlotUID), "me");
}

// For a null owner and for a handle that is not one of the test's windows alike, the dialog is
// centred on the 1024 by 768 desktop. The left edge is (1024-429)/2 = 297.5, taken down to 297,
// and the top is (768-265)/2 = 251.5, taken down to 251.
TEST_F(ConnectDialogTest, DialogWithoutOwnerIsCentredOnTheDesktop) {
    Ready();
    for (HWND owner : {HWND{nullptr}, reinterpret_cast<HWND>(0xABCD0)}) {
        presenter->Script(IDD_CONNECT, {script::Inspect([](DialogUser& u) {
                                            // 429 x 265 pixels on 1024 x 768.
                                            const RECT r = u.Rect();
                                            EXPECT_EQ(r.left, 297);
                                            EXPECT_EQ(r.top, 251);
                                            EXPECT_EQ(r.right, 297 + 429);
                                            EXPECT_EQ(r.bottom, 251 + 265);
                                        }),
                                        script::Click(IDCANCEL)});
        EXPECT_EQ(Show(owner), 100);
    }
    NoFailures();
}

// With level 5 tracing the log records the dialog procedure's name, but none of the three
// passwords. One search for "Secret" covers Secret1, Secret2 and Secret3. The thread slot is
// allocated before tracing starts and released after it ends.
TEST_F(ConnectDialogTest, PasswordsNeverReachTheTraceLog) {
    const std::string log = dir / "velm.log";
    WriteFile(dir / "velmsql.ini",
              "[QVLSQL32.DLL]\nLogFile=" + log + "\nLogLevel=5\n[Options]\nHostLogging=1\n");
    ASSERT_TRUE(AllocThreadSlot(nullptr));
    CreateTrace();
    Ready();
    Set(kSlotPWD, "Secret1");
    Set(kSlotAccPswd, "Secret2");
    presenter->Script(IDD_CONNECT, {script::Type(IDC_PWD, "Secret3"), script::Click(IDOK)});
    EXPECT_EQ(Show(), 0);
    DeleteTrace();
    FreeThreadBlock();
    FreeThreadSlot();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("FDriverConnectProc"), std::string::npos) << text;
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
}

// ---- the shared routines on their own ----

class SharedRoutineTest : public ConnectDialogTest {
protected:
    // Creates a connect dialog from its template without running it through the presenter's
    // script. The handle is kept so TearDown can destroy it.
    HWND Open(HWND owner = nullptr) {
        HWND h = CreateDialogIndirectParam(nullptr, &kConnectDialog, owner, nullptr, 0);
        opened.push_back(h);
        return h;
    }
    void TearDown() override {
        for (HWND h : opened) DestroyWindow(h);
    }
    std::vector<HWND> opened;
};

// The system list comes from the settings file, in file order here; with no file, SetSystems still
// succeeds and leaves the list empty.
TEST_F(SharedRoutineTest, SetSystemsListsTheSystemsOfTheSettingsFile) {
    HWND h = Open();
    ASSERT_TRUE(SetSystems(nullptr, h));
    EXPECT_EQ(DialogUser(h).Entries(IDC_SYSTEM),
              (std::vector<std::string>{"DEMO", "PROD", "test2"}));

    // More names than the first buffer holds: the list is asked for again at its size.
    std::vector<std::string> many;
    // Sixty names of one width, numbered 100 to 159, exceed the first buffer, so the list has to
    // be asked for again at its full size.
    for (int i = 0; i < 60; ++i)
        many.push_back("SYSTEM_WITH_A_LONG_NAME_" + std::to_string(100 + i));
    Systems(many);
    HWND big = Open();
    ASSERT_TRUE(SetSystems(nullptr, big));
    EXPECT_EQ(DialogUser(big).Entries(IDC_SYSTEM), many);

    std::remove((dir / "WINWKZ.INI").c_str());
    HWND none = Open();
    EXPECT_TRUE(SetSystems(nullptr, none));
    EXPECT_TRUE(DialogUser(none).Entries(IDC_SYSTEM).empty());
}

// Each of the 14 prohibited characters is refused, with one message box per refusal and focus on
// the field. The accepted texts, including an empty one and other punctuation and spaces, add no
// boxes.
TEST_F(SharedRoutineTest, CheckInvalidCharsRefusesEachProhibitedCharacter) {
    HWND h = Open();
    // std::string built from the literal stops at its NUL, so exactly 14 characters are tried.
    for (char bad : std::string("[]{}(),;?*=!@\\")) {
        const std::string text = std::string("ab") + bad + "c" + bad;
        EXPECT_FALSE(CheckInvalidChars(h, text.c_str(), IDC_UID)) << bad;
        EXPECT_EQ(DialogUser(h).FocusId(), IDC_UID);
    }
    EXPECT_EQ(presenter->Boxes().size(), 14u);
    for (const char* good : {"", "plain", "a-b_c.d/e:f#g$h%i^j&k+l'm\"n<o>p|q~r`s t"})
        EXPECT_TRUE(CheckInvalidChars(h, good, IDC_UID)) << good;
    EXPECT_EQ(presenter->Boxes().size(), 14u);

    // Nobody to tell: the text is refused all the same.
    platform::SetDialogPresenter(nullptr);
    // With no presenter the text is still refused, although no box can be shown.
    EXPECT_FALSE(CheckInvalidChars(h, "a;", IDC_UID));
}

// The dialog is centred over its owner, or over the 1024 by 768 desktop without one. Halves round
// down, and the result is then moved back onto the desktop. Odd space: (401-200)/2 = 100.5 gives
// 100. Too wide for the parent: 500 + (100-201)/2 = 500 - 50.5, taken to 449. Flush bottom: 600 +
// (168-300)/2 = 534 would end at 834, so the top moves to 768-300 = 468. Flush right: 812 would
// end at 1112, so the left edge moves to 724. Larger than the desktop: (1024-1100)/2 = -38 is held
// at 0.
TEST_F(SharedRoutineTest, CenterDialogHalvesTowardsMinusInfinityAndStaysOnTheDesktop) {
    struct Case {
        const char* name;
        bool hasParent;
        RECT parent;  // left, top, right, bottom
        int w, h;
        int left, top;
    };
    const Case cases[] = {
        {"even space", true, {100, 100, 500, 400}, 200, 100, 200, 200},
        {"odd space", true, {0, 0, 401, 301}, 200, 100, 100, 100},
        {"wider and taller than the parent by odd amounts",
         true,
         {500, 300, 600, 400},
         201,
         101,
         449,
         299},
        {"ends flush with the desktop bottom", true, {0, 600, 400, 768}, 100, 300, 150, 468},
        {"ends flush with the desktop right", true, {900, 0, 1024, 200}, 300, 100, 724, 50},
        {"larger than the desktop stays at the top left", false, {}, 1100, 800, 0, 0},
        {"no owner: the desktop", false, {}, 429, 265, 297, 251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = nullptr;
        if (c.hasParent) {
            owner = Open();
            // MoveWindow takes a width and height, hence the differences of the rectangle's edges.
            MoveWindow(owner, c.parent.left, c.parent.top, c.parent.right - c.parent.left,
                       c.parent.bottom - c.parent.top, TRUE);
        }
        HWND dialog = Open(owner);
        // Starting at 7,7 with the row's size means the expected position can only come from
        // CenterDialog.
        MoveWindow(dialog, 7, 7, c.w, c.h, TRUE);
        CenterDialog(dialog);
        RECT r;
        ASSERT_TRUE(GetWindowRect(dialog, &r));
        EXPECT_EQ(r.left, c.left);
        EXPECT_EQ(r.top, c.top);
        EXPECT_EQ(r.right - r.left, c.w);
        EXPECT_EQ(r.bottom - r.top, c.h);
    }
}

}  // namespace
