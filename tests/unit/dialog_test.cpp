// The dialog layer: what a scripted user can and cannot do, what the procedure hears of it,
// the controls' messages, handles that are not ours, geometry, and dialogs on two threads.
#include "platform/dialog.h"
#include "tests/support/scripted_presenter.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::ControlClass;
using platform::DialogControl;
using platform::DialogTemplate;
using platform::DialogUser;
using platform::ScopedPresenter;
using testsupport::ScriptedPresenter;
namespace script = testsupport::script;

namespace {

// Control identifiers shared by the template table, the procedure and the scripts; each names one
// entry of kControls.
constexpr int kEdit = 100;
constexpr int kList = 101;
constexpr int kBox = 102;
constexpr int kNest = 103;
constexpr int kGrey = 104;
constexpr int kHidden = 105;
constexpr int kAsk = 106;
constexpr int kBar = 107;

// The controls every template shares. kGrey starts disabled through its style, kHidden is hidden
// by the procedure at initialization, and the -1 label is the only control without an identifier
// of its own. IDOK is the default push button.
constexpr DialogControl kControls[] = {
    {kEdit, ControlClass::Edit, WS_BORDER | WS_TABSTOP, nullptr, 10, 10, 100, 12},
    {kList, ControlClass::ComboBox, CBS_DROPDOWNLIST | CBS_SORT | WS_TABSTOP, nullptr, 10, 30, 100,
     60},
    {kBox, ControlClass::Button, BS_AUTOCHECKBOX | WS_TABSTOP, "Box", 10, 50, 50, 10},
    {kNest, ControlClass::Button, BS_PUSHBUTTON, "Nest", 10, 70, 40, 14},
    {kGrey, ControlClass::Button, BS_PUSHBUTTON | WS_DISABLED, "Grey", 60, 70, 40, 14},
    {kHidden, ControlClass::Button, BS_PUSHBUTTON, "Hidden", 110, 70, 40, 14},
    {kAsk, ControlClass::Button, BS_PUSHBUTTON, "Ask", 160, 70, 40, 14},
    {kBar, ControlClass::ProgressBar, 0, nullptr, 10, 90, 100, 8},
    {-1, ControlClass::Static, SS_LEFT, "Label", 10, 100, 40, 8},
    {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON, "OK", 200, 10, 40, 14},
    {IDCANCEL, ControlClass::Button, BS_PUSHBUTTON, "Cancel", 200, 30, 40, 14},
};
// Position and size are in dialog units (20, 20, 286, 163), which the geometry test turns into
// pixels. The number 2001 is how scripts and failure messages name this template.
constexpr DialogTemplate kMain = {
    2001,      WS_POPUP | WS_CAPTION, 20, 20, 286, 163, "Main", "MS Sans Serif", 8,
    kControls, std::size(kControls)};
// Same controls as kMain; only its number, 2002, differs, so the nested dialog follows a script of
// its own.
constexpr DialogTemplate kNested = {
    2002,      WS_POPUP | WS_CAPTION, 10, 10, 100, 50, "Nested", "MS Sans Serif", 8,
    kControls, std::size(kControls)};
// A third number, 2003, so that each thread's dialog in the two-thread test gets a separate
// script.
constexpr DialogTemplate kOther = {
    2003,      WS_POPUP | WS_CAPTION, 10, 10, 100, 50, "Other", "MS Sans Serif", 8,
    kControls, std::size(kControls)};

// What the procedure heard, kept through DWLP_USER as a real procedure keeps its record.
struct Heard {
    // Counts WM_INITDIALOG calls; tests that refuse a dialog check that it stays 0.
    int inits = 0;
    // Handle of the dialog, saved at initialization so that tests can still reach it after a modal
    // run has ended.
    HWND dialog = nullptr;
    std::vector<std::pair<int, int>> commands;  // id, notification
    // What the nested modal dialog passed to EndDialog.
    INT_PTR nestedResult = 0;
    // The return value of each MessageBox the Ask button opened, in order.
    std::vector<int> answers;
};

// Procedure shared by every dialog in these tests; all of its records go into the Heard passed as
// the creation parameter.
INT_PTR CALLBACK TestProc(HWND hdlg, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // The Heard pointer arrives only with WM_INITDIALOG, so it is stored in DWLP_USER first,
        // and every later WM_COMMAND reads it back from there.
        SetWindowLongPtr(hdlg, DWLP_USER, lParam);
        auto* heard = reinterpret_cast<Heard*>(lParam);
        ++heard->inits;
        heard->dialog = hdlg;
        // Program-set text: longer than the limit set afterwards, and not announced.
        SetDlgItemText(hdlg, kEdit, "set-by-program");
        // The limit is set after the text, so the 14-character program text stays whole, while
        // later typing is cut to 5 characters.
        SendDlgItemMessage(hdlg, kEdit, EM_LIMITTEXT, 5, 0);
        ShowWindow(GetDlgItem(hdlg, kHidden), SW_HIDE);
        // Added out of order on purpose: CBS_SORT must arrange them as Apple, banana, pear.
        for (const char* entry : {"pear", "Apple", "banana"})
            SendDlgItemMessage(hdlg, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        // Returning TRUE lets the dialog layer set the default focus.
        return TRUE;
    }
    // Only commands are recorded; every other message gets default handling.
    if (message != WM_COMMAND) return FALSE;
    auto* heard = reinterpret_cast<Heard*>(GetWindowLongPtr(hdlg, DWLP_USER));
    // Each command is recorded before dispatch, including those the switch ignores, so that tests
    // see exactly what the procedure heard.
    heard->commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
    switch (LOWORD(wParam)) {
    case IDOK:
        // 1 for OK and 2 for Cancel are the values the tests compare against Run's result.
        EndDialog(hdlg, 1);
        return TRUE;
    case IDCANCEL:
        EndDialog(hdlg, 2);
        return TRUE;
    case kNest: {
        // The nested dialog is modal, so this local record lives as long as the inner dialog; only
        // the inner return value is kept.
        Heard inner;
        // Owned by this dialog, which stays disabled while the nested one runs (checked in the
        // nested test).
        heard->nestedResult = DialogBoxIndirectParam(nullptr, &kNested, hdlg, TestProc,
                                                     reinterpret_cast<LPARAM>(&inner));
        return TRUE;
    }
    case kAsk:
        // The answer comes from the presenter's scripted answers, not from a person.
        heard->answers.push_back(MessageBox(hdlg, "Sure?", "Question", MB_YESNO | MB_ICONQUESTION));
        return TRUE;
    default:
        // Unhandled identifiers return FALSE, but they have already been recorded above.
        return FALSE;
    }
}

// A fresh scripted presenter is installed for each test, and every modeless dialog the test opened
// is destroyed at the end.
class DialogTest : public ::testing::Test {
protected:
    // Shows a modal dialog and returns its EndDialog value, or -1 when it cannot be shown.
    INT_PTR Run(const DialogTemplate& tmpl = kMain, HWND owner = nullptr) {
        return DialogBoxIndirectParam(nullptr, &tmpl, owner, TestProc,
                                      reinterpret_cast<LPARAM>(&heard));
    }
    // A modeless dialog for looking at the controls directly.
    HWND Open(HWND owner = nullptr) {
        // Unlike Run, this returns at once with the dialog still open, so the test can send
        // messages to its controls; the handle is remembered for TearDown.
        HWND h = CreateDialogIndirectParam(nullptr, &kMain, owner, TestProc,
                                           reinterpret_cast<LPARAM>(&heard));
        opened.push_back(h);
        return h;
    }
    void TearDown() override {
        // This runs while the presenter is still installed, because members are destroyed only
        // after TearDown.
        for (HWND h : opened) DestroyWindow(h);
    }

    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    // Declared after presenter, so it is built from a pointer that already exists.
    ScopedPresenter installed{presenter};
    Heard heard;
    std::vector<HWND> opened;
};

// With no presenter installed, nothing can appear: the modal call returns -1, the modeless one
// null, and the box 0.
TEST(DialogWithoutPresenter, NothingCanBeShown) {
    Heard heard;
    EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kMain, nullptr, TestProc,
                                     reinterpret_cast<LPARAM>(&heard)),
              -1);
    EXPECT_EQ(CreateDialogIndirectParam(nullptr, &kMain, nullptr, TestProc,
                                        reinterpret_cast<LPARAM>(&heard)),
              nullptr);
    EXPECT_EQ(heard.inits, 0) << "the procedure must not run for a dialog that is not shown";
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_OK), 0);
}

