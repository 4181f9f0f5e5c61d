// Starts a helper program with exactly the argument list and environment a test
// chooses, and collects its standard output and exit status, bounded in time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child_output.hpp"

namespace test_support {

// Runs `path` with `arguments` as its argv (argument 0 included) and `environment` as
// its whole environment (the parent's when none is given). `parent`, when given, sees the
// output while the program runs (see runInChild), for tests that act on what it says.
inline ChildRun execChild(const std::string& path, const std::vector<std::string>& arguments,
                          const std::optional<std::vector<std::string>>& environment =
                              std::nullopt,
                          int timeout_ms = 30000, const ParentSide& parent = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& entry : *environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
    } else {
        for (char** entry = ::environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    return runInChild(
        [&] {
            execve(path.c_str(), argv.data(), envp.data());
            return 127;
        },
        timeout_ms, parent);
}

inline std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

} // namespace test_support
