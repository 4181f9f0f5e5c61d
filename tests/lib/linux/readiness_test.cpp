// The bounded wait that paces an idle frame loop: what wakes it, and what must not keep
// waking it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/linux/performance.hpp"
#include "lib/linux/readiness.hpp"
#include "support/loopback.hpp"

namespace {

using lib::linux::readiness::WaitOutcome;
using lib::linux::readiness::waitReadable;

// A connected stream pair and a loopback listener, closed at the end.
struct Sockets {
    Sockets() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        socketpair(AF_UNIX, SOCK_STREAM, 0, other);
        listener = test_support::listenLoopback(0, 1);
        port = test_support::localPort(listener);
    }
    ~Sockets() {
        for (const int fd : {pair[0], pair[1], other[0], other[1], listener, connector}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void connectToListener() {
        connector = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = test_support::loopbackAddress(port);
        connect(connector, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    int pair[2] = {-1, -1};
    int other[2] = {-1, -1};
    int listener = -1;
    int connector = -1;
    std::uint16_t port = 0;
};

std::int64_t soon() {
    return lib::linux::performance::readCounter() + 30'000'000; // 30 ms
}

TEST(ReadinessWait, WakesOnlyForSomethingToTake) {
    struct Case {
        std::string name;
        std::function<void(Sockets&)> arrange;
        std::function<std::vector<std::int32_t>(const Sockets&)> watched;
        WaitOutcome expected;
    };
    const auto both = [](const Sockets& s) {
        return std::vector<std::int32_t>{s.pair[0], s.other[0], s.listener};
    };
    const std::vector<Case> cases = {
        {"nothing arrives", [](Sockets&) {}, both, WaitOutcome::timed_out},
        {"bytes arrive", [](Sockets& s) { (void)write(s.other[1], "q", 1); }, both,
         WaitOutcome::ready},
        {"a connection waits", [](Sockets& s) { s.connectToListener(); }, both,
         WaitOutcome::ready},
        // An ended peer stays readable for ever: it must not end every wait at once.
        {"the peer has gone", [](Sockets& s) { shutdown(s.pair[1], SHUT_RDWR); }, both,
         WaitOutcome::timed_out},
        {"the peer sent its last bytes and went",
         [](Sockets& s) {
             (void)write(s.pair[1], "bye", 3);
             shutdown(s.pair[1], SHUT_RDWR);
         },
         both, WaitOutcome::timed_out},
        {"one peer gone, bytes on another",
         [](Sockets& s) {
             shutdown(s.pair[1], SHUT_RDWR);
             (void)write(s.other[1], "q", 1);
         },
         both, WaitOutcome::ready},
        {"closed descriptors are skipped", [](Sockets& s) { (void)write(s.other[1], "q", 1); },
         [](const Sockets&) { return std::vector<std::int32_t>{-1, -1}; }, WaitOutcome::timed_out},
        {"no descriptors: only the time", [](Sockets&) {},
         [](const Sockets&) { return std::vector<std::int32_t>{}; }, WaitOutcome::timed_out},
    };
    for (const Case& c : cases) {
        Sockets sockets;
        c.arrange(sockets);
        const std::vector<std::int32_t> watched = c.watched(sockets);
        EXPECT_EQ(waitReadable(watched, soon()), c.expected) << c.name;
    }
}

} // namespace