TEST_F(DialogTest, ProgramTextIsNeitherLimitedNorAnnouncedWhileTypingIsBoth) {
    // The first Inspect runs before any typing, so it sees the text set at initialization together
    // with the limit of 5.
    presenter->Script(2001, {script::Inspect([](DialogUser& u) {
                                 EXPECT_EQ(u.Text(kEdit), "set-by-program");
                                 EXPECT_EQ(u.TextLimit(kEdit), 5);
                             }),
                             script::Type(kEdit, "abcdefgh"), script::Inspect([](DialogUser& u) {
                                 // Eight letters typed and five kept: "abcdefgh" is cut at the
                                 // limit.
                                 EXPECT_EQ(u.Text(kEdit), "abcde");
                             }),
                             script::Click(IDOK)});
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(presenter->Failures().empty());
    // There is only one EN_CHANGE, because the program's SetDlgItemText during initialization is
    // not reported as a change.
    const std::vector<std::pair<int, int>> expected = {{kEdit, EN_CHANGE}, {IDOK, BN_CLICKED}};
    EXPECT_EQ(heard.commands, expected);
}

TEST_F(DialogTest, ActionsOnControlsTheUserCannotUseAreRefusedAndSendNothing) {
    struct Case {
        const char* name;
        testsupport::ScriptStep step;
    };
    // Each case is a step the layer must refuse: a disabled or hidden control, a missing
    // identifier, an action the control's class does not take, or a pick that matches no entry
    // exactly. The letter-case case shows that Pick compares exactly, unlike CB_FINDSTRINGEXACT.
    const Case cases[] = {
        {"disabled button", script::Click(kGrey)},
        {"hidden button", script::Click(kHidden)},
        {"no such control", script::Click(999)},
        {"clicking an edit", script::Click(kEdit)},
        {"typing into a button", script::Type(IDOK, "x")},
        {"entry not in the list", script::Pick(kList, "cherry")},
        {"entry in other letter case", script::Pick(kList, "apple")},
        {"ticking a push button", script::Check(IDOK, true)},
    };
    for (const Case& c : cases) {
        // Each case gets its own presenter, so its failure count starts at zero.
        auto p = std::make_shared<ScriptedPresenter>();
        ScopedPresenter scoped(p);
        Heard h;
        p->Script(2001, {c.step});
        // 2 is what IDCANCEL ends with, reached only because the script ran out after the refused
        // step.
        EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kMain, nullptr, TestProc,
                                         reinterpret_cast<LPARAM>(&h)),
                  2)
            << c.name;
        // Exactly one failure, the refused step itself; running out of script adds none.
        ASSERT_EQ(p->Failures().size(), 1u) << c.name;
        // The script ran out with the dialog open: the layer closed it as the close box does.
        const std::vector<std::pair<int, int>> expected = {{IDCANCEL, BN_CLICKED}};
        EXPECT_EQ(h.commands, expected) << c.name;
    }
}

