// The setup dialog as a user meets it when the ODBC administrator passes a window: the
// setup's static core run in this image with the scripted presenter playing the user, and
// ODBC.INI written by the real installer library into a private configuration.
#include "driver/common/password_scrambler.h"
#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "platform/dialog.h"
#include "resources/setup_dialogs.h"
#include "setup/dllmain.h"
#include "tests/setup/odbc_ini.h"
#include "tests/support/odbc_env.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform::DialogUser;
using platform::ScopedPresenter;
using testsupport::Attributes;
using testsupport::IniSections;
using testsupport::IniValue;
using testsupport::OdbcEnvironment;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::ScriptedPresenter;
using testsupport::ScriptStep;
using testsupport::WriteFile;
namespace script = testsupport::script;

namespace {

// Every call passes this as the driver's name; ExistingX writes it as the Driver key of the
// hand-made section, as an add would.
constexpr const char* kDriverName = "VelmSQL Driver 64bit";
// The window every Config call passes unless told otherwise, so an add or a configure takes the
// dialog path; RefusedWritesAreToldInABox checks that each box the setup raises is owned by it.
const HWND kAdministrator = reinterpret_cast<HWND>(0x10);

// Written out here rather than taken from the header, so a slip in either shows.
const std::string kInvalidText =
    "The characters '[ ] { } ( ) , ; ? * = ! @ \\' are prohibited\n"
    "from all fields except the Description.";

// Scrambles `clear` with `seed` the way the setup stores a password. The buffer allows two
// characters beyond the clear text and is cut to the length EncryptPassword reports in `count`.
std::string Stored(char seed, const std::string& clear) {
    std::string out(clear.size() + 2, '\0');
    int32_t count = 0;
    EncryptPassword(seed, clear.c_str(), &count, out.data());
    out.resize(static_cast<size_t>(count));
    return out;
}

// Each test gets a private configuration whose user odbc.ini is kept apart through ODBCINI, and a
// scripted presenter installed for the whole test, so every dialog and box the setup shows is
// played by a script. The members must stay in this order: `userIni` is built from `odbc`, and
// `userEnv` from `userIni`.
class SetupDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These three sections are the names the System list is expected to offer;
        // TheSystemIsSelectedByPrefixInAnyCaseElseTheFirstEntry selects "test2" and "DEMO" among
        // them.
        WriteFile(odbc.Path("WINWKZ.INI"),
                  "[PROD]\nHost=127.0.0.1\n[DEMO]\nHost=127.0.0.1\n[test2]\nHost=127.0.0.1\n");
        // Logging is on by default, so the logging button is shown; a test that needs it hidden
        // calls HostLogging(0) itself.
        HostLogging(1);
    }
    void HostLogging(int value) {
        // With 0 the setup dialog's IDC_LOGGING button is neither visible nor enabled, as
        // TheLoggingButtonFollowsHostLoggingAndItsDialogSetsLogoption checks.
        WriteFile(odbc.Path("velmsql.ini"),
                  "[Options]\nHostLogging=" + std::to_string(value) + "\n");
    }
    // The data source x as the setup would have stored it, written before the test's first
    // installer call (the installer caches what it reads).
    void ExistingX() {
        // The seeds are the last characters of the names beside each password: 't' from Account
        // "acct" and 'e' from UID "me". With them the dialog shows the clear "apw" and "pw".
        WriteFile(userIni, "[x]\nDriver=" + std::string(kDriverName) +
                               "\nDescription=old\nSystem=DEMO\nAccount=acct\nAccPswd=" +
                               Stored('t', "apw") + "\nUID=me\nPWD=" + Stored('e', "pw") +
                               "\nLogoption=0\n");
    }
    // Calls the setup's ConfigDSN directly rather than going through SQLConfigDataSource, so the
    // static core linked into this test runs under the installed presenter.
    BOOL Config(WORD request, const std::vector<std::string>& entries,
                HWND window = kAdministrator) {
        // `list` holds the NUL-closed entries and must outlive the call, since ConfigDSN reads it
        // through the raw pointer.
        const std::string list = Attributes(entries);
        return ConfigDSN(window, request, kDriverName, list.c_str());
    }
    // Read straight from disk each time, so it shows what the last call really wrote.
    std::map<std::string, std::vector<std::string>> User() const { return IniSections(userIni); }
    void NoFailures() {
        // Turns each failure the presenter recorded into a test failure; tests call it last so
        // that problems with a script surface.
        for (const std::string& f : presenter->Failures()) ADD_FAILURE() << f;
    }

    OdbcEnvironment odbc;
    std::string userIni = odbc.Path("user_odbc.ini");
    ScopedEnv userEnv{"ODBCINI", userIni};
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    // Declared after `presenter`, so it is built with the presenter in place and undone before the
    // presenter goes away.
    ScopedPresenter installed{presenter};
};

