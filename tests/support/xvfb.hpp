// A private Xvfb for a test: a free display number, an authority file made by xauth with a
// fresh cookie, started with extra server arguments and stopped by its process id. Also
// runs the X command-line tools against it, bounded in time.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/exec_child.hpp"

namespace test_support {

inline bool pathExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

inline std::string randomHex(std::size_t bytes) {
    std::random_device device;
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i) {
        raw.push_back(static_cast<char>(device() & 0xFF));
    }
    return toHex(raw);
}

class Xvfb {
public:
    // `extra` goes to Xvfb after the screen and authority arguments.
    explicit Xvfb(const std::vector<std::string>& extra = {},
                  const std::string& screen = "1920x1080x24") {
        char pattern[] = "/tmp/xvfb-test-XXXXXX";
        directory_ = mkdtemp(pattern);
        auth_path_ = directory_ + "/Xauthority";
        cookie_ = randomHex(16);
        std::mt19937 pick(std::random_device{}());
        for (int attempt = 0; attempt < 50 && pid_ <= 0; ++attempt) {
            const int number = 200 + static_cast<int>(pick() % 700);
            if (pathExists("/tmp/.X11-unix/X" + std::to_string(number)) ||
                pathExists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            display_ = number;
            std::ofstream(auth_path_, std::ios::trunc).close(); // xauth then adds quietly
            run({"/usr/bin/xauth", "-q", "-f", auth_path_, "add", displayName(), ".", cookie_});
            startServer(extra, screen);
        }
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::remove(auth_path_.c_str());
        std::remove((directory_ + "/xvfb.log").c_str());
        rmdir(directory_.c_str());
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ > 0; }
    int display() const { return display_; }
    std::string displayName() const { return ":" + std::to_string(display_); }
    const std::string& authPath() const { return auth_path_; }
    const std::string& directory() const { return directory_; }
    const std::string& cookie() const { return cookie_; }

    // The environment a client of this server runs with.
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + displayName(), "XAUTHORITY=" + auth_path_, "HOME=" + directory_,
                "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + directory_};
    }

    // Runs an X tool against this server; its standard output.
    std::string run(const std::vector<std::string>& arguments, int timeout_ms = 10000) const {
        return execChild(arguments[0], arguments, environment(), timeout_ms).output;
    }

private:
    void startServer(const std::vector<std::string>& extra, const std::string& screen) {
        std::vector<std::string> argv = {"/usr/bin/Xvfb", displayName(), "-screen", "0", screen,
                                         "-auth", auth_path_, "-nolisten", "tcp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string log_path = directory_ + "/xvfb.log";
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            std::FILE* log = std::fopen(log_path.c_str(), "w");
            dup2(fileno(log), STDOUT_FILENO);
            dup2(fileno(log), STDERR_FILENO);
            std::vector<char*> raw;
            for (std::string& argument : argv) {
                raw.push_back(argument.data());
            }
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) {
                return; // it gave up (the number was taken meanwhile): try another
            }
            // The socket appears before the server answers: wait for a client to get through.
            if (pathExists(socket) &&
                execChild("/usr/bin/xprop",
                          {"/usr/bin/xprop", "-root", "-display", displayName(), "_XROOTPMAP_ID"},
                          environment(), 5000)
                        .exit_code == 0) {
                pid_ = child;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }

    std::string directory_;
    std::string auth_path_;
    std::string cookie_;
    int display_ = -1;
    pid_t pid_ = -1;
};

} // namespace test_support
