/*
 * Implements the scripted presenter. Tests queue scripts by dialog template id and answers for
 * message boxes, then the dialog layer calls RunDialog, MessageBox and Modeless. Each run of a
 * dialog takes the earliest queued script with its id and runs its steps against the DialogUser,
 * recording a refused step or a missing script as a failure. Each message box is recorded with the
 * answer it got. One mutex guards every queue and record, but it is released before steps and the
 * modeless watch run, so they may call back into the presenter.
 */
#include "tests/support/scripted_presenter.h"

#include <algorithm>

namespace testsupport {

namespace {

// The answer used when no queued answer is left is the first button of the box's type. For
// example, MB_YESNOCANCEL gives IDYES, while MB_OK, MB_OKCANCEL and any type not listed give IDOK.
int FirstButton(UINT style) {
    switch (style & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
        return IDYES;
    case MB_RETRYCANCEL:
        return IDRETRY;
    default:
        return IDOK;
    }
}

}  // namespace

namespace script {
// The lambda holds its own copies of id and text, so the step can run long after the call that
// built it. The step's result is whether the user accepted the action.
ScriptStep Type(int id, std::string text) {
    return {"type '" + text + "' into " + std::to_string(id),
            [id, text](platform::DialogUser& u) { return u.Type(id, text); }};
}
ScriptStep Pick(int id, std::string entry) {
    return {"pick '" + entry + "' in " + std::to_string(id),
            [id, entry](platform::DialogUser& u) { return u.Pick(id, entry); }};
}
ScriptStep Check(int id, bool checked) {
    return {std::string(checked ? "tick " : "untick ") + std::to_string(id),
            [id, checked](platform::DialogUser& u) { return u.Check(id, checked); }};
}
ScriptStep Click(int id) {
    return {"click " + std::to_string(id), [id](platform::DialogUser& u) { return u.Click(id); }};
}
// The step always succeeds, so only the assertions inside look can fail the test.
ScriptStep Inspect(std::function<void(platform::DialogUser&)> look) {
    return {"inspect", [look = std::move(look)](platform::DialogUser& u) {
                look(u);
                return true;
            }};
}
}  // namespace script

ScriptedPresenter& ScriptedPresenter::Script(int templateId, std::vector<ScriptStep> steps) {
    std::lock_guard<std::mutex> hold(lock_);
    // Scripts for the same id queue in the order given, and RunDialog takes the earliest.
    scripts_.emplace_back(templateId, std::move(steps));
    return *this;
}

ScriptedPresenter& ScriptedPresenter::AnswerBoxes(std::vector<int> answers) {
    std::lock_guard<std::mutex> hold(lock_);
    // Answers from several calls are appended, so they are used first in, first out.
    answers_.insert(answers_.end(), answers.begin(), answers.end());
    return *this;
}

// The accessors return copies, so callers can read them without holding the lock while recording
// goes on.
std::vector<MessageBoxRecord> ScriptedPresenter::Boxes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
}

std::vector<std::string> ScriptedPresenter::Failures() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
}

std::vector<int> ScriptedPresenter::Shown() const {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_;
}

void ScriptedPresenter::Fail(std::string failure) {
    std::lock_guard<std::mutex> hold(lock_);
    failures_.push_back(std::move(failure));
}

bool ScriptedPresenter::RunDialog(platform::DialogUser& user) {
    const int id = user.TemplateId();
    const std::string name = "dialog " + std::to_string(id);
    std::vector<ScriptStep> steps;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Every run is recorded here, even one that has no script.
        shown_.push_back(id);
        auto it = std::find_if(scripts_.begin(), scripts_.end(),
                               [id](const auto& s) { return s.first == id; });
        // A dialog without a script runs no steps, is recorded as a failure and gets false.
        if (it == scripts_.end()) {
            failures_.push_back(name + ": no script");
            return false;
        }
        // The steps are moved out and their entry erased, so a script serves one run only. A
        // second run of the same template needs a second Script call.
        steps = std::move(it->second);
        scripts_.erase(it);
    }
    // Steps run without the presenter's lock: a click may open a nested dialog, which comes
    // back here for its own script.
    for (size_t i = 0; i < steps.size(); ++i) {
        // Once the dialog has ended, for example after a click on OK, no later step is tried. Only
        // the first step that did not run is named.
        if (user.Ended()) {
            Fail(name + ": ended before '" + steps[i].what + "'");
            break;
        }
        // A refused step is recorded, and the steps after it still run.
        if (!steps[i].act(user))
            Fail(name + ": " + steps[i].what + " refused (" + user.Refusal() + ")");
    }
    // True whenever a script was found, even if steps failed; those show in Failures().
    return true;
}

ScriptedPresenter& ScriptedPresenter::WatchModeless(ModelessWatch watch) {
    std::lock_guard<std::mutex> hold(lock_);
    watch_ = std::move(watch);
    return *this;
}

void ScriptedPresenter::Modeless(platform::DialogUser& user, platform::ModelessEvent event) {
    ModelessWatch watch;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The watch is copied under the lock and called after it is released. That way the watch
        // can call WatchModeless or any other locked method without deadlocking.
        watch = watch_;
    }
    if (watch) watch(user, event);
}

int ScriptedPresenter::MessageBox(HWND owner, std::string_view text, std::string_view caption,
                                  UINT style) {
    std::lock_guard<std::mutex> hold(lock_);
    // Queued answers come from the front. With AnswerBoxes({IDNO}), a first MB_YESNO box gets IDNO
    // and a second gets IDYES.
    int answer = FirstButton(style);
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.erase(answers_.begin());
    }
    // Each box is recorded with the answer it got, whether queued or by default.
    boxes_.push_back({owner, std::string(text), std::string(caption), style, answer});
    return answer;
}

}  // namespace testsupport