ScriptStep Expect(int id, std::string text) {
    // The id is streamed into the message so a failed check names its control.
    return script::Inspect([id, text](DialogUser& u) { EXPECT_EQ(u.Text(id), text) << id; });
}
ScriptStep ExpectOk(bool enabled) {
    return script::Inspect([enabled](DialogUser& u) { EXPECT_EQ(u.IsEnabled(IDOK), enabled); });
}

TEST_F(SetupDialogTest, TheDialogShowsTheStoredDataSourceWithClearPasswords) {
    ExistingX();
    presenter->Script(IDD_SETUP, {
                                     Expect(IDC_DSN, "x"),
                                     Expect(IDC_DESCRIPTION, "old"),
                                     Expect(IDC_SYSTEM, "DEMO"),
                                     Expect(IDC_ACCOUNT, "acct"),
                                     Expect(IDC_ACCPSWD, "apw"),
                                     Expect(IDC_UID, "me"),
                                     Expect(IDC_PWD, "pw"),
                                     script::Inspect([](DialogUser& u) {
                                         // 32 is also the name length past which
                                         // NothingIsReadWithoutAUsableName finds no data source.
                                         EXPECT_EQ(u.TextLimit(IDC_DSN), 32);
                                         EXPECT_EQ(u.TextLimit(IDC_DESCRIPTION), 255);
                                         EXPECT_EQ(u.TextLimit(IDC_PWD), 99);
                                     }),
                                     script::Click(IDCANCEL),
                                 });
    const std::string before = ReadFile(userIni);
    // Cancel makes ConfigDSN return FALSE and leaves the file byte for byte as it was.
    EXPECT_FALSE(Config(ODBC_CONFIG_DSN, {"DSN=x"}));
    EXPECT_EQ(ReadFile(userIni), before);
    // Shown records every dialog opened, in order: here only the setup dialog, once.
    EXPECT_EQ(presenter->Shown(), std::vector<int>{IDD_SETUP});
    NoFailures();
}

TEST_F(SetupDialogTest, RenamingMovesTheDataSourceUnlessOnlyTheLetterCaseChanges) {
    ExistingX();
    // Renaming x to z moves the whole section. PWD keeps its stored form, since its seed comes
    // from UID "me", which is unchanged.
    presenter->Script(IDD_SETUP, {script::Type(IDC_DSN, "z"), script::Click(IDOK)});
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x"}));
    auto sections = User();
    EXPECT_EQ(sections.count("x"), 0u);
    ASSERT_EQ(sections.count("z"), 1u);
    EXPECT_EQ(IniValue(sections["z"], "PWD"), Stored('e', "pw"));
    EXPECT_EQ(IniValue(sections["z"], "Description"), "old");

    // A change of letter case alone still leaves exactly one section, with its keys.
    presenter->Script(IDD_SETUP, {script::Type(IDC_DSN, "Z"), script::Click(IDOK)});
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=z"}));
    sections = User();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(IniValue(sections.begin()->second, "System"), "DEMO");

    // A blank typed after the name is no rename: the data source stays whole.
    presenter->Script(IDD_SETUP, {script::Type(IDC_DSN, "Z "), script::Click(IDOK)});
    // The request names "Z", and the data source is found; neither the blank typed after it nor
    // the letter case makes a second section.
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=Z"}));
    sections = User();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(IniValue(sections.begin()->second, "System"), "DEMO");
    EXPECT_EQ(IniValue(sections.begin()->second, "PWD"), Stored('e', "pw"));
    NoFailures();
}

