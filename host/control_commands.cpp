/*
 * Parses and runs one text control line. The first word picks a command from kCommands, and
 * SplitWords checks the remaining words against that command's exact positional count and its
 * allowed key=value options before the handler runs. The request controls (reply, delay, late,
 * split, noreply, drop, hangup, badrows) read FUNC, times=, session= and skip= through
 * ReadControlBase and queue a Control on HostState. The other commands change recording, host
 * level, fetch settings, shared tables or forced XA codes. A handler reports failure only by
 * filling CommandResult::error, which ExecuteControlLine turns into an "error ..." line; otherwise
 * the command's output is followed by "ok".
 */
#include "host/control_commands.h"

#include "host/fetch_requests.h"
#include "host/reply.h"
#include "host/xa_requests.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace velmhost {

namespace {

// Long enough for any test's pause; short enough that a typo cannot park a session for days.
constexpr uint32_t kMaxMilliseconds = 600000;
// A REPLY frame's fixed part after the length field: type, sequence, function, flag, qualifier
// length, data length.
constexpr size_t kReplyFixedBytes = 1 + 4 + 2 + 1 + 1 + 4;

struct CommandWords {
    std::vector<Bytes> positional;
    std::vector<std::pair<std::string_view, Bytes>> options;

    // Returns the first option with this key, or null. SplitWords refuses a key given twice, so at
    // most one option can match.
    const Bytes* Option(std::string_view key) const {
        for (const auto& [name, value] : options)
            if (name == key) return &value;
        return nullptr;
    }
};

struct CommandResult {
    std::string output;  // lines before "ok"
    std::string error;   // non-empty: the command failed
};

using CommandFn = void (*)(HostState&, const CommandWords&, CommandResult&);

// positional is the exact number of words required before any option. For request controls the
// first of these is FUNC.
struct Command {
    std::string_view name;
    size_t positional;
    // The key=value options it takes, space-separated.
    std::string_view options;
    CommandFn run;
};

// Returns false so that readers can write `return Fail(...)` and stop in one step.
bool Fail(CommandResult& result, std::string text) {
    result.error = std::move(text);
    return false;
}

bool ReadNumberWord(Bytes word, std::string_view what, uint32_t min, uint32_t max, uint32_t& into,
                    CommandResult& result) {
    // ParseDecimal is given the upper bound and the lower bound is checked here. A failed read
    // produces a message naming the range, e.g. "times must be a number from 1 to 4294967295".
    auto value = ParseDecimal(word, max);
    if (!value || *value < min)
        return Fail(result, std::string(what) + " must be a number from " + std::to_string(min) +
                                " to " + std::to_string(max));
    into = *value;
    return true;
}

bool ReadHexWord(Bytes word, std::string_view what, std::vector<uint8_t>& into,
                 CommandResult& result) {
    auto bytes = ParseHex(word);
    if (!bytes) return Fail(result, std::string(what) + " must be pairs of hex digits");
    into = std::move(*bytes);
    return true;
}

// FUNC: up to four hex digits, or '*' for any function.
bool ReadFunction(Bytes word, std::optional<uint16_t>& into, CommandResult& result) {
    if (AsText(word) == "*") {
        into.reset();
        return true;
    }
    std::string_view text = AsText(word);
    // The prefix is removed only when digits follow it, so a bare "0x" stays as it is.
    if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X"))
        text.remove_prefix(2);
    // An odd number of digits gets a leading zero so that ParseHex sees whole pairs. For example,
    // "abc" becomes "0abc", which gives bytes 0A BC and value 0x0ABC.
    std::string padded = std::string(text.size() % 2 ? "0" : "") + std::string(text);
    auto bytes = ParseHex(AsBytes(padded));
    // The length is checked after the prefix is removed, so "0x8021" passes but "18021" fails.
    if (text.empty() || text.size() > 4 || !bytes)
        return Fail(result, "function must be up to four hex digits or *");
    uint16_t value = 0;
    // Folds the bytes big-endian, so bytes 80 21 give 0x8021.
    for (uint8_t b : *bytes) value = static_cast<uint16_t>(value << 8 | b);
    into = value;
    return true;
}

// The parts every request control shares: FUNC first, then times= and session=.
bool ReadControlBase(const CommandWords& words, ControlKind kind, Control& control,
                     CommandResult& result) {
    control.kind = kind;
    // positional[0] exists because every command that reaches this has a positional count of at
    // least one, and SplitWords has already matched that count.
    if (!ReadFunction(words.positional[0], control.function, result)) return false;
    // times= and session= must be at least 1, while skip= may be 0. An option that is left out
    // keeps the Control's default.
    if (const Bytes* times = words.Option("times"))
        if (!ReadNumberWord(*times, "times", 1, UINT32_MAX, control.times, result)) return false;
    if (const Bytes* session = words.Option("session")) {
        uint32_t number = 0;
        if (!ReadNumberWord(*session, "session", 1, UINT32_MAX, number, result)) return false;
        control.session = number;
    }
    if (const Bytes* skip = words.Option("skip"))
        if (!ReadNumberWord(*skip, "skip", 0, UINT32_MAX, control.skip, result)) return false;
    return true;
}

void RunReply(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    if (!ReadControlBase(words, ControlKind::Reply, control, result)) return;
    const Bytes* classWord = words.Option("class");
    const Bytes* qual = words.Option("qual");
    if (!classWord && !qual) {
        Fail(result, "reply needs class= or qual=");
        return;
    }
    // If both qual= and class= are given, qual= wins and class= and pos= are ignored.
    if (qual) {
        if (!ReadHexWord(*qual, "qual", control.qualifier, result)) return;
        // The frame gives the qualifier length a single byte, as kReplyFixedBytes counts, which
        // limits it to 255 bytes.
        if (control.qualifier.size() > 255) {
            Fail(result, "qual holds at most 255 bytes");
            return;
        }
    } else {
        uint32_t replyClass = 0;
        if (!ReadNumberWord(*classWord, "class", 0, 255, replyClass, result)) return;
        // Classes 1 and 2 carry the error number first in the data, as the handlers put it.
        uint32_t position = replyClass == 1 || replyClass == 2 ? 1 : 0;
        // pos= overrides the default position, so class=1 pos=0 puts no error number first.
        if (const Bytes* pos = words.Option("pos"))
            if (!ReadNumberWord(*pos, "pos", 0, 255, position, result)) return;
        control.qualifier =
            StatusArea(static_cast<uint8_t>(replyClass), static_cast<uint8_t>(position));
    }
    if (const Bytes* data = words.Option("data"))
        if (!ReadHexWord(*data, "data", control.data, result)) return;
    // The check covers the whole reply. For example, a 6-byte qualifier with N data bytes needs 13
    // + 6 + N to be no more than kMaxFrameLength.
    if (kReplyFixedBytes + control.qualifier.size() + control.data.size() > kMaxFrameLength) {
        Fail(result, "the reply would be larger than a frame may be");
        return;
    }
    state.AddControl(std::move(control));
}

// Shared by delay and late. MS is the second positional word and must be from 0 to 600000.
void RunTimed(HostState& state, const CommandWords& words, ControlKind kind,
              CommandResult& result) {
    Control control;
    if (!ReadControlBase(words, kind, control, result)) return;
    if (!ReadNumberWord(words.positional[1], "MS", 0, kMaxMilliseconds, control.milliseconds,
                        result))
        return;
    state.AddControl(std::move(control));
}

void RunDelay(HostState& state, const CommandWords& words, CommandResult& result) {
    RunTimed(state, words, ControlKind::Delay, result);
}

void RunLate(HostState& state, const CommandWords& words, CommandResult& result) {
    RunTimed(state, words, ControlKind::Late, result);
}

void RunSplit(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    if (!ReadControlBase(words, ControlKind::Split, control, result)) return;
    // One chunk can never be larger than a frame.
    if (!ReadNumberWord(words.positional[1], "CHUNK", 1, kMaxFrameLength, control.chunk, result))
        return;
    if (!ReadNumberWord(words.positional[2], "PAUSE_MS", 0, kMaxMilliseconds, control.pauseMs,
                        result))
        return;
    state.AddControl(std::move(control));
}

void RunNoReply(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    if (ReadControlBase(words, ControlKind::NoReply, control, result))
        state.AddControl(std::move(control));
}

void RunDrop(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    if (ReadControlBase(words, ControlKind::Drop, control, result))
        state.AddControl(std::move(control));
}

void RunHangup(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    if (ReadControlBase(words, ControlKind::Hangup, control, result))
        state.AddControl(std::move(control));
}

void RunRecord(HostState& state, const CommandWords& words, CommandResult& result) {
    // on and off toggle recording and clear empties the record. The requests command lists what
    // was recorded.
    std::string_view what = AsText(words.positional[0]);
    if (what == "on")
        state.SetRecording(true);
    else if (what == "off")
        state.SetRecording(false);
    else if (what == "clear")
        state.ClearRecord();
    else
        Fail(result, "record takes on, off or clear");
}

void RunRequests(HostState& state, const CommandWords&, CommandResult& result) {
    for (const RecordedRequest& request : state.Recorded()) {
        char head[48];
        // Each line has the session, the function as four upper-case hex digits and the flag. For
        // example, session 3, function 0x21, flag 0 gives "3 0021 0".
        std::snprintf(head, sizeof head, "%u %04X %u", request.session, request.function,
                      request.flag);
        result.output += head;
        // No data leaves the field out rather than ending the line in a blank.
        if (!request.data.empty()) result.output += " " + HexText(request.data);
        result.output += "\n";
    }
}

void RunLevel(HostState& state, const CommandWords& words, CommandResult& result) {
    uint32_t level = 0;
    // The bound of UINT16_MAX makes the narrowing cast below lossless.
    if (ReadNumberWord(words.positional[0], "level", 0, UINT16_MAX, level, result))
        state.SetLevel(static_cast<uint16_t>(level));
}

void RunSessions(HostState& state, const CommandWords&, CommandResult& result) {
    result.output = std::to_string(state.OpenSessions()) + "\n";
}

// A class-0 fetch reply whose rows are broken in a named way, for the driver's robustness
// tests; the handler does not run, so the plan's cursor stays where it was.
void RunBadRows(HostState& state, const CommandWords& words, CommandResult& result) {
    Control control;
    // The fetch reply is queued as a Reply control, so FUNC, times=, session= and skip= choose
    // which request receives it, just as for reply.
    if (!ReadControlBase(words, ControlKind::Reply, control, result)) return;
    uint32_t rows = 2;
    if (const Bytes* count = words.Option("rows"))
        if (!ReadNumberWord(*count, "rows", 1, kMaxFetchBatch, rows, result)) return;
    // positional[1] names the kind of breakage, and MalformedRowReply returns nothing for a name
    // it does not know.
    auto data = MalformedRowReply(AsText(words.positional[1]), rows);
    if (!data) {
        Fail(result, "badrows takes no01, overlong, noend, textnoend, negcount or surplus");
        return;
    }
    control.qualifier = StatusArea(ReplyClass::kSuccess, 0);
    control.data = std::move(*data);
    state.AddControl(std::move(control));
}

// fetchbatch and fetchbytes change settings held outside HostState, which is why the state
// argument goes unused.
void RunFetchBatch(HostState&, const CommandWords& words, CommandResult& result) {
    uint32_t rows = 0;
    if (ReadNumberWord(words.positional[0], "rows", 1, kMaxFetchBatch, rows, result))
        SetFetchBatch(rows);
}

void RunFetchBytes(HostState&, const CommandWords& words, CommandResult& result) {
    uint32_t bytes = 0;
    if (ReadNumberWord(words.positional[0], "bytes", 1, kMaxFetchBytes, bytes, result))
        SetFetchBytes(bytes);
}

// `readahead on|off`, for every session from their next fetch on.
void RunReadAhead(HostState&, const CommandWords& words, CommandResult& result) {
    std::string_view word = AsText(words.positional[0]);
    if (word != "on" && word != "off") {
        Fail(result, "readahead takes on or off");
        return;
    }
    SetReadAhead(word == "on");
}

// `sharedtable NAME` marks a table shared for every session; `sharedtable -` forgets them all.
void RunSharedTable(HostState&, const CommandWords& words, CommandResult&) {
    std::string_view table = AsText(words.positional[0]);
    if (table == "-")
        ClearSharedTables();
    else
        SetSharedTable(table);
}

// `xacode CODE [times=N]`: the next XA verbs answer CODE (-9 to 9 or 100 to 107) and do nothing.
void RunXaCode(HostState&, const CommandWords& words, CommandResult& result) {
    std::string_view text = AsText(words.positional[0]);
    // The sign is handled here because ReadNumberWord reads only unsigned words. "-5" reads
    // magnitude 5 and becomes -5.
    bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude = 0;
    // The magnitude is capped at 107 first. IsHostCode then rejects values in the gap, such as 50
    // or -10.
    if (!ReadNumberWord(AsBytes(text.substr(negative ? 1 : 0)), "code", 0, 107, magnitude, result))
        return;
    int32_t code = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    if (!XaCode::IsHostCode(code)) {
        Fail(result, "code must be from -9 to 9 or from 100 to 107");
        return;
    }
    // Unlike the request controls, times here defaults to 1 and is capped at 1000000.
    uint32_t times = 1;
    if (const Bytes* word = words.Option("times"))
        if (!ReadNumberWord(*word, "times", 1, 1000000, times, result)) return;
    ForceXaCode(code, times);
}

void RunClear(HostState& state, const CommandWords&, CommandResult&) {
    // Only queued controls and forced XA codes are dropped. Recording, level, fetch settings and
    // shared tables are kept.
    state.ClearControls();
    ClearForcedXaCodes();
}

void RunPing(HostState&, const CommandWords&, CommandResult&) {}

constexpr std::string_view kControlOptions = "times session skip";

// The positional counts include FUNC for request controls, so delay takes FUNC MS, split takes
// FUNC CHUNK PAUSE_MS and badrows takes FUNC KIND.
constexpr Command kCommands[] = {
    {"reply", 1, "class pos qual data times session skip", RunReply},
    {"delay", 2, kControlOptions, RunDelay},
    {"late", 2, kControlOptions, RunLate},
    {"split", 3, kControlOptions, RunSplit},
    {"noreply", 1, kControlOptions, RunNoReply},
    {"drop", 1, kControlOptions, RunDrop},
    {"hangup", 1, kControlOptions, RunHangup},
    {"record", 1, "", RunRecord},
    {"requests", 0, "", RunRequests},
    {"level", 1, "", RunLevel},
    {"sessions", 0, "", RunSessions},
    {"clear", 0, "", RunClear},
    {"badrows", 2, "rows times session skip", RunBadRows},
    {"fetchbatch", 1, "", RunFetchBatch},
    {"fetchbytes", 1, "", RunFetchBytes},
    {"readahead", 1, "", RunReadAhead},
    {"sharedtable", 1, "", RunSharedTable},
    {"ping", 0, "", RunPing},
    {"xacode", 1, "times", RunXaCode},
};

bool TakesOption(const Command& command, std::string_view key) {
    // Reads the command's space-separated option names and checks whether key is one of them.
    ByteReader names(command.options);
    for (Bytes name = names.Word(' '); !name.empty(); name = names.Word(' '))
        if (AsText(name) == key) return true;
    return false;
}

// Splits the words after the command name into positional words and key=value options,
// checking both against what the command takes.
bool SplitWords(const Command& command, ByteReader& reader, CommandWords& words,
                CommandResult& result) {
    for (Bytes word = reader.Word(' '); !word.empty(); word = reader.Word(' ')) {
        ByteReader inner(word);
        auto key = inner.Field('=');
        if (!key) {
            // Positional words must all come before any option, so "reply 21 class=1 extra" fails.
            if (!words.options.empty())
                return Fail(result, "'" + ToString(word) + "' comes after the options");
            words.positional.push_back(word);
            continue;
        }
        std::string_view name = AsText(*key);
        // Option names are checked per command, so "delay 21 100 class=1" fails before RunDelay
        // runs.
        if (!TakesOption(command, name))
            return Fail(result,
                        std::string(command.name) + " takes no option '" + std::string(name) + "'");
        if (words.Option(name)) return Fail(result, "'" + std::string(name) + "' given twice");
        // The value is whatever follows the first '=' in the word.
        words.options.emplace_back(name, inner.Rest());
    }
    // The count must match exactly. For example, "delay 8021" fails with "delay takes 2
    // argument(s)".
    if (words.positional.size() != command.positional)
        return Fail(result, std::string(command.name) + " takes " +
                                std::to_string(command.positional) + " argument(s)");
    return true;
}

}  // namespace

std::string ExecuteControlLine(HostState& state, Bytes line) {
    // A trailing carriage return is dropped so that lines ending in CRLF parse like lines ending
    // in LF.
    if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
    ByteReader reader(line);
    std::string_view name = AsText(reader.Word(' '));
    CommandResult result;
    const Command* command = nullptr;
    // The search does not stop at a match, but command names are unique, so at most one entry
    // matches.
    for (const Command& candidate : kCommands)
        if (candidate.name == name) command = &candidate;
    if (!command) {
        result.error =
            name.empty() ? "empty command" : "unknown command '" + std::string(name) + "'";
    } else {
        CommandWords words;
        // The handler runs only once the words have passed the checks.
        if (SplitWords(*command, reader, words, result)) command->run(state, words, result);
    }
    // An error replaces any output. On success the output lines come before the final "ok".
    if (!result.error.empty()) return "error " + result.error + "\n";
    return result.output + "ok\n";
}

}  // namespace velmhost
