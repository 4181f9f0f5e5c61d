// The connection against a scripted X server on a Unix socket of a free display number:
// answers no real server gives (a short or empty keyboard mapping, keysyms per keycode of
// 0, a reversed keycode range, no screen, no reply) and the keymap a known mapping gives.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/interactive_child.hpp"
#include "support/xvfb.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: the low byte goes first, so 0x1234 becomes 0x34, 0x12, matching a client that
// announced LSB-first byte order.
void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
// Writes the two 16-bit halves low half first, giving the four bytes in little-endian order.
void putU32(Bytes& out, std::uint32_t value) {
    putU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    putU16(out, static_cast<std::uint16_t>(value >> 16));
}

// Settings split between the setup reply (keycode range, screen count) and the GetKeyboardMapping
// reply (keysyms per keycode, the keysym count, whether to answer at all).
struct Script {
    std::uint8_t min_keycode = 8;
    std::uint8_t max_keycode = 255;
    std::uint8_t screens = 1;
    std::uint8_t keysyms_per_keycode = 2;
    // Keysyms in the mapping reply; none: as many as the keycodes need.
    std::optional<std::uint32_t> keysym_count;
    // When false, the server closes the connection on the mapping request instead of replying.
    bool answer_mapping = true;
};

// The setup a little-endian client receives: one pixmap format, `screens` screens of
// 1920 x 1080 at depth 24 without depth lists.
Bytes setupReply(const Script& script) {
    // The fixed part is 32 bytes, followed by the 4-byte vendor string, one 8-byte pixmap format,
    // and 40 bytes per screen. Each part is a multiple of 4, as the length field in 4-byte units
    // needs.
    Bytes body;
    putU32(body, 1);          // release
    putU32(body, 0x00200000); // resource id base
    putU32(body, 0x001FFFFF); // resource id mask
    putU32(body, 0);          // motion buffer
    putU16(body, 4);          // vendor length
    putU16(body, 65535);      // maximum request length
    body.push_back(script.screens);
    body.push_back(1); // pixmap formats
    // Image byte order and bitmap bit order 0, scanline unit and pad 32, then the keycode range
    // and four pad bytes.
    body.insert(body.end(), {0, 0, 32, 32, script.min_keycode, script.max_keycode, 0, 0, 0, 0});
    body.insert(body.end(), {'f', 'a', 'k', 'e'});
    // The single pixmap format: depth 24, 32 bits per pixel, scanline pad 32, five pad bytes.
    body.insert(body.end(), {24, 32, 32, 0, 0, 0, 0, 0});
    for (int i = 0; i < script.screens; ++i) {
        putU32(body, 0x100); // root
        putU32(body, 0x20);  // colormap
        putU32(body, 0xFFFFFF);
        putU32(body, 0);
        putU32(body, 0);
        putU16(body, 1920);
        putU16(body, 1080);
        putU16(body, 508);
        putU16(body, 286);
        putU16(body, 1);
        putU16(body, 1);
        putU32(body, 0x21); // root visual
        // Backing stores 0, save-unders 0, root depth 24, and a depth count of 0, which is why no
        // depth lists follow.
        body.insert(body.end(), {0, 0, 24, 0});
    }
    // Success byte 1, an unused reason length, protocol 11.0, then the body length in 4-byte
    // units. With one screen that is 84 bytes, giving 21.
    Bytes reply = {1, 0};
    putU16(reply, 11);
    putU16(reply, 0);
    putU16(reply, static_cast<std::uint16_t>(body.size() / 4));
    reply.insert(reply.end(), body.begin(), body.end());
    return reply;
}

// Puts the column above the keycode, so keycode 25 gives 0x1019 in column 0 and 0x2019 in column
// 1. The tests can then tell which column the client kept.
std::uint32_t keysymFor(unsigned keycode, unsigned column) {
    return 0x1000 * (column + 1) + keycode;
}

