#include "host/host_state.h"

#include <algorithm>

namespace velmhost {

namespace {

// Controls of different facets combine on one request (a given reply, sent late, in
// pieces); of one facet only the earliest matching control applies, and the later ones wait
// for the following requests. NoReply and Drop decide the request's fate alone: a request that
// gets no answer does not use up a reply, a delay or a split meant for an answered one.
enum class Facet { Content, Timing, Delivery, Ending, Fate };

struct KindFacet {
    ControlKind kind;
    Facet facet;
};

constexpr KindFacet kFacets[] = {
    {ControlKind::Reply, Facet::Content}, {ControlKind::Delay, Facet::Timing},
    {ControlKind::Late, Facet::Timing},   {ControlKind::Split, Facet::Delivery},
    {ControlKind::Hangup, Facet::Ending}, {ControlKind::NoReply, Facet::Fate},
    {ControlKind::Drop, Facet::Fate},
};

constexpr Facet FacetOf(ControlKind kind) {
    for (const KindFacet& entry : kFacets)
        if (entry.kind == kind) return entry.facet;
    return Facet::Content;
}

bool Selects(const Control& control, uint32_t session, uint16_t function) {
    return control.times > 0 && (!control.function || *control.function == function) &&
           (!control.session || *control.session == session);
}

void Apply(const Control& control, RequestActions& actions) {
    switch (control.kind) {
    case ControlKind::Reply:
        actions.replaced = true;
        actions.qualifier = control.qualifier;
        actions.data = control.data;
        break;
    case ControlKind::Delay:
    case ControlKind::Late:
        actions.delayMs = control.milliseconds;
        actions.late = control.kind == ControlKind::Late;
        break;
    case ControlKind::Split:
        actions.splitChunk = control.chunk;
        actions.splitPauseMs = control.pauseMs;
        break;
    case ControlKind::Hangup:
        actions.hangup = true;
        break;
    case ControlKind::NoReply:
        actions.fate = RequestActions::Fate::NoReply;
        break;
    case ControlKind::Drop:
        actions.fate = RequestActions::Fate::Drop;
        break;
    }
}

}  // namespace

HostState::Logon HostState::OpenSession() {
    std::lock_guard lock(mutex_);
    ++openSessions_;
    return {++lastSession_, level_};
}

void HostState::CloseSession() {
    std::lock_guard lock(mutex_);
    --openSessions_;
}

uint32_t HostState::OpenSessions() {
    std::lock_guard lock(mutex_);
    return openSessions_;
}

void HostState::SetLevel(uint16_t level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

RequestActions HostState::OnRequest(uint32_t session, const RequestFrame& request) {
    std::lock_guard lock(mutex_);
    if (recording_) record_.push_back({session, request.function, request.flag, request.data});

    // A control still skipping lets this request pass untouched and counts it; it applies
    // from a later request on.
    std::vector<bool> passes(controls_.size());
    for (size_t i = 0; i < controls_.size(); ++i) {
        if (controls_[i].skip > 0 && Selects(controls_[i], session, request.function)) {
            passes[i] = true;
            --controls_[i].skip;
        }
    }
    auto applies = [&](size_t i, Facet facet) {
        return !passes[i] && FacetOf(controls_[i].kind) == facet &&
               Selects(controls_[i], session, request.function);
    };

    RequestActions actions;
    for (size_t i = 0; i < controls_.size(); ++i) {
        if (!applies(i, Facet::Fate)) continue;
        Apply(controls_[i], actions);
        if (--controls_[i].times == 0)
            controls_.erase(controls_.begin() + static_cast<std::ptrdiff_t>(i));
        return actions;
    }
    bool taken[static_cast<size_t>(Facet::Fate) + 1] = {};
    for (size_t i = 0; i < controls_.size(); ++i) {
        auto facet = static_cast<size_t>(FacetOf(controls_[i].kind));
        if (taken[facet] || !applies(i, FacetOf(controls_[i].kind))) continue;
        taken[facet] = true;
        Apply(controls_[i], actions);
        --controls_[i].times;
    }
    std::erase_if(controls_, [](const Control& c) { return c.times == 0; });
    return actions;
}

void HostState::AddControl(Control control) {
    std::lock_guard lock(mutex_);
    controls_.push_back(std::move(control));
}

void HostState::ClearControls() {
    std::lock_guard lock(mutex_);
    controls_.clear();
}

void HostState::SetRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void HostState::ClearRecord() {
    std::lock_guard lock(mutex_);
    record_.clear();
}

std::vector<RecordedRequest> HostState::Recorded() {
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace velmhost
