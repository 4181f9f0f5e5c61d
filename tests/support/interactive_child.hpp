// A helper program driven line by line: commands go to its standard input, and each
// answer is read from its standard output up to a line "done", every wait bounded.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_output.hpp"

namespace test_support {

class InteractiveChild {
public:
    InteractiveChild(const std::string& path, const std::vector<std::string>& environment) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            std::abort();
        }
        std::vector<std::string> env_copy = environment;
        std::vector<char*> envp;
        for (std::string& entry : env_copy) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string path_copy = path;
        char* argv[] = {path_copy.data(), nullptr};
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[0]);
            close(to_child[1]);
            close(from_child[0]);
            close(from_child[1]);
            execve(path_copy.c_str(), argv, envp.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~InteractiveChild() { finish(); }
    InteractiveChild(const InteractiveChild&) = delete;
    InteractiveChild& operator=(const InteractiveChild&) = delete;

    // Sends one command and returns its answer without the closing "done" line; empty
    // with `timed_out` set when no answer came in time.
    std::vector<std::string> ask(const std::string& command, int timeout_ms = 10000) {
        const std::string line = command + "\n";
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            timed_out = true;
            return {};
        }
        const std::int64_t deadline = monotonicMilliseconds() + timeout_ms;
        const bool in_time = readUntil(output_, pending_, deadline, [](const std::string& text) {
            return text == "done\n" || text.ends_with("\ndone\n");
        });
        if (!in_time) {
            timed_out = true;
            return {};
        }
        std::vector<std::string> lines = splitLines(pending_);
        pending_.clear();
        if (!lines.empty() && lines.back() == "done") {
            lines.pop_back();
        }
        return lines;
    }

    // Closes its input and waits (bounded) for it to end; its exit status, or -1.
    int finish() {
        if (pid_ <= 0) {
            return exit_code_;
        }
        close(input_);
        const std::int64_t deadline = monotonicMilliseconds() + 10000;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                break;
            }
            if (monotonicMilliseconds() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(1000);
        }
        close(output_);
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

    bool timed_out = false;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int exit_code_ = -1;
    std::string pending_;
};

} // namespace test_support