// Listens on one Unix socket and serves a single client on its own thread. The destructor joins
// that thread before closing and unlinking, so each test case needs a fresh instance.
class ScriptedServer {
public:
    explicit ScriptedServer(const Script& script) : script_(script) {
        // An already existing directory makes mkdir fail, and the result is not checked.
        mkdir("/tmp/.X11-unix", 01777);
        // Tries display numbers 900 to 999 and skips any whose socket or lock file exists. The
        // loop ends at the first successful bind. If none binds, listener_ stays -1 and serve
        // returns at once, so the join still works.
        for (int number = 900; number < 1000 && listener_ < 0; ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            if (test_support::pathExists(path) ||
                test_support::pathExists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(fd, 1) == 0) {
                listener_ = fd;
                path_ = path;
                display_ = number;
            } else {
                close(fd);
            }
        }
        // The thread starts only after the search, so serve sees the final listener_ without a
        // race.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
    }
    int display() const { return display_; }
    bool listening() const { return listener_ >= 0; }

private:
    // Reads exactly `count` bytes within the deadline.
    static bool readExactly(int fd, std::uint8_t* out, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            pollfd entry{fd, POLLIN, 0};
            // The 5-second limit applies to each wait, not to the whole read. A stall, end of file
            // or error makes the read fail.
            if (poll(&entry, 1, 5000) <= 0) {
                return false;
            }
            const ssize_t n = read(fd, out + got, count - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Gives up silently on a write error, leaving the client with a short reply.
    static void writeAll(int fd, const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        if (listener_ < 0) {
            return;
        }
        pollfd entry{listener_, POLLIN, 0};
        // Waits up to 10 seconds for the helper to connect before giving up.
        if (poll(&entry, 1, 10000) <= 0) {
            return;
        }
        const int client = accept(listener_, nullptr, nullptr);
        std::uint8_t header[12];
        // The setup request has a 12-byte header with the authorization name length in bytes 6 and
        // 7 and the data length in bytes 8 and 9. Both are read little-endian and each is padded
        // to 4 before the rest is consumed.
        if (readExactly(client, header, 12)) {
            const std::size_t name = header[6] | (header[7] << 8);
            const std::size_t data = header[8] | (header[9] << 8);
            std::vector<std::uint8_t> rest(((name + 3) & ~3u) + ((data + 3) & ~3u));
            if (readExactly(client, rest.data(), rest.size())) {
                writeAll(client, setupReply(script_));
                requests(client);
            }
        }
        close(client);
    }

    void requests(int client) {
        // X replies carry the 16-bit sequence number of the request they answer, so every request
        // is counted, answered or not.
        std::uint16_t sequence = 0;
        for (;;) {
            std::uint8_t request[4];
            if (!readExactly(client, request, 4)) {
                return;
            }
            ++sequence;
            // The length field counts 4-byte units including the 4-byte header already read. A
            // value of 0 is guarded so rest cannot underflow.
            const std::size_t length = (request[2] | (request[3] << 8)) * 4u;
            std::vector<std::uint8_t> rest(length >= 4 ? length - 4 : 0);
            if (!readExactly(client, rest.data(), rest.size())) {
                return;
            }
            // Other requests get no reply, so a client waiting on any other reply would wait until
            // the server hangs up.
            if (request[0] != 101) { // only GetKeyboardMapping is answered
                continue;
            }
            if (!script_.answer_mapping) {
                return; // hang up instead
            }
            // The GetKeyboardMapping body starts with the first keycode and the keycode count.
            const unsigned first = rest[0];
            const unsigned count = rest[1];
            const std::uint32_t keysyms =
                script_.keysym_count.value_or(count * script_.keysyms_per_keycode);
            // Byte 1 carries keysyms per keycode. The length field equals the keysym count because
            // each keysym is one 4-byte unit, and the header is padded to 32 bytes.
            Bytes reply = {1, script_.keysyms_per_keycode};
            putU16(reply, sequence);
            putU32(reply, keysyms);
            reply.resize(32, 0);
            for (std::uint32_t i = 0; i < keysyms; ++i) {
                // A zero per-keycode count is treated as 1 to avoid dividing by zero.
                const unsigned per =
                    script_.keysyms_per_keycode == 0 ? 1 : script_.keysyms_per_keycode;
                // i / per picks the keycode offset and i % per the column; with per 2, i = 3 gives
                // keycode first+1, column 1.
                putU32(reply, keysymFor(first + i / per, i % per));
            }
            writeAll(client, reply);
        }
    }

    Script script_;
    int listener_ = -1;
    int display_ = -1;
    std::string path_;
    std::thread thread_;
};

const std::string helper_path = std::string(GAME_TEST_HELPER_DIR) + "/window_helper";

// Runs the helper with DISPLAY naming the scripted server's number and XAUTHORITY set to
// /nonexistent, asks it to connect, and returns its reply lines. The helper must exit with 0 even
// when the connection fails.
std::vector<std::string> connectTo(const ScriptedServer& server) {
    test_support::InteractiveChild child(
        helper_path, {"DISPLAY=:" + std::to_string(server.display()), "XAUTHORITY=/nonexistent"});
    std::vector<std::string> answer = child.ask("connect");
    EXPECT_EQ(child.finish(), 0);
    return answer;
}

TEST(X11ScriptedServer, KeymapKeepsTheFirstKeysymOfEachKeycode) {
    struct Case {
        std::uint8_t min, max, per;
    };
    // Covers the full range with two columns, a single keycode with one column, and a short range
    // with seven columns.
    for (const Case c : {Case{8, 255, 2}, Case{8, 8, 1}, Case{10, 20, 7}}) {
        Script script;
        script.min_keycode = c.min;
        script.max_keycode = c.max;
        script.keysyms_per_keycode = c.per;
        ScriptedServer server(script);
        ASSERT_TRUE(server.listening());
        const std::vector<std::string> answer = connectTo(server);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], "ok");
        std::vector<std::string> expected = {"ok", "keycodes " + std::to_string(c.min) + " " +
                                                       std::to_string(c.max) + " " +
                                                       std::to_string(c.per)};
        // An unsigned counter keeps the loop finite when max is 255; a uint8_t counter would
        // always satisfy code <= 255.
        for (unsigned code = c.min; code <= c.max; ++code) {
            expected.push_back("key " + std::to_string(code) + " " +
                               std::to_string(keysymFor(code, 0)));
        }
        expected.push_back("screen 1920x1080 depth=24 cursor=1");
        EXPECT_EQ(answer, expected) << int(c.min) << ".." << int(c.max);
    }
}

