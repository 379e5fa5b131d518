// The user of the dialog layer in tests: a presenter that follows scripts. It is test code
// and lives here, never in a deliverable library; a test installs it with
// platform::ScopedPresenter, and it reaches the dialogs of the code linked into the test's
// own image (see tests/README.md).
#pragma once

#include "platform/dialog.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A presenter that follows scripts: each run of a dialog takes the next script queued for
// its template id, so a nested dialog (opened by a click of the outer script) follows its
// own. Message boxes are recorded and answered from a queue of answers; with the queue empty
// the first button of the box's style answers. A refused step, or a dialog without a
// script, is recorded in Failures().
struct ScriptStep {
    std::string what;
    std::function<bool(platform::DialogUser&)> act;
};

namespace script {
ScriptStep Type(int id, std::string text);
ScriptStep Pick(int id, std::string entry);
ScriptStep Check(int id, bool checked);
ScriptStep Click(int id);
// Runs test code against the open dialog (assertions on what the user would see).
ScriptStep Inspect(std::function<void(platform::DialogUser&)> look);
}  // namespace script

struct MessageBoxRecord {
    HWND owner;
    std::string text;
    std::string caption;
    UINT style;
    int answer;
};

class ScriptedPresenter : public platform::DialogPresenter {
public:
    ScriptedPresenter& Script(int templateId, std::vector<ScriptStep> steps);
    ScriptedPresenter& AnswerBoxes(std::vector<int> answers);
    // Called for each event of a modeless dialog (created, painted, destroyed), without the
    // presenter's lock, so it may look at the dialog and call back into the layer.
    using ModelessWatch = std::function<void(platform::DialogUser&, platform::ModelessEvent)>;
    ScriptedPresenter& WatchModeless(ModelessWatch watch);

    std::vector<MessageBoxRecord> Boxes() const;
    std::vector<std::string> Failures() const;
    std::vector<int> Shown() const;  // template ids in the order their dialogs ran

    bool RunDialog(platform::DialogUser& user) override;
    int MessageBox(HWND owner, std::string_view text, std::string_view caption,
                   UINT style) override;
    void Modeless(platform::DialogUser& user, platform::ModelessEvent event) override;

private:
    void Fail(std::string failure);

    mutable std::mutex lock_;
    std::vector<std::pair<int, std::vector<ScriptStep>>> scripts_;
    std::vector<int> answers_;
    std::vector<MessageBoxRecord> boxes_;
    std::vector<std::string> failures_;
    std::vector<int> shown_;
    ModelessWatch watch_;
};

}  // namespace testsupport
