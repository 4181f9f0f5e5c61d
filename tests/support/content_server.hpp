// Starts tools/peers/content_server.py on a free loopback port for a test or benchmark, and
// stops it by its process id. Every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.hpp"

namespace test_support {

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ContentServer {
public:
    // `source_dir` is the repository root; `arguments` go to the tool after the port.
    ContentServer(const std::string& source_dir, const std::vector<std::string>& arguments) {
        char pattern[] = "/tmp/content-server-XXXXXX";
        directory_ = mkdtemp(pattern);
        log_path_ = directory_ + "/server.log";
        std::vector<std::string> argv = {"/usr/bin/python3", source_dir + "/tools/peers/content_server.py",
                                         "--host", "127.0.0.1", "--port", "0"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = startChild(argv, log_path_, log_path_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream log(readWholeFile(log_path_));
            std::string word, host;
            if (log >> word >> host >> port_ && word == "listening") {
                return;
            }
            port_ = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~ContentServer() {
        stopChild(pid_);
        std::remove(log_path_.c_str());
        rmdir(directory_.c_str());
    }

    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    // 0 when the server did not come up.
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request lines the server has logged so far.
    std::vector<std::string> requestLines() const {
        std::vector<std::string> lines;
        std::istringstream log(readWholeFile(log_path_));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("request ", 0) == 0) {
                lines.push_back(line.substr(8));
            }
        }
        return lines;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string directory_;
    std::string log_path_;
};

// What curl fetches from `url` over HTTP/1.1, or nothing when curl fails.
inline std::optional<std::string> curlFetch(const std::string& url) {
    char pattern[] = "/tmp/curl-body-XXXXXX";
    const int fd = mkstemp(pattern);
    close(fd);
    const std::string command = "curl --http1.1 --silent --fail --max-time 20 --output '" +
                                std::string(pattern) + "' '" + url + "'";
    const int status = std::system(command.c_str());
    std::optional<std::string> body;
    if (status == 0) {
        body = readWholeFile(pattern);
    }
    std::remove(pattern);
    return body;
}

} // namespace test_support