TEST(X11ScriptedServer, AnswersThatFailTheConnection) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> expected;
    };
    Script short_list;
    // Keycodes 8 to 255 with two columns need 496 keysyms, and one fewer must be rejected.
    short_list.keysym_count = 248 * 2 - 1;
    Script none_per_keycode;
    none_per_keycode.keysyms_per_keycode = 0;
    none_per_keycode.keysym_count = 0;
    Script zero_per_keycode_with_list;
    zero_per_keycode_with_list.keysyms_per_keycode = 0;
    // 248 keysyms arrive, but with 0 per keycode they are still reported as missing.
    zero_per_keycode_with_list.keysym_count = 248;
    Script reversed;
    reversed.min_keycode = 20;
    reversed.max_keycode = 10;
    Script no_screen;
    // With no screen the failure is DisplayOpenFailed rather than ProtocolError.
    no_screen.screens = 0;
    Script hang_up;
    hang_up.answer_mapping = false;
    const Case cases[] = {
        {"short keysym list", short_list,
         {"log keyboard mapping keysyms missing", "err ProtocolError"}},
        {"no keysyms per keycode", none_per_keycode,
         {"log keyboard mapping keysyms missing", "err ProtocolError"}},
        {"no keysyms per keycode, with a list", zero_per_keycode_with_list,
         {"log keyboard mapping keysyms missing", "err ProtocolError"}},
        {"reversed keycode range", reversed,
         {"log invalid X keycode range 20 to 10", "err ProtocolError"}},
        {"no screen", no_screen, {"log xcb screen unavailable", "err DisplayOpenFailed"}},
        {"no mapping reply", hang_up,
         {"log keyboard mapping reply missing", "err ProtocolError"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        ASSERT_TRUE(server.listening()) << c.name;
        EXPECT_EQ(connectTo(server), c.expected) << c.name;
    }
}

} // namespace