TEST_F(DialogTest, ADisabledButtonWorksOnceTheProgramEnablesIt) {
    // The first click is refused because kGrey carries WS_DISABLED, and it records a failure; the
    // Inspect then enables the button as a program would.
    presenter->Script(2001, {script::Click(kGrey), script::Inspect([](DialogUser& u) {
                                 EnableWindow(GetDlgItem(u.Handle(), kGrey), TRUE);
                             }),
                             script::Click(kGrey), script::Click(IDOK)});
    EXPECT_EQ(Run(), 1);
    // One failure, for the first click only; the click after enabling reaches the procedure.
    ASSERT_EQ(presenter->Failures().size(), 1u);
    EXPECT_NE(presenter->Failures()[0].find("disabled"), std::string::npos)
        << presenter->Failures()[0];
    const std::vector<std::pair<int, int>> expected = {{kGrey, BN_CLICKED}, {IDOK, BN_CLICKED}};
    EXPECT_EQ(heard.commands, expected);
}

TEST_F(DialogTest, DropDownListShowsItsSelectedEntry) {
    // Opened modeless so that the combo box can be driven one message at a time.
    HWND h = Open();
    ASSERT_NE(h, nullptr);
    DialogUser user(h);
    // Sorted without regard to letter case, so "Apple" comes before "banana" and "pear".
    EXPECT_EQ(user.Entries(kList), (std::vector<std::string>{"Apple", "banana", "pear"}));
    EXPECT_EQ(user.Text(kList), "") << "nothing selected yet";

    auto send = [&](UINT m, WPARAM w, const char* s) {
        return SendDlgItemMessage(h, kList, m, w, reinterpret_cast<LPARAM>(s));
    };
    // The exact search ignores letter case but needs the whole entry, so "banan" fails, while the
    // prefix search finds "ba" at index 1.
    EXPECT_EQ(send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "BANANA"), 1);
    EXPECT_EQ(send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "banan"), CB_ERR);
    EXPECT_EQ(send(CB_FINDSTRING, static_cast<WPARAM>(-1), "ba"), 1);
    EXPECT_EQ(send(CB_SETCURSEL, 2, nullptr), 2);
    // Eight bytes hold "pear" and its terminator; the returned 4 leaves the terminator out.
    char text[8];
    EXPECT_EQ(GetDlgItemText(h, kList, text, sizeof(text)), 4u);
    EXPECT_STREQ(text, "pear");
    EXPECT_EQ(GetWindowTextLength(GetDlgItem(h, kList)), 4);
    // An entry sorted in before the selection keeps the same entry selected.
    send(CB_ADDSTRING, 0, "cherry");
    EXPECT_EQ(send(CB_GETCURSEL, 0, nullptr), 3);
    EXPECT_EQ(user.Text(kList), "pear");
    EXPECT_EQ(send(CB_GETLBTEXTLEN, 2, nullptr), 6);
    char entry[16];
    EXPECT_EQ(send(CB_GETLBTEXT, 2, entry), 6);
    EXPECT_STREQ(entry, "cherry");
    // Index 9 lies past the four entries, so nothing is copied.
    EXPECT_EQ(send(CB_GETLBTEXT, 9, entry), CB_ERR);
    // -1 clears the selection but still answers CB_ERR, and the list's text becomes empty.
    EXPECT_EQ(send(CB_SETCURSEL, static_cast<WPARAM>(-1), nullptr), CB_ERR);
    EXPECT_EQ(user.Text(kList), "");
    // An index out of range also leaves nothing selected, as Selected's -1 shows.
    EXPECT_EQ(send(CB_SETCURSEL, 42, nullptr), CB_ERR);
    EXPECT_EQ(user.Selected(kList), -1);

    // Unlike the messages above, Pick acts as the user and so notifies the procedure:
    // CBN_SELCHANGE, then CBN_SELENDOK.
    EXPECT_TRUE(user.Pick(kList, "banana"));
    EXPECT_EQ(user.Text(kList), "banana");
    const std::vector<std::pair<int, int>> expected = {{kList, CBN_SELCHANGE},
                                                       {kList, CBN_SELENDOK}};
    EXPECT_EQ(heard.commands, expected);

    // Emptying the list drops the selection as well, so the shown text is empty.
    EXPECT_EQ(send(CB_RESETCONTENT, 0, nullptr), CB_OKAY);
    EXPECT_EQ(send(CB_GETCOUNT, 0, nullptr), 0);
    EXPECT_EQ(user.Text(kList), "");
}

