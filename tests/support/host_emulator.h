// Starts velmhost for one test: on free ports, with the test's arguments, and tied to the test
// process through its stdin (--exit-on-stdin-eof), so a test that crashes leaves no host
// behind. Offers the session port, the control port's commands and the record of requests;
// the destructor stops and reaps the process.
//
// The test target defines VELM_BIN_DIR (the folder velmhost is built into) and depends on the
// velmhost target.
#pragma once

#include "tests/support/hex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// One request as velmhost recorded it; `data` holds the request's data bytes as they were.
struct RecordedRequest {
    int session = 0;
    uint16_t function = 0;
    uint8_t flag = 0;
    std::string data;
};

class HostEmulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The response to one control command: its output lines, and the text after "error" when it
// failed.
struct ControlResponse {
    std::vector<std::string> lines;
    bool ok = false;
    std::string error;
};

// Reads what velmhost printed, within the text's length.
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}
    bool AtEnd() const { return text_.empty(); }
    bool Expect(std::string_view prefix) {
        if (text_.substr(0, prefix.size()) != prefix) return false;
        text_.remove_prefix(prefix.size());
        return true;
    }
    // Digits of `base` up to the next character that is not one; nullopt when there are none.
    std::optional<uint64_t> Number(int base) {
        uint64_t value = 0;
        size_t used = 0;
        for (; used < text_.size() && used < 16; ++used) {
            int digit = Digit(text_[used]);
            if (digit < 0 || digit >= base) break;
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
        if (used == 0) return std::nullopt;
        text_.remove_prefix(used);
        return value;
    }
    bool Number(int base, uint64_t* out) {
        const std::optional<uint64_t> value = Number(base);
        if (value) *out = *value;
        return value.has_value();
    }
    std::string_view Rest() {
        std::string_view rest = text_;
        text_ = {};
        return rest;
    }

private:
    static int Digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    std::string_view text_;
};

class HostEmulator {
public:
    static constexpr std::chrono::milliseconds kStartTimeout{5000};
    static constexpr std::chrono::milliseconds kControlTimeout{5000};

    explicit HostEmulator(std::vector<std::string> args = {}) {
        args.insert(args.begin(), Program());
        for (const char* extra : {"--port", "0", "--control-port", "0", "--exit-on-stdin-eof"})
            args.push_back(extra);
        Spawn(args);
        try {
            ReadFirstLine();
        } catch (...) {
            Terminate();
            throw;
        }
    }
    ~HostEmulator() { Terminate(); }
    HostEmulator(const HostEmulator&) = delete;
    HostEmulator& operator=(const HostEmulator&) = delete;

    static std::string Program() { return std::string(VELM_BIN_DIR) + "/velmhost"; }

