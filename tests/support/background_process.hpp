// A program a test runs beside itself (a server, the client): started with the test's
// environment plus a few variables, its standard output and error each in a file, waited
// for with a bound and stopped by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts `argv` (argv[0] a full path) with `extra_env` added, standard input from
// /dev/null, standard output and error in the two files (one file when both name it), in
// `working_directory` when given. The child ends with the test process even when that
// dies without running destructors.
inline pid_t startChild(const std::vector<std::string>& argv, const std::string& output_path,
                        const std::string& error_path,
                        const std::vector<std::string>& extra_env = {},
                        const std::string& working_directory = "") {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = error_path == output_path
                            ? out
                            : open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        if (!working_directory.empty() && chdir(working_directory.c_str()) != 0) {
            _exit(126);
        }
        for (const std::string& variable : extra_env) {
            const std::size_t equals = variable.find('=');
            setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> raw;
        for (const std::string& argument : argv) {
            raw.push_back(const_cast<char*>(argument.c_str()));
        }
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL once `grace` has passed; reaped either way. Nothing for pid <= 0.
inline void stopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      const std::string& output_path, const std::string& error_path,
                      const std::string& working_directory = "")
        : output_path_(output_path), error_path_(error_path),
          pid_(startChild(argv, output_path, error_path, extra_env, working_directory)) {}
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return fileText(output_path_); }
    std::string errors() const { return fileText(error_path_); }

    // Waits until standard output holds `text`; false when the process ended first or
    // the time ran out.
    bool waitForOutput(const std::string& text, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) {
                return true;
            }
            if (exited()) {
                return output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status once the process has ended (-1 for a signal); none while it runs.
    std::optional<int> waitExit(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (exited()) {
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // SIGTERM, then SIGKILL after 5 s; nothing when it has already ended.
    void stop() {
        if (pid_ <= 0 || exited()) {
            return;
        }
        kill(pid_, SIGTERM);
        if (!waitExit(5000)) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = -1;
            ended_ = true;
        }
    }

private:
    bool exited() {
        if (ended_) {
            return true;
        }
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return ended_;
    }

    std::string output_path_;
    std::string error_path_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

} // namespace test_support