TEST_F(DialogTest, EditAndButtonAndProgressMessages) {
    HWND h = Open();
    ASSERT_NE(h, nullptr);
    char small[4];
    // A 4-byte buffer takes 3 characters of "set-by-program" plus the terminator; the return value
    // counts the characters copied.
    EXPECT_EQ(GetDlgItemText(h, kEdit, small, sizeof(small)), 3u);
    EXPECT_STREQ(small, "set");
    // An unknown identifier copies nothing but still terminates the buffer, leaving it empty.
    EXPECT_EQ(GetDlgItemText(h, 999, small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "");

    SendDlgItemMessage(h, kEdit, EM_SETSEL, 4, 7);
    DWORD start = 0, end = 0;
    SendDlgItemMessage(h, kEdit, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                       reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(end, 7u);
    // With an end of -1, the selection runs to the end of the 14-character text.
    SendDlgItemMessage(h, kEdit, EM_SETSEL, 0, -1);  // all
    EXPECT_EQ(DialogUser(h).Selection(kEdit), std::make_pair(0, 14));

    EXPECT_EQ(IsDlgButtonChecked(h, kBox), BST_UNCHECKED);
    // CheckDlgButton is a change made by the program and sends no BN_CLICKED, unlike the user's
    // click below.
    CheckDlgButton(h, kBox, BST_CHECKED);
    EXPECT_TRUE(DialogUser(h).IsChecked(kBox));
    DialogUser user(h);
    EXPECT_TRUE(user.Click(kBox));  // an automatic check box toggles when clicked
    EXPECT_EQ(IsDlgButtonChecked(h, kBox), BST_UNCHECKED);
    // Check clicks only when the state differs, so the single BN_CLICKED heard comes from Click.
    EXPECT_TRUE(user.Check(kBox, false));  // already clear: no click
    const std::vector<std::pair<int, int>> expected = {{kBox, BN_CLICKED}};
    EXPECT_EQ(heard.commands, expected);

    HWND bar = GetDlgItem(h, kBar);
    SendMessage(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 50));
    // PBM_SETPOS answers with the previous position, 0; the requested 80 is clamped to the top of
    // the 0 to 50 range.
    EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 80, 0), 0);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 50) << "a position is kept within the range";
    SendMessage(bar, PBM_SETPOS, 20, 0);
    SendMessage(bar, PBM_SETSTEP, 15, 0);
    // PBM_STEPIT also returns the previous position, 20, and moves to 20 + 15 = 35.
    EXPECT_EQ(SendMessage(bar, PBM_STEPIT, 0, 0), 20);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 35);
}