TEST_F(SetupDialogTest, TheDataSourceNamedDefaultKeepsItsName) {
    presenter->Script(IDD_SETUP, {
                                     Expect(IDC_DSN, "DEFAULT"),
                                     script::Type(IDC_DSN, "Other"),
                                     script::Type(IDC_ACCOUNT, "acct"),
                                     script::Click(IDOK),
                                 });
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=DEFAULT"}));
    const auto sections = User();
    EXPECT_EQ(sections.count("DEFAULT"), 1u);
    EXPECT_EQ(sections.count("Other"), 0u);
    NoFailures();
}

TEST_F(SetupDialogTest, OkFollowsTheNameAndTheAccount) {
    presenter->Script(IDD_SETUP, {
                                     ExpectOk(true),  // as the template sets it
                                     script::Type(IDC_DSN, ""),
                                     ExpectOk(false),
                                     script::Type(IDC_DSN, "n"),
                                     ExpectOk(false),
                                     script::Type(IDC_UID, "me"),  // does not count
                                     ExpectOk(false),
                                     script::Type(IDC_ACCOUNT, "acct"),
                                     ExpectOk(true),
                                     script::Type(IDC_DSN, ""),
                                     ExpectOk(false),
                                     script::Type(IDC_DSN, "n"),
                                     script::Click(IDOK),
                                 });
    // An add with an empty list opens the dialog, and the name comes only from what the script
    // typed.
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {}));
    EXPECT_EQ(IniValue(User()["n"], "Account"), "acct");
    NoFailures();
}

