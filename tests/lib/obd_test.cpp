// The debug port engine over real loopback connections: word cutting, dispatch, the
// built-in subscription commands and pushes, reply logging, clients that leave or stop
// reading; and the depth-to-grey conversion.
#include "lib/obd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/obd_client.hpp"

namespace {

using lib::obd::ObdCommand;
using lib::obd::ObdPort;
using lib::obd::ObdSubscription;
using lib::obd::Word;

// User data handed to create and passed back to every handler and poll: pollCamera reads camera,
// so a test changes it to make the next update push, and the big command sends big as one raw
// reply.
struct TestState {
    std::string camera = "camera a";
    std::vector<std::uint8_t> big;
};

// Copies one cut word into a std::string, for joining and comparing.
std::string text(Word word) { return std::string(word.begin(), word.end()); }

// Views the characters of value as bytes without copying, so the span is good only while value
// lives and is unchanged.
std::span<const std::uint8_t> bytes(const std::string& value) {
    return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

// Replies with every word, the command word included, joined by '|': "echo  camera\r\n" is cut
// into echo and camera and gives "echo|camera". The joined text goes out as one line.
void echo(void*, std::span<const Word> words, ObdPort* port) {
    std::string joined;
    for (const Word& word : words) {
        joined += (joined.empty() ? "" : "|") + text(word);
    }
    lib::obd::sendLine(port, bytes(joined));
}
// Two lines for one command: the cases expect both on the wire but only the first after the arrow
// in the command's log line.
void twoLines(void*, std::span<const Word>, ObdPort* port) {
    lib::obd::sendLine(port, "first");
    lib::obd::sendLine(port, "second");
}
// Raw bytes before a line: the log line shows "(raw 3 bytes)" in place of a text, while the reply
// carries the three bytes followed by "after\n".
void rawFirst(void*, std::span<const Word>, ObdPort* port) {
    const std::uint8_t raw[] = {1, 2, 3};
    lib::obd::sendRaw(port, raw);
    lib::obd::sendLine(port, "after");
}
// Sends nothing, so the reply is empty and the log line ends right after the arrow.
void silent(void*, std::span<const Word>, ObdPort*) {}
// Sends the whole of state.big as one raw reply; the tests fill it with tens of mebibytes, far
// more than the socket buffers take, so the send must wait on the peer.
void big(void* user_data, std::span<const Word>, ObdPort* port) {
    lib::obd::sendRaw(port, static_cast<TestState*>(user_data)->big);
    lib::obd::sendLine(port, "after big");
}

// Writes the current camera text into response and returns its length; those bytes are the text
// after "push " in the push line.
std::size_t pollCamera(void* user_data, std::span<std::uint8_t> response) {
    const std::string& camera = static_cast<TestState*>(user_data)->camera;
    std::copy(camera.begin(), camera.end(), response.begin());
    return camera.size();
}
// A text that never changes, so "other" is pushed once when subscribed and not again.
std::size_t pollOther(void*, std::span<std::uint8_t> response) {
    response[0] = 'o';
    return 1;
}

// Commands found by their first word; the cases show the match is exact, so "Echo" is an unknown
// command.
const ObdCommand commands[] = {
    {"echo", echo}, {"two", twoLines}, {"raw", rawFirst}, {"silent", silent}, {"big", big},
};
// The third field is the subscription's bit: with camera dropped and other kept, subscription_bits
// reads 2.
const ObdSubscription subscriptions[] = {{"camera", pollCamera, 1}, {"other", pollOther, 2}};

using test_support::waitReadable;
using Client = test_support::ObdClient;

class ObdEngine : public ::testing::Test {
protected:
    // Port 0 lets the system pick the listening port, read back from the socket so that clients
    // can connect; the log lines written during creation are dropped so each test sees only its
    // own.
    void SetUp() override {
        auto created = lib::obd::create(0, &state, commands, subscriptions);
        ASSERT_TRUE(created);
        port = *created;
        port_number = test_support::localPort(listenFd());
        test_support::takeLogLines();
    }
    // Runs after every test, one that failed an assertion included, so the sockets are closed
    // before the next port is made.
    void TearDown() override { lib::obd::destroy(&port); }

    int listenFd() const { return static_cast<int>(port.listen_fd); }

    // A failing assertion here ends only this helper, not the test that called it.
    void accept(Client& client) { ASSERT_TRUE(test_support::acceptClient(port, client)); }
    // Sends command and returns the bytes the client has received once the port has served it.
    std::string serve(Client& client, const std::string& command) {
        return test_support::serveCommand(port, client, command);
    }

    // Declared before port and outlives it, since the port holds its address as user data.
    TestState state;
    ObdPort port{};
    std::uint16_t port_number = 0;
};

TEST_F(ObdEngine, CommandBytesToReplies) {
    // "echo" and w2 to w16 make sixteen words, which the port still takes; one more word gives
    // "error too many words".
    std::string sixteen = "echo";
    for (int i = 2; i <= 16; ++i) {
        sixteen += " w" + std::to_string(i);
    }
    struct Case {
        std::string sent;
        std::string reply;
        std::string log; // the command's log line
    };
    // Each case holds the bytes sent in one packet, the exact reply and the single log line it
    // must leave. Blanks, CR and LF only separate words, and the failed subscribe and unsubscribe
    // calls must leave the subscription bits clear.
    const Case cases[] = {
        {"\n", "ok\n", "obd cmd: (empty) -> ok"},
        {"    ", "ok\n", "obd cmd: (empty) -> ok"},
        {"\r\n", "ok\n", "obd cmd: (empty) -> ok"},
        {"echo  camera\r\n", "echo|camera\n", "obd cmd: echo  camera -> echo|camera"},
        {"  echo camera  ", "echo|camera\n", "obd cmd:   echo camera   -> echo|camera"},
        // Control bytes reach the handler and the reply as sent; the log line escapes
        // them, so that it stays one line.
        {"echo a\tb", "echo|a\tb\n", "obd cmd: echo a\\x09b -> echo|a\\x09b"},
        // Two commands in one packet are one: the newline stays inside a word.
        {"echo a\necho b\n", "echo|a\necho|b\n",
         "obd cmd: echo a\\x0aecho b -> echo|a\\x0aecho|b"},
        // A command that carries a forged log line of its own.
        {"x\n[9] client shutdown\n[9] y", "error unknown command\n",
         "obd cmd: x\\x0a[9] client shutdown\\x0a[9] y -> error unknown command"},
        {"echo a\r\r\n\n", "echo|a\n", "obd cmd: echo a -> echo|a"},
        {"Echo", "error unknown command\n", "obd cmd: Echo -> error unknown command"},
        {"nothing here", "error unknown command\n", "obd cmd: nothing here -> error unknown command"},
        {"SUBSCRIBE camera", "error unknown command\n",
         "obd cmd: SUBSCRIBE camera -> error unknown command"},
        {"subscribe", "error unknown command\n", "obd cmd: subscribe -> error unknown command"},
        {"unsubscribe ", "error unknown command\n",
         "obd cmd: unsubscribe  -> error unknown command"},
        {"subscribe nothing", "error unknown subscription\n",
         "obd cmd: subscribe nothing -> error unknown subscription"},
        {"subscribe Camera", "error unknown subscription\n",
         "obd cmd: subscribe Camera -> error unknown subscription"},
        {"unsubscribe camera", "ok\n", "obd cmd: unsubscribe camera -> ok"},
        {sixteen, "echo|w2|w3|w4|w5|w6|w7|w8|w9|w10|w11|w12|w13|w14|w15|w16\n",
         "obd cmd: " + sixteen + " -> echo|w2|w3|w4|w5|w6|w7|w8|w9|w10|w11|w12|w13|w14|w15|w16"},
        {sixteen + " w17", "error too many words\n",
         "obd cmd: " + sixteen + " w17 -> error too many words"},
        {"two", "first\nsecond\n", "obd cmd: two -> first"},
        {"raw", std::string("\x01\x02\x03", 3) + "after\n", "obd cmd: raw -> (raw 3 bytes)"},
        {"silent", "", "obd cmd: silent -> "},
    };
    Client client(port_number);
    accept(client);
    // Drops whatever the accept logged, so the first case's check sees only its own line.
    test_support::takeLogLines();
    // All cases run in order on one connection, so a case that left bytes unread or state behind
    // shows up in the next.
    for (const Case& c : cases) {
        EXPECT_EQ(serve(client, c.sent), c.reply) << c.sent;
        const std::vector<std::string> lines = test_support::takeLogLines();
        // Exactly one line per command, whatever the reply holds: two-line and raw replies also
        // log once.
        ASSERT_EQ(lines.size(), 1u) << c.sent;
        EXPECT_EQ(lines[0], c.log) << c.sent;
    }
    // No case subscribed successfully, and unsubscribing what was never subscribed sets no bit.
    EXPECT_EQ(port.subscription_bits, 0u);
}

// One read takes at most 2048 bytes, and each read is one command: the rest of a longer
// line is the next frame's command.
TEST_F(ObdEngine, ALineLongerThanOneReadIsTwoCommands) {
    Client client(port_number);
    accept(client);
    // "echo " and 2043 letters make exactly 2048 bytes, the size of one read, so " tail" is left
    // for the next frame.
    const std::string first = "echo " + std::string(2043, 'a');
    EXPECT_EQ(serve(client, first + " tail"), "echo|" + std::string(2043, 'a') + "\n");
    // Sends nothing and only collects what the port does with the leftover " tail": the word tail
    // is an unknown command.
    EXPECT_EQ(serve(client, ""), "error unknown command\n");
    const std::vector<std::string> lines = test_support::takeLogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The log keeps the leading blank of the leftover bytes, as they were received.
    EXPECT_EQ(lines[1], "obd cmd:  tail -> error unknown command");
}

TEST_F(ObdEngine, SubscriptionsPushOnlyChangedTexts) {
    Client client(port_number);
    accept(client);
    // Words after the subscription name are ignored; ok is followed at once by a push of the
    // current text.
    EXPECT_EQ(serve(client, "subscribe camera extra words"), "ok\npush camera a\n");
    // An update with the camera text unchanged sends nothing.
    lib::obd::update(&port);
    EXPECT_EQ(client.takeAvailable(), "");
    state.camera = "camera b";
    lib::obd::update(&port);
    EXPECT_EQ(client.takeAvailable(), "push camera b\n");
    // Subscribing again forgets the last push, so the unchanged text goes out once more.
    EXPECT_EQ(serve(client, "subscribe camera"), "ok\npush camera b\n");
    // The push line is "push " followed by what the poll wrote, with no subscription name.
    EXPECT_EQ(serve(client, "subscribe other"), "ok\npush o\n");
    state.camera = "camera c";
    // A reply and a push can arrive together: the reply first, then the push for the text changed
    // since the last update.
    EXPECT_EQ(serve(client, "echo x"), "echo|x\npush camera c\n");
    EXPECT_EQ(serve(client, "unsubscribe camera"), "ok\n");
    state.camera = "camera d";
    // Camera is unsubscribed, so its change is not pushed.
    lib::obd::update(&port);
    EXPECT_EQ(client.takeAvailable(), "");
    EXPECT_EQ(port.subscription_bits, 2u);
    const std::vector<std::string> lines = test_support::takeLogLines();
    // Each push is logged once, as "obd push: " and its text.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "obd push: camera c"), 1);
}

TEST_F(ObdEngine, AReconnectedClientKeepsSubscriptionsButMissesChangesWhileAway) {
    {
        Client first(port_number);
        accept(first);
        EXPECT_EQ(serve(first, "subscribe camera"), "ok\npush camera a\n");
        // The peer's close makes the client socket readable; the next update reads end of file and
        // drops the client.
        first.close();
        ASSERT_TRUE(waitReadable(static_cast<int>(port.client_fd)));
        lib::obd::update(&port);
        ASSERT_EQ(port.client_fd, lib::obd::invalid_socket);
    }
    // Pushed to nobody, but remembered: not sent again to the next client.
    state.camera = "camera unseen";
    test_support::takeLogLines();
    // With no client the poll still runs and logs the push, and the text it remembers is the one
    // later texts are compared with.
    lib::obd::update(&port);
    EXPECT_EQ(test_support::takeLogLines(), std::vector<std::string>{"obd push: camera unseen"});
    Client again(port_number);
    accept(again);
    // A new connection gets no push on accept: the subscription survives, but the text it missed
    // is not sent again.
    EXPECT_EQ(again.takeAvailable(), "");
    state.camera = "camera seen";
    lib::obd::update(&port);
    EXPECT_EQ(again.takeAvailable(), "push camera seen\n");
}

// One client at a time: a second connection waits in the listen queue and its command is not read
// until the first has left.
TEST_F(ObdEngine, ASecondClientWaitsUntilTheFirstLeaves) {
    Client first(port_number);
    accept(first);
    Client second(port_number);
    // Holds before any accept, since the system completes the connection into the listen queue.
    ASSERT_TRUE(second.connected());
    second.send("echo second");
    EXPECT_EQ(serve(first, "echo first"), "echo|first\n");
    EXPECT_EQ(second.takeAvailable(), "");
    first.close();
    ASSERT_TRUE(waitReadable(static_cast<int>(port.client_fd)));
    lib::obd::update(&port);
    ASSERT_EQ(port.client_fd, lib::obd::invalid_socket);
    // Accepted and read in the same frame.
    lib::obd::update(&port);
    EXPECT_EQ(second.takeAvailable(), "echo|second\n");
}

// SIGPIPE keeps its default action: a send that raised it would end the test program.
TEST_F(ObdEngine, APeerThatLeavesMidReplyIsDroppedAndTheNextIsServed) {
    std::signal(SIGPIPE, SIG_DFL);
    // 32 MiB, far more than the socket buffers hold, so the port is still sending when the peer
    // resets.
    state.big = test_support::patternBytes(32u << 20);
    {
        Client leaving(port_number);
        accept(leaving);
        leaving.send("big");
        ASSERT_TRUE(waitReadable(static_cast<int>(port.client_fd)));
        // The peer takes a little of the reply, then resets the connection.
        std::thread reader([&] {
            std::vector<std::uint8_t> taken;
            // Takes one MiB of the reply before resetting the connection.
            test_support::receiveAll(leaving.fd(), 1u << 20, taken).join();
            test_support::closeWithReset(leaving.fd());
        });
        // Blocks in the big reply until the reset makes the send fail; the client is then dropped
        // and update returns.
        lib::obd::update(&port);
        reader.join();
    }
    EXPECT_EQ(port.client_fd, lib::obd::invalid_socket);
    Client next(port_number);
    accept(next);
    // The listening socket survived the drop, so a new client is served.
    EXPECT_EQ(serve(next, "echo still here"), "echo|still|here\n");
}

TEST_F(ObdEngine, AStalledReaderIsDroppedAndTheLoopGoesOn) {
    // 64 MiB that the client never reads, so the send stalls once the socket buffers are full.
    state.big = test_support::patternBytes(64u << 20);
    Client stalled(port_number);
    accept(stalled);
    stalled.send("big");
    ASSERT_TRUE(waitReadable(static_cast<int>(port.client_fd)));
    // Returns once the client has taken nothing for the write stall limit.
    lib::obd::update(&port);
    EXPECT_EQ(port.client_fd, lib::obd::invalid_socket);
    stalled.close();
    Client next(port_number);
    accept(next);
    EXPECT_EQ(serve(next, "two"), "first\nsecond\n");
}

// A reader that keeps taking a little of a long reply never lets the write stall, yet
// must not hold the frame loop for as long as it likes: the reply is cut and the client
// dropped while the reader is still taking bytes.
TEST_F(ObdEngine, ATrickleReaderIsDroppedBeforeItHasTakenTheWholeReply) {
    state.big = test_support::patternBytes(64u << 20);
    Client trickle(port_number);
    accept(trickle);
    trickle.send("big");
    ASSERT_TRUE(waitReadable(static_cast<int>(port.client_fd)));
    // A five-second receive timeout ends recv if the port stops sending without closing, so the
    // reader thread cannot hang the test.
    const timeval receive_limit{5, 0};
    setsockopt(trickle.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
    // Set once update has returned; the reader stops on it.
    std::atomic<bool> frame_done = false;
    // True only if the reader stopped on its own, by error or at 32 MiB, before update returned.
    std::atomic<bool> reader_done_first = false;
    std::size_t taken = 0;
    // 64 KiB every 50 ms: half the reply would take about 25 s.
    std::thread reader([&] {
        std::vector<std::uint8_t> chunk(64u << 10);
        // Stops at 32 MiB, half the reply; at 64 KiB per 50 ms the update must have given up long
        // before that.
        while (!frame_done && taken < (32u << 20)) {
            const ssize_t got = recv(trickle.fd(), chunk.data(), chunk.size(), 0);
            if (got <= 0) {
                break;
            }
            taken += static_cast<std::size_t>(got);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        reader_done_first = !frame_done;
    });
    lib::obd::update(&port);
    frame_done = true;
    reader.join();
    EXPECT_FALSE(reader_done_first) << "the frame waited for the reader; taken " << taken;
    EXPECT_EQ(port.client_fd, lib::obd::invalid_socket);
    trickle.close();
    Client next(port_number);
    accept(next);
    EXPECT_EQ(serve(next, "echo next"), "echo|next\n");
}

TEST(ObdCreate, APortInUseIsBindFailedAndDestroyClosesEverything) {
    // Holds a loopback port so that create on the same port must fail with BindFailed.
    const int taken = test_support::listenLoopback();
    ASSERT_GE(taken, 0);
    const auto refused =
        lib::obd::create(test_support::localPort(taken), nullptr, commands, subscriptions);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lib::Error::BindFailed);
    close(taken);

    // Counts open descriptors before creating, so a socket left open by destroy would show at the
    // end.
    const int before = test_support::openDescriptorCount();
    auto created = lib::obd::create(0, nullptr, commands, subscriptions);
    ASSERT_TRUE(created);
    ObdPort port = *created;
    EXPECT_TRUE(test_support::isNonBlocking(static_cast<int>(port.listen_fd)));
    Client client(test_support::localPort(static_cast<int>(port.listen_fd)));
    // The connection makes the listening socket readable; the update then accepts it.
    ASSERT_TRUE(waitReadable(static_cast<int>(port.listen_fd)));
    lib::obd::update(&port);
    ASSERT_NE(port.client_fd, lib::obd::invalid_socket);
    // The accepted socket is nonblocking and has Nagle's delay turned off.
    EXPECT_TRUE(test_support::isNonBlocking(static_cast<int>(port.client_fd)));
    EXPECT_TRUE(test_support::hasNoDelay(static_cast<int>(port.client_fd)));
    lib::obd::destroy(&port);
    EXPECT_EQ(port.listen_fd, lib::obd::invalid_socket);
    EXPECT_EQ(port.client_fd, lib::obd::invalid_socket);
    client.close();
    // Back to the count before create once destroy has run and the client is closed.
    EXPECT_EQ(test_support::openDescriptorCount(), before);
}

// The nearest, smallest depth greys to 255 and the farthest to 0, with values in between spread
// over that range.
TEST(DepthToGrayscale, NearestWhiteFarthestBlack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> depth;
        std::vector<std::uint8_t> grey;
    };
    // For 0.25, 0.5 and 1.0 the range is 0.75 and 0.5 lies two thirds of it from the far end,
    // giving 170. With no range, flat or one value, every pixel greys to 0, and so with an
    // infinite bound; a NaN between finite values greys to 0 and leaves the bounds alone.
    const Case cases[] = {
        {"three depths", {0.25f, 0.5f, 1.0f}, {255, 170, 0}},
        {"scale rounded short of 255", {0.0f, 0.3f}, {254, 0}},
        {"flat", {0.7f, 0.7f, 0.7f, 0.7f}, {0, 0, 0, 0}},
        {"one value", {0.5f}, {0}},
        {"a NaN is neither bound and greys to 0", {0.0f, nan, 1.0f}, {255, 0, 0}},
        {"a NaN first leaves a flat image", {nan, 0.0f, 1.0f}, {0, 0, 0}},
        {"an infinite bound", {0.0f, inf, 1.0f}, {0, 0, 0}},
        {"cleared depth far", {1.0f, 0.9f, 1.0f}, {0, 255, 0}},
    };
    for (const Case& c : cases) {
        // Two guard bytes of 0xEE past the pixels show that exactly one byte is written per depth
        // value.
        std::vector<std::uint8_t> grey(c.depth.size() + 2, 0xEE);
        lib::obd::depthToGrayscale(c.depth, grey);
        std::vector<std::uint8_t> expected = c.grey;
        expected.push_back(0xEE);
        expected.push_back(0xEE);
        EXPECT_EQ(grey, expected) << c.name;
    }
}

// An output smaller than the input, or an empty input, leaves every output byte as it was.
TEST(DepthToGrayscale, NothingWrittenWithoutRoomOrValues) {
    std::vector<std::uint8_t> grey(2, 0xEE);
    const std::vector<float> three = {0.0f, 0.5f, 1.0f};
    lib::obd::depthToGrayscale(three, grey);
    EXPECT_EQ(grey, (std::vector<std::uint8_t>{0xEE, 0xEE}));
    lib::obd::depthToGrayscale({}, grey);
    EXPECT_EQ(grey, (std::vector<std::uint8_t>{0xEE, 0xEE}));
}

TEST(DepthToGrayscale, InPlaceMatchesASeparateOutput) {
    std::vector<float> depth(4096);
    for (std::size_t i = 0; i < depth.size(); ++i) {
        // Values spread over [0, 1), so the bounds lie near 0 and near 1 and most greys differ.
        depth[i] = std::fmod(static_cast<float>(i) * 0.37f, 1.0f);
    }
    std::vector<std::uint8_t> separate(depth.size());
    lib::obd::depthToGrayscale(depth, separate);
    // The screenshot's case: the grey bytes overwrite the start of the depth memory.
    lib::obd::depthToGrayscale(depth,
                               std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(depth.data()),
                                                       depth.size() * sizeof(float)));
    // Grey byte i lies inside float i / 4, at or before float i, so the two results agree only if
    // no byte is written over a depth value still to be read.
    EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(depth.data()),
                                        reinterpret_cast<std::uint8_t*>(depth.data()) +
                                            separate.size()),
              separate);
}

} // namespace