TEST_F(DialogTest, MessageBoxesAreRecordedAndAnsweredByTheScript) {
    // One scripted answer covers the first box only; later boxes get the style's first button.
    presenter->AnswerBoxes({IDNO});
    presenter->Script(2001, {script::Click(kAsk), script::Click(kAsk), script::Click(IDOK)});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(heard.answers, (std::vector<int>{IDNO, IDYES})) << "then the style's first button";
    // Every box is recorded with its owner, text, caption and style, in the order shown.
    const auto boxes = presenter->Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, heard.dialog);
    EXPECT_EQ(boxes[0].text, "Sure?");
    EXPECT_EQ(boxes[0].caption, "Question");
    EXPECT_EQ(boxes[0].style, MB_YESNO | MB_ICONQUESTION);
    // A box owned by an application window (any value) or by nothing is shown all the same.
    EXPECT_EQ(MessageBox(reinterpret_cast<HWND>(0x1234), "a", nullptr, MB_OKCANCEL), IDOK);
    EXPECT_EQ(presenter->Boxes().back().caption, "Error");
    EXPECT_EQ(presenter->Boxes().back().owner, reinterpret_cast<HWND>(0x1234));
}

TEST_F(DialogTest, NestedDialogFollowsItsOwnScriptWhileItsOwnerIsDisabled) {
    // The click on kNest runs the whole nested dialog inside the outer procedure; the outer IDOK
    // follows only after the nested dialog ends.
    presenter->Script(2001, {script::Click(kNest), script::Click(IDOK)});
    presenter->Script(2002, {script::Inspect([this](DialogUser& u) {
                                 // While the nested dialog runs, its owner is disabled and is also
                                 // its parent.
                                 EXPECT_FALSE(IsWindowEnabled(heard.dialog));
                                 EXPECT_EQ(GetParent(u.Handle()), heard.dialog);
                             }),
                             script::Type(kEdit, "in"), script::Click(IDOK)});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(heard.nestedResult, 1);
    // Template numbers are recorded in the order the dialogs appeared.
    EXPECT_EQ(presenter->Shown(), (std::vector<int>{2001, 2002}));
    EXPECT_TRUE(presenter->Failures().empty()) << presenter->Failures()[0];
}