TEST_F(SetupDialogTest, TheSystemIsSelectedByPrefixInAnyCaseElseTheFirstEntry) {
    struct Case {
        const char* system;
        const char* shown;
    };
    // Matching is by prefix and ignores case: "te" finds test2 and "dem" finds DEMO. "zzz" matches
    // nothing, so entry 0 is selected.
    const Case cases[] = {{"te", "test2"}, {"dem", "DEMO"}, {"PROD", "PROD"}, {"zzz", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        std::string first;
        presenter->Script(IDD_SETUP, {
                                         script::Inspect([&](DialogUser& u) {
                                             first = u.Entries(IDC_SYSTEM).at(0);
                                             if (c.shown[0])
                                                 EXPECT_EQ(u.Text(IDC_SYSTEM), c.shown);
                                             else
                                                 EXPECT_EQ(u.Selected(IDC_SYSTEM), 0);
                                         }),
                                         script::Click(IDCANCEL),
                                     });
        // Each case ends in Cancel, so nothing is written and the next case's add of n starts
        // fresh.
        EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=n", std::string("System=") + c.system}));
    }
    NoFailures();
}

TEST_F(SetupDialogTest, ProhibitedCharactersKeepTheDialogOpenButTheDescriptionTakesThem) {
    presenter->Script(IDD_SETUP, {
                                     script::Type(IDC_DESCRIPTION, "a;b=c"),
                                     script::Type(IDC_UID, "m;e"),
                                     script::Click(IDOK),
                                     script::Inspect([](DialogUser& u) {
                                         // After OK, a prohibited character in UID keeps the
                                         // dialog open with focus on that field. Selection (1, 2)
                                         // covers the ';' at index 1 of "m;e".
                                         EXPECT_FALSE(u.Ended());
                                         EXPECT_EQ(u.FocusId(), IDC_UID);
                                         EXPECT_EQ(u.Selection(IDC_UID), std::make_pair(1, 2));
                                     }),
                                     script::Type(IDC_UID, "me"),
                                     script::Click(IDOK),
                                 });
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=n", "Account=acct"}));
    const auto boxes = presenter->Boxes();
    // One box for UID alone: the same characters in the Description raise nothing and are written
    // as typed.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kInvalidText);
    const auto n = User()["n"];
    EXPECT_EQ(IniValue(n, "Description"), "a;b=c");
    EXPECT_EQ(IniValue(n, "UID"), "me");
    NoFailures();
}

TEST_F(SetupDialogTest, TheLoggingButtonFollowsHostLoggingAndItsDialogSetsLogoption) {
    HostLogging(0);
    presenter->Script(IDD_SETUP, {
                                     script::Inspect([](DialogUser& u) {
                                         EXPECT_FALSE(u.IsVisible(IDC_LOGGING));
                                         EXPECT_FALSE(u.IsEnabled(IDC_LOGGING));
                                     }),
                                     script::Click(IDCANCEL),
                                 });
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=n"}));

    HostLogging(1);
    // The second setup script clicks the logging button first; IDD_HOSTLOGGING's script runs
    // inside that click, and only then does OK end the setup dialog.
    presenter->Script(IDD_SETUP, {script::Click(IDC_LOGGING), script::Click(IDOK)});
    presenter->Script(IDD_HOSTLOGGING, {
                                           script::Check(IDC_LOGINPUT, true),
                                           script::Check(IDC_LOGOUTPUT, true),
                                           script::Type(IDC_LOGITEM, "item"),
                                           script::Click(IDOK),
                                       });
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=n", "Account=acct"}));
    const auto n = User()["n"];
    // Checking both the input and the output box gives Logoption 3.
    EXPECT_EQ(IniValue(n, "Logoption"), "3");
    EXPECT_EQ(IniValue(n, "Logitem"), "item");
    // Shown accumulates across calls, so the first call's cancelled setup dialog is listed too.
    EXPECT_EQ(presenter->Shown(), (std::vector<int>{IDD_SETUP, IDD_SETUP, IDD_HOSTLOGGING}));
    NoFailures();
}

// Each refusal after the dialog ended is told in a box of the setup's own strings, and
// nothing is written.
TEST_F(SetupDialogTest, RefusedWritesAreToldInABox) {
    ExistingX();
    // At 255 characters the name is far past the installer's 32, so the write is refused after the
    // dialog ends.
    const std::string longName(255, 'n');
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::vector<ScriptStep> steps;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"line break in the description",
                     {"DSN=x"},
                     {script::Type(IDC_DESCRIPTION, "d\n[evil]"), script::Click(IDOK)},
                     "Unable to write the data source x."});
    // The entries and text of this case are filled in by the seed search below.
    cases.push_back({"password ending in a blank",
                     {"DSN=x", "UID=a"},
                     {script::Type(IDC_PWD, "pw "), script::Click(IDOK)},
                     ""});
    cases.push_back({"name the installer refuses",
                     {"DSN=" + longName},
                     {script::Click(IDOK)},
                     "Unable to write the data source " + longName + "."});
    // The password text: whichever seed makes "pw " end its stored form in a blank.
    for (char seed = 'a'; seed <= 'z'; ++seed)
        if (Stored(seed, "pw ").back() == ' ') {
            // A one-letter UID makes that letter the password's seed, so "pw " stores with a
            // trailing blank that the installer would trim.
            cases[1].entries = {"DSN=x", std::string("UID=") + seed};
            cases[1].text = "The password cannot be stored for data source x.";
            break;
        }
    // Fails the test if no seed from a to z gives such a stored form.
    ASSERT_FALSE(cases[1].text.empty());

    const std::string before = ReadFile(userIni);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = std::make_shared<ScriptedPresenter>();
        // Each case installs its own presenter, so its boxes and failures are counted apart from
        // the fixture's and from the other cases'.
        ScopedPresenter scoped(p);
        p->Script(IDD_SETUP, c.steps);
        EXPECT_FALSE(Config(ODBC_CONFIG_DSN, c.entries));
        const auto boxes = p->Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, "VelmSQL Setup");
        EXPECT_EQ(boxes[0].owner, kAdministrator);
        EXPECT_EQ(boxes[0].style, MB_ICONEXCLAMATION | MB_OK);
        for (const std::string& f : p->Failures()) ADD_FAILURE() << f;
        // Each refusal happens before the installer writes, so the file keeps the bytes it had
        // before the first case.
        EXPECT_EQ(ReadFile(userIni), before);
    }
}

