// Runs a program to its end with its standard output and error captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// When spawnError is nonzero, out and err stay empty and exitCode stays -1.
struct RunResult {
    int spawnError = 0;  // errno of the start; 0 when it ran
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with both output streams captured.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    RunResult result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2], err[2];
    // The pipe ends are closed in the child on exec. Only the dup2 copies on the child's
    // descriptors 1 and 2 survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    result.spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads would never see end of file and the loop
    // would wait out the poll timeout.
    close(out[1]);
    close(err[1]);
    if (result.spawnError == 0) {
        // Both pipes are drained together, so a child that fills one pipe while the other is being
        // read cannot stall.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0) {
            // After 120 seconds with no output, capturing stops, but waitpid below still waits for
            // the exit.
            if (poll(fds, 2, 120000) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                // poll ignores a negative fd, and POLLHUP with no data left reads 0 below.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    // A read of 0 or -1 ends that stream for the loop. The descriptor itself is
                    // closed after the loop.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        // exitCode is set only for a normal exit; a child killed by a signal leaves -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
    }
    close(out[0]);
    close(err[0]);
    return result;
}

}  // namespace testsupport