TEST_F(DialogTest, DialogWithoutAScriptIsNotShown) {
    // No script is registered for 2001, so the dialog is refused with -1 before the procedure
    // runs, and the failure names the template number.
    EXPECT_EQ(Run(), -1);
    ASSERT_EQ(presenter->Failures().size(), 1u);
    EXPECT_NE(presenter->Failures()[0].find("2001"), std::string::npos);
}

TEST_F(DialogTest, StepsAfterTheDialogEndedAreReportedNotRun) {
    // IDOK ends the dialog, so the Cancel click after it has no dialog to act on.
    presenter->Script(2001, {script::Click(IDOK), script::Click(IDCANCEL)});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(presenter->Failures().size(), 1u);
    EXPECT_EQ(heard.commands.size(), 1u);
}

TEST_F(DialogTest, TemplatesAreFoundByNumberUnderTheirModule) {
    const DialogTemplate* const table[] = {&kMain};
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x4000);
    // Registering the same table twice must still leave a usable entry for 2001.
    platform::RegisterDialogTemplates(module, table, 1);
    platform::RegisterDialogTemplates(module, table, 1);
    presenter->Script(2001, {script::Click(IDOK)});
    // The template is found only under the module it was registered with; a null module, an
    // unregistered number and a name string are each refused with -1.
    EXPECT_EQ(DialogBoxParam(module, MAKEINTRESOURCE(2001), nullptr, TestProc,
                             reinterpret_cast<LPARAM>(&heard)),
              1);
    EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(2001), nullptr, TestProc,
                             reinterpret_cast<LPARAM>(&heard)),
              -1);
    EXPECT_EQ(DialogBoxParam(module, MAKEINTRESOURCE(2999), nullptr, TestProc,
                             reinterpret_cast<LPARAM>(&heard)),
              -1);
    EXPECT_EQ(DialogBoxParam(module, "Main", nullptr, TestProc, reinterpret_cast<LPARAM>(&heard)),
              -1);
    // Only the one successful call ran initialization; refused calls never reach the procedure.
    EXPECT_EQ(heard.inits, 1);
}

TEST_F(DialogTest, HandlesThatAreNotOursAreRefusedNeverFollowed) {
    presenter->Script(2001, {script::Click(IDOK)});
    EXPECT_EQ(Run(), 1);
    // Saved at initialization, and destroyed by the time the modal run returned.
    HWND gone = heard.dialog;  // destroyed when the modal run ended
    HWND foreign = reinterpret_cast<HWND>(0x1234);
    // A destroyed handle, a value never issued and null: each must fail every call without being
    // followed.
    for (HWND h : {gone, foreign, HWND{nullptr}}) {
        EXPECT_FALSE(IsWindow(h));
        EXPECT_EQ(GetDlgItem(h, IDOK), nullptr);
        EXPECT_EQ(SendMessage(h, WM_GETTEXTLENGTH, 0, 0), 0);
        EXPECT_FALSE(EndDialog(h, 0));
        EXPECT_FALSE(EnableWindow(h, FALSE));
        EXPECT_EQ(GetWindowLongPtr(h, DWLP_USER), 0);
        RECT r;
        EXPECT_FALSE(GetWindowRect(h, &r));
        // Null is skipped here because, in the Win32 API, SetFocus with null clears the focus
        // instead of naming a window.
        if (h) {
            EXPECT_EQ(SetFocus(h), nullptr);
        }
    }
    HWND open = Open();
    // A control's handle is a live window but not a dialog, so EndDialog refuses it.
    EXPECT_FALSE(EndDialog(GetDlgItem(open, IDOK), 0)) << "a control is not a dialog";
}