// A line break given in the attribute list is refused before the dialog opens.
TEST_F(SetupDialogTest, AGivenControlCharacterIsToldBeforeTheDialog) {
    // A CR LF in a given value is refused before any dialog opens: Shown stays empty and a single
    // box names the data source.
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=n", "System=DEMO\r\nPWD=x"}));
    const auto boxes = presenter->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to write the data source n.");
    EXPECT_TRUE(presenter->Shown().empty());
    // A line break in the driver name is refused too, here with no window and so no dialog.
    EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, "VelmSQL\nDriver", Attributes({"DSN=n"}).c_str()),
              FALSE);
    EXPECT_TRUE(User().empty());
}

// Without a name the installer's reader would match any section: the dialog of an add
// without a DSN starts empty. A name over 32 characters names no data source, even when
// its first 32 characters name one: nothing of that one is shown, and naming the new data
// source in the dialog leaves that one in place.
TEST_F(SetupDialogTest, NothingIsReadWithoutAUsableName) {
    const std::string victim(32, 'v');
    WriteFile(userIni, "[" + victim + "]\nDriver=" + kDriverName +
                           "\nSystem=PROD\nAccount=acct\nAccPswd=" + Stored('t', "apw") +
                           "\nUID=me\nPWD=" + Stored('e', "pw") + "\n");
    const std::string before = ReadFile(userIni);
    // Checks that no field besides the name was filled in from an existing section.
    const auto empty = [](DialogUser& u) {
        for (int id : {IDC_DESCRIPTION, IDC_ACCOUNT, IDC_ACCPSWD, IDC_UID, IDC_PWD})
            EXPECT_EQ(u.Text(id), "") << id;
    };
    presenter->Script(IDD_SETUP, {script::Inspect(empty), script::Click(IDCANCEL)});
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {}));
    presenter->Script(IDD_SETUP, {script::Inspect(empty), script::Click(IDCANCEL)});
    // A null attribute list is treated like an empty one: the dialog opens with nothing read.
    EXPECT_FALSE(ConfigDSN(kAdministrator, ODBC_ADD_DSN, kDriverName, nullptr));

    presenter->Script(IDD_SETUP, {
                                     script::Inspect(empty),
                                     script::Type(IDC_DSN, "q"),
                                     script::Type(IDC_ACCOUNT, "other"),
                                     script::Click(IDOK),
                                 });
    // The 33-character name matches no data source, so the dialog starts empty. Saving under "q"
    // adds a section and leaves the 32-character one with its stored PWD intact.
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=" + victim + "w"}));
    const auto sections = User();
    EXPECT_EQ(sections.count("q"), 1u);
    ASSERT_EQ(sections.count(victim), 1u);
    EXPECT_EQ(IniValue(sections.at(victim), "PWD"), Stored('e', "pw"));
    NoFailures();
}

TEST_F(SetupDialogTest, ALibraryThatCouldNotStartRefusesEveryRequest) {
    // The injected fault makes the process attach fail, so DllMain returns FALSE.
    SetThreadSlotFaults(true, false);
    EXPECT_FALSE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    SetThreadSlotFaults(false, false);
    // The flag is set directly, and the request passes no window, so no dialog stands in the way
    // of the refusal.
    StartupFailed = true;
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=n"}, nullptr));
    // Clearing the flag restores the library for later tests, and the same add then succeeds and
    // writes n.
    StartupFailed = false;
    EXPECT_TRUE(User().empty());
    EXPECT_TRUE(Config(ODBC_ADD_DSN, {"DSN=n"}, nullptr));
    EXPECT_EQ(User().count("n"), 1u);
}

}  // namespace
