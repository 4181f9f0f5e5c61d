// Runs a test program under its own Xvfb: the first process starts the server on a free
// display with a fresh cookie, runs the program again as its child with DISPLAY,
// XAUTHORITY, XDG_RUNTIME_DIR and the lavapipe driver in the environment (the window code
// reads the environment the process was started with), then stops the server by its id.
// Validation runs with synchronisation checks on; every message the layer writes goes to
// standard error, which the child keeps in a file that tests read (validationOutput).
#pragma once

#include <fcntl.h>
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

namespace test_support {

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

namespace detail {

inline pid_t startXvfb(const std::string& dir, int& display) {
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xFF));
        cookie += hex;
    }
    const std::string auth = dir + "/auth";
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int n = 200 + static_cast<int>((getpid() + attempt * 7919) % 700);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) {
            continue;
        }
        const std::string add = "xauth -q -f " + auth + " add :" + std::to_string(n) +
                                " MIT-MAGIC-COOKIE-1 " + cookie + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0) {
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int log = open((dir + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string name = ":" + std::to_string(n);
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-auth",
                   auth.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int waited = 0; waited < 1000; ++waited) { // 10 s at most
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                break; // lost the race for this display: try another
            }
            if (access(socket.c_str(), F_OK) == 0) {
                display = n;
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

} // namespace detail

// Call first in main. In the starting process it never returns; in the child it sends
// standard error to a file and returns. Benchmarks pass validate false: the layer is then
// hidden from the loader, so nothing runs validated.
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
    char dir_template[] = "/tmp/game_xvfb_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    chmod(dir.c_str(), 0700);
    int display = -1;
    const pid_t server = detail::startXvfb(dir, display);
    if (server < 0) {
        std::fprintf(stderr, "could not start Xvfb\n");
        std::exit(1);
    }
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    setenv("XAUTHORITY", (dir + "/auth").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("VK_ICD_FILENAMES", lavapipe_icd, 1);
    if (validate) {
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
    } else {
        setenv("VK_LAYER_PATH", "/nonexistent", 1);
    }
    setenv(xvfb_child_marker, dir.c_str(), 1);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace test_support