    int port() const { return port_; }
    int control_port() const { return controlPort_; }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return firstLine_; }

    // Sends one command; its output lines. A response "error ..." throws HostEmulatorError.
    std::vector<std::string> Control(const std::string& line) {
        ControlResponse response = TryControl(line);
        if (!response.ok)
            throw HostEmulatorError("velmhost control '" + line + "': error " + response.error);
        return response.lines;
    }

    // Sends `command` until its output is the one line `line`, for at most `limit`: for what
    // the host notices on its own time (a closed link ends its session a moment later).
    bool ControlReaches(const std::string& command, const std::string& line,
                        std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::vector<std::string> lines = Control(command);
            if (lines.size() == 1 && lines[0] == line) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends one command and returns its response whether it succeeded or not.
    ControlResponse TryControl(const std::string& line) {
        if (control_ < 0) control_ = ConnectLoopback(controlPort_);
        std::string out = line + "\n";
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(control_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw HostEmulatorError("velmhost control: send failed");
            sent += static_cast<size_t>(n);
        }
        ControlResponse response;
        auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
        for (;;) {
            std::string reply = ReadLine(control_, controlBuffer_, deadline);
            if (reply == "ok") {
                response.ok = true;
                return response;
            }
            if (reply.rfind("error", 0) == 0) {
                response.error = reply.size() > 6 ? reply.substr(6) : "";
                return response;
            }
            response.lines.push_back(reply);
        }
    }

    // The next request `function` is answered with exactly `data` in reply class `replyClass`
    // (0 success, 1 with information, 2 error, 3 no data) instead of by its handler. `pos` is
    // the 1-based place of the host error number in the data; -1 leaves velmhost's default
    // (1 for classes 1 and 2). Other forms (times=, qual=, session=) go through Control.
    void Answer(uint16_t function, std::string_view data, int replyClass = 0, int pos = -1) {
        static const char* digits = "0123456789abcdef";
        std::string line = "reply ";
        for (int shift = 12; shift >= 0; shift -= 4) line += digits[(function >> shift) & 15];
        line += " class=" + std::to_string(replyClass);
        if (pos >= 0) line += " pos=" + std::to_string(pos);
        if (!data.empty()) line += " data=" + Hex(std::string(data));
        Control(line);
    }

    // The record: "<session> <function hex4> <flag> [<data hex>]" per request.
    std::vector<RecordedRequest> Requests() {
        std::vector<RecordedRequest> out;
        for (const std::string& line : Control("requests")) {
            TextReader reader(line);
            RecordedRequest request;
            // Plain numbers filled in step by step: gcc's optimiser warns of the optionals'
            // values being read uninitialised when they are carried to the end.
            uint64_t session = 0, function = 0, flag = 0;
            bool ok = reader.Number(10, &session) && reader.Expect(" ") &&
                      reader.Number(16, &function) && reader.Expect(" ") &&
                      reader.Number(10, &flag);
            std::optional<std::string> data = std::string();
            if (ok && reader.Expect(" ")) data = FromHex(reader.Rest());
            if (!ok || function > 0xFFFF || flag > 0xFF || !data || !reader.AtEnd())
                throw HostEmulatorError("velmhost requests: unexpected line '" + line + "'");
            request.session = static_cast<int>(session);
            request.function = static_cast<uint16_t>(function);
            request.flag = static_cast<uint8_t>(flag);
            request.data = std::move(*data);
            out.push_back(std::move(request));
        }
        return out;
    }

    // Sends a signal and waits for the exit; the exit status, or nullopt when it did not end
    // in time (the destructor then kills it). Once reaped, its process id may be another's: an
    // ended velmhost gets no signal.
    std::optional<int> SignalAndWait(int signal, std::chrono::milliseconds timeout) {
        if (!exitStatus_) ::kill(pid_, signal);
        return WaitExit(timeout);
    }
    // Closes velmhost's stdin and waits for the exit.
    std::optional<int> CloseStdinAndWait(std::chrono::milliseconds timeout) {
        CloseFd(stdin_);
        return WaitExit(timeout);
    }

    // A status word from waitpid: the exit code, or 128 + the signal that ended it.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (exitStatus_) return exitStatus_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitStatus_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Pairs of hex digits; nullopt for anything else.
    static std::optional<std::string> FromHex(std::string_view text) {
        if (text.size() % 2) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < text.size(); i += 2) {
            TextReader pair(text.substr(i, 2));
            auto value = pair.Number(16);
            if (!value) return std::nullopt;
            out.push_back(static_cast<char>(*value));
        }
        return out;
    }

    // A TCP connection to 127.0.0.1:port, blocking; throws when refused.
    static int ConnectLoopback(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) ::close(fd);
            throw HostEmulatorError("cannot connect to 127.0.0.1:" + std::to_string(port));
        }
        return fd;
    }

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void Spawn(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw HostEmulatorError("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw HostEmulatorError("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            CloseFd(stdin_);
            CloseFd(stdout_);
            throw HostEmulatorError("cannot start " + args[0] + ": " + std::strerror(rc));
        }
    }

    void ReadFirstLine() {
        std::string buffer;
        firstLine_ = ReadLine(stdout_, buffer, std::chrono::steady_clock::now() + kStartTimeout);
        TextReader reader(firstLine_);
        // Plain numbers, as in Requests(): gcc's optimiser warns of optionals read uninitialised.
        uint64_t port = 0, control = 0;
        bool ok = reader.Expect("velmhost port=") && reader.Number(10, &port) &&
                  reader.Expect(" control=") && reader.Number(10, &control);
        if (!ok || !reader.AtEnd() || port == 0 || control == 0 || port > 65535 || control > 65535)
            throw HostEmulatorError("velmhost: unexpected first line '" + firstLine_ + "'");
        port_ = static_cast<int>(port);
        controlPort_ = static_cast<int>(control);
    }

    // One line (without its LF) from fd, buffering what follows it; throws at the deadline or
    // when the other end closes first.
    static std::string ReadLine(int fd, std::string& buffer,
                                std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw HostEmulatorError("velmhost: no answer in time");
            pollfd wait{fd, POLLIN, 0};
            int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw HostEmulatorError("velmhost: closed before a whole line");
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void Terminate() {
        CloseFd(control_);
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGTERM);
            if (!WaitExit(std::chrono::milliseconds(5000))) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
        CloseFd(stdin_);
        CloseFd(stdout_);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int control_ = -1;
    std::string controlBuffer_;
    std::string firstLine_;
    int port_ = 0;
    int controlPort_ = 0;
    std::optional<int> exitStatus_;
};

}  // namespace testsupport
