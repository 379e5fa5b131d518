// What the sessions share and the control port changes: the pending test controls, the record
// of requests, the host level for new logons and the count of open sessions. One mutex guards
// it all; a session takes it once per request.
#pragma once

#include "host/wire.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velmhost {

enum class ControlKind { Reply, Delay, Late, Split, Hangup, NoReply, Drop };

// One test control as the control port took it.
struct Control {
    ControlKind kind = ControlKind::Reply;
    std::optional<uint16_t> function;  // none: any function
    std::optional<uint32_t> session;   // none: any session
    uint32_t times = 1;                // requests it still applies to
    uint32_t skip = 0;                 // matching requests still to let pass untouched
    std::vector<uint8_t> qualifier;    // Reply
    std::vector<uint8_t> data;         // Reply
    uint32_t milliseconds = 0;         // Delay, Late
    uint32_t chunk = 0;                // Split
    uint32_t pauseMs = 0;              // Split
};

// How a session is to treat one request, from the controls that matched it.
struct RequestActions {
    enum class Fate { Answer, NoReply, Drop } fate = Fate::Answer;
    bool replaced = false;  // answer with qualifier and data below, not the handler's
    std::vector<uint8_t> qualifier;
    std::vector<uint8_t> data;
    uint32_t delayMs = 0;
    bool late = false;        // keep serving newer requests while the answer waits
    uint32_t splitChunk = 0;  // 0: one piece
    uint32_t splitPauseMs = 0;
    bool hangup = false;  // close the link once the answer is out
};

struct RecordedRequest {
    uint32_t session = 0;
    uint16_t function = 0;
    uint8_t flag = 0;
    std::vector<uint8_t> data;
};

class HostState {
public:
    HostState(uint16_t level, bool record) : level_(level), recording_(record) {}

    // A logon was accepted: its session number (1, 2, ... in logon order) and the host level
    // it works at.
    struct Logon {
        uint32_t session;
        uint16_t level;
    };
    Logon OpenSession();
    void CloseSession();
    uint32_t OpenSessions();

    void SetLevel(uint16_t level);

    // Records the request when recording is on and takes the controls that apply to it.
    RequestActions OnRequest(uint32_t session, const RequestFrame& request);

    void AddControl(Control control);
    void ClearControls();

    void SetRecording(bool on);
    void ClearRecord();
    std::vector<RecordedRequest> Recorded();

private:
    std::mutex mutex_;
    uint16_t level_;
    bool recording_;
    uint32_t lastSession_ = 0;
    uint32_t openSessions_ = 0;
    std::deque<Control> controls_;
    std::vector<RecordedRequest> record_;
};

}  // namespace velmhost
