// TLS peers for tests and benchmarks: a test PKI made with the openssl CLI, server processes
// (openssl s_server, the Python content server over ssl, the scripted TLS server) started on
// loopback and stopped by their process id, and curl as the reference client.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content_server.hpp"

namespace test_support {

// The PKI of tests/support/make_tls_pki.sh in a fresh directory, removed on destruction.
class TestPki {
public:
    // `source_dir` is the repository root.
    explicit TestPki(const std::string& source_dir) {
        char pattern[] = "/tmp/tls-pki-XXXXXX";
        directory_ = mkdtemp(pattern);
        const std::string command =
            "/bin/sh " + source_dir + "/tests/support/make_tls_pki.sh " + directory_ + " > /dev/null";
        ok_ = std::system(command.c_str()) == 0;
    }
    ~TestPki() { std::filesystem::remove_all(directory_); }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    std::string path(const std::string& file) const { return directory_ + "/" + file; }
    std::vector<std::uint8_t> der(const std::string& name) const {
        const std::string text = readWholeFile(path(name + ".der"));
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    bool ok_ = false;
};

// A loopback port nobody listened on a moment ago.
inline std::uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A child process whose output goes to a log file; ready once the log holds `marker`.
class ServerProcess {
public:
    // How long a server may take to become ready: a Python server importing the
    // cryptography package takes seconds to start on a busy machine.
    static constexpr std::chrono::seconds ready_limit{120};

    // Starts the child and waits until it is ready.
    ServerProcess(std::vector<std::string> argv, const std::string& marker,
                  const std::string& working_directory = "")
        : ServerProcess(StartOnly{}, std::move(argv), marker, working_directory) {
        waitReady();
    }
    // Starts the child and returns at once, so that several slow starters come up side by
    // side; waitReady() waits for this one.
    struct StartOnly {};
    ServerProcess(StartOnly, const std::vector<std::string>& argv, const std::string& marker,
                  const std::string& working_directory = "")
        : marker_(marker), started_(std::chrono::steady_clock::now()) {
        char pattern[] = "/tmp/tls-server-XXXXXX";
        directory_ = mkdtemp(pattern);
        log_path_ = directory_ + "/server.log";
        pid_ = startChild(argv, log_path_, log_path_, {}, working_directory);
    }
    // True once the log holds the marker; false when the child ended first or ready_limit
    // passed since its start. A child started long before is looked at at least once.
    bool waitReady() {
        while (!ready_ && pid_ > 0) {
            if (log().find(marker_) != std::string::npos) {
                ready_ = true;
                break;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it gave up (a port taken, say): no use waiting
                break;
            }
            if (std::chrono::steady_clock::now() >= started_ + ready_limit) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ready_;
    }
    ~ServerProcess() {
        stopChild(pid_);
        std::filesystem::remove_all(directory_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return readWholeFile(log_path_); }
    // The port of a "listening HOST PORT" line.
    std::uint16_t listeningPort() const {
        std::istringstream in(log());
        std::string word, host;
        unsigned port = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            if (fields >> word >> host >> port && word == "listening") {
                return static_cast<std::uint16_t>(port);
            }
        }
        return 0;
    }

private:
    std::string marker_;
    std::chrono::steady_clock::time_point started_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string directory_;
    std::string log_path_;
};

// openssl s_server on `port` speaking only TLS 1.3 with the client's suite and group,
// serving files from `root` (-WWW) unless other arguments replace the defaults.
inline std::vector<std::string> sServerArguments(const TestPki& pki, std::uint16_t port,
                                                 const std::string& leaf, const std::string& chain,
                                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-naccept", "100000",
                                     "-cert", pki.path(leaf + ".pem"), "-key", pki.path(leaf + ".key"),
                                     "-cert_chain", pki.path(chain), "-tls1_3"};
    bool suite_given = false;
    bool group_given = false;
    for (const std::string& argument : extra) {
        suite_given = suite_given || argument == "-ciphersuites";
        group_given = group_given || argument == "-groups";
    }
    if (!suite_given) {
        argv.insert(argv.end(), {"-ciphersuites", "TLS_AES_128_GCM_SHA256"});
    }
    if (!group_given) {
        argv.insert(argv.end(), {"-groups", "X25519"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// openssl s_server as sServerArguments gives it, on a fresh port; a port another test took
// in the meantime is retried on another. Null when it never came up.
inline std::unique_ptr<ServerProcess> startSServer(const TestPki& pki, const std::string& leaf,
                                                   const std::string& chain,
                                                   const std::vector<std::string>& extra,
                                                   const std::string& working_directory,
                                                   std::uint16_t* port_out) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freeLoopbackPort();
        auto server = std::make_unique<ServerProcess>(sServerArguments(pki, port, leaf, chain, extra),
                                                      "ACCEPT", working_directory);
        if (server->ready()) {
            *port_out = port;
            return server;
        }
    }
    return nullptr;
}

// What curl fetches over HTTPS trusting only `ca_file`, or nothing when curl fails.
inline std::optional<std::string> curlFetchTls(const std::string& url, const std::string& ca_file) {
    char pattern[] = "/tmp/curl-body-XXXXXX";
    const int fd = mkstemp(pattern);
    close(fd);
    const std::string command = "curl --http1.1 --silent --fail --max-time 20 --cacert '" + ca_file +
                                "' --output '" + std::string(pattern) + "' '" + url + "'";
    const int status = std::system(command.c_str());
    std::optional<std::string> body;
    if (status == 0) {
        body = readWholeFile(pattern);
    }
    std::remove(pattern);
    return body;
}

} // namespace test_support
