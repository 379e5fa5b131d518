#include "host/host_state.h"

#include <algorithm>

namespace velmhost {

namespace {

// Controls of different facets combine on one request (a given reply, sent late, in
// pieces); of one facet only the earliest matching control applies, and the later ones wait
// for the following requests. NoReply and Drop decide the request's fate alone: a request that
// gets no answer does not use up a reply, a delay or a split meant for an answered one.
enum class Facet { Content, Timing, Delivery, Fate };

struct KindFacet {
    ControlKind kind;
    Facet facet;
};

constexpr KindFacet kFacets[] = {
    {ControlKind::Reply, Facet::Content}, {ControlKind::Delay, Facet::Timing},
    {ControlKind::Late, Facet::Timing},   {ControlKind::Split, Facet::Delivery},
    {ControlKind::NoReply, Facet::Fate},  {ControlKind::Drop, Facet::Fate},
};

constexpr Facet FacetOf(ControlKind kind) {
    for (const KindFacet& entry : kFacets)
        if (entry.kind == kind) return entry.facet;
    return Facet::Content;
}

bool Matches(const Control& control, uint32_t session, uint16_t function) {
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

    RequestActions actions;
    auto fate = std::find_if(controls_.begin(), controls_.end(), [&](const Control& c) {
        return FacetOf(c.kind) == Facet::Fate && Matches(c, session, request.function);
    });
    if (fate != controls_.end()) {
        Apply(*fate, actions);
        if (--fate->times == 0) controls_.erase(fate);
        return actions;
    }
    bool taken[static_cast<size_t>(Facet::Fate) + 1] = {};
    for (Control& control : controls_) {
        auto facet = static_cast<size_t>(FacetOf(control.kind));
        if (taken[facet] || !Matches(control, session, request.function)) continue;
        taken[facet] = true;
        Apply(control, actions);
        --control.times;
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