TEST_F(DialogTest, GeometryFollowsDialogUnitsOnAFixedDesktop) {
    RECT desktop;
    // A fixed 1024 by 768 desktop gives the same pixel positions on every machine.
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &desktop));
    EXPECT_EQ(desktop.right, 1024);
    EXPECT_EQ(desktop.bottom, 768);

    HWND owner = Open();
    RECT r;
    ASSERT_TRUE(GetWindowRect(owner, &r));
    // 20 x 20 units at 6 x 13 base units: 30 x 32.5 pixels; 286 x 163 units: 429 x 264.875.
    EXPECT_EQ(r.left, 30);
    EXPECT_EQ(r.top, 33);
    EXPECT_EQ(r.right - r.left, 429);
    EXPECT_EQ(r.bottom - r.top, 265);

    // The owner's new corner at 100, 200 is where the next dialog it owns is placed from.
    ASSERT_TRUE(MoveWindow(owner, 100, 200, 300, 300, TRUE));
    HWND child = Open(owner);
    ASSERT_TRUE(GetWindowRect(child, &r));
    // The child's own 20, 20 units (30, 33 pixels) are added to the owner's corner: 100 + 30 = 130
    // and 200 + 33 = 233.
    EXPECT_EQ(r.left, 130) << "placed from its owner's corner";
    EXPECT_EQ(r.top, 233);
    // Controls move with their dialog.
    MoveWindow(child, 0, 0, 429, 265, TRUE);
    // With the dialog at 0, 0, the edit's 10, 10 units become 15 and 16.25 pixels, rounded to 15
    // and 16.
    ASSERT_TRUE(GetWindowRect(GetDlgItem(child, kEdit), &r));
    EXPECT_EQ(r.left, 15);
    EXPECT_EQ(r.top, 16);
}

TEST(DialogThreads, DialogsOnTwoThreadsKeepTheirOwnState) {
    auto presenter = std::make_shared<ScriptedPresenter>();
    ScopedPresenter installed(presenter);
    // Both dialogs must reach the latch before either moves on, so the text checks run while both
    // are open.
    std::latch bothOpen(2);
    auto steps = [&](const std::string& text) {
        return std::vector<testsupport::ScriptStep>{
            script::Type(kEdit, text),
            script::Inspect([&](DialogUser&) { bothOpen.arrive_and_wait(); }),
            script::Inspect([text](DialogUser& u) { EXPECT_EQ(u.Text(kEdit), text.substr(0, 5)); }),
            script::Click(IDOK)};
    };
    // Separate template numbers give each thread's dialog its own script; both words have five
    // letters, so the limit leaves them whole.
    presenter->Script(2001, steps("first"));
    presenter->Script(2003, steps("other"));
    Heard a, b;
    INT_PTR ra = 0, rb = 0;
    // ra and rb are each written by one thread and read only after both joins.
    std::thread ta([&] {
        ra = DialogBoxIndirectParam(nullptr, &kMain, nullptr, TestProc,
                                    reinterpret_cast<LPARAM>(&a));
    });
    std::thread tb([&] {
        rb = DialogBoxIndirectParam(nullptr, &kOther, nullptr, TestProc,
                                    reinterpret_cast<LPARAM>(&b));
    });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 1);
    // Two dialogs open at the same time get distinct handles.
    EXPECT_NE(a.dialog, b.dialog);
    EXPECT_TRUE(presenter->Failures().empty());
}

}  // namespace
