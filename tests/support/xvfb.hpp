// A private Xvfb for a test: a free display number, an authority file made by xauth with a
// fresh cookie, started with extra server arguments and stopped by its process id; runs the
// X command-line tools against it, bounded in time. runUnderXvfb runs a whole test program
// under one such server with the lavapipe driver and the validation layer's output kept.
#pragma once

#include <signal.h>
#include <fcntl.h>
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

#include "support/background_process.hpp"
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

inline constexpr const char* xvfb_child_marker = "GAME_TEST_UNDER_XVFB";
inline constexpr const char* lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.json";

inline std::string& stderrFilePath() {
    static std::string path;
    return path;
}

inline std::size_t& stderrReadOffset() {
    static std::size_t offset = 0;
    return offset;
}

// What was written to standard error since the previous call.
inline std::string validationOutput() {
    std::fflush(stderr);
    std::ifstream in(stderrFilePath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string fresh = text.size() > stderrReadOffset() ? text.substr(stderrReadOffset()) : "";
    stderrReadOffset() = text.size();
    return fresh;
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
        stopChild(pid_);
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
        // -noreset: by default the server resets when its last client leaves (the readiness
        // probe below is one), and a client connecting during that reset is refused.
        std::vector<std::string> argv = {"/usr/bin/Xvfb", displayName(), "-screen", "0", screen,
                                         "-auth", auth_path_, "-nolisten", "tcp", "-noreset"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string log_path = directory_ + "/xvfb.log";
        const pid_t child = startChild(argv, log_path, log_path);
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

// Call first in main. In the starting process it never returns: it starts the server, runs
// the program again as its child with DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR and the lavapipe
// driver in the environment (the window code reads the environment the process was started
// with), then stops the server by its id. Validation runs with synchronisation checks on;
// in the child every message the layer writes goes to standard error, kept in a file that
// tests read (validationOutput). Benchmarks pass validate false: the layer is then hidden
// from the loader, so nothing runs validated.
inline void runUnderXvfb(int argc, char** argv, bool validate = true) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) {
            return;
        }
    }
    if (const char* dir = std::getenv(xvfb_child_marker)) {
        stderrFilePath() = std::string(dir) + "/stderr";
        const int file = open(stderrFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        close(file);
        return;
    }
    int status = 1;
    {
        Xvfb server({"-noreset"});
        if (!server.running()) {
            std::fprintf(stderr, "could not start Xvfb\n");
            std::exit(1);
        }
        for (const std::string& variable : server.environment()) {
            const std::size_t equals = variable.find('=');
            if (variable.rfind("DISPLAY=", 0) == 0 || variable.rfind("XAUTHORITY=", 0) == 0 ||
                variable.rfind("XDG_RUNTIME_DIR=", 0) == 0) {
                setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
            }
        }
        setenv("VK_ICD_FILENAMES", lavapipe_icd, 1);
        if (validate) {
            setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
                   1);
        } else {
            setenv("VK_LAYER_PATH", "/nonexistent", 1);
        }
        setenv(xvfb_child_marker, server.directory().c_str(), 1);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        int child_status = 0;
        waitpid(child, &child_status, 0);
        status = WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 1;
        std::remove((server.directory() + "/stderr").c_str());
    } // the server stops here, by its process id
    std::exit(status);
}

} // namespace test_support
