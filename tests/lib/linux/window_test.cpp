// The window and its input: the event-to-input mapping on made-up events, then the real
// thing against a private Xvfb with the X tools (xprop, xwininfo, xmodmap, xdotool, xauth)
// as witnesses. The code under test runs in window_helper, whose environment the test sets.
#include "lib/linux/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/interactive_child.hpp"
#include "support/xvfb.hpp"

namespace {

namespace window = lib::linux::window;
namespace x11c = lib::linux::x11::connection;
namespace keysym = lib::linux::x11::keysym;
using test_support::InteractiveChild;
using test_support::Xvfb;

// The runtime's input record, field for field.
struct Input {
    std::int32_t mouse_delta_x;
    std::int32_t mouse_delta_y;
    bool move_forward;
    bool move_back;
    bool move_left;
    bool move_right;
    bool jump;
    bool quit_requested;
};

// ---- the mapping, without a server ----

// A live-looking context whose mouse look is off, so no event below sends a request.
window::WindowContext madeUpContext() {
    window::WindowContext context{};
    context.window_id = 0x200005;
    context.size = {1280, 720};
    context.wm_protocols = 301;
    context.wm_delete_window = 302;
    context.active = true;
    return context;
}

x11c::Event keyEvent(x11c::EventTag tag, std::uint32_t sym) {
    x11c::Event event{};
    event.tag = tag;
    event.key = {sym, 25};
    return event;
}
x11c::Event press(std::uint32_t sym) { return keyEvent(x11c::EventTag::key_press, sym); }
x11c::Event release(std::uint32_t sym) { return keyEvent(x11c::EventTag::key_release, sym); }
x11c::Event configure(std::uint32_t id, std::uint16_t width, std::uint16_t height) {
    x11c::Event event{};
    event.tag = x11c::EventTag::configure;
    event.configure = {id, width, height};
    return event;
}
x11c::Event clientMessage(std::uint32_t type, std::uint32_t data) {
    x11c::Event event{};
    event.tag = x11c::EventTag::client_message;
    event.client_message = {type, data};
    return event;
}
x11c::Event focusOut() {
    x11c::Event event{};
    event.tag = x11c::EventTag::focus_out;
    return event;
}

struct MappingCase {
    const char* name;
    Input before;
    std::vector<x11c::Event> events;
    Input expected;
    lib::size2d::Size2D expected_size;
};

TEST(WindowInput, EventsBecomeTheInputRecord) {
    const Input none{};
    Input held_w{};
    held_w.move_forward = true;
    Input all_held{3, -4, true, true, true, true, true, true};
    Input quit_only{};
    quit_only.quit_requested = true;
    Input after_focus_loss{3, -4, false, false, false, false, false, true};
    const MappingCase cases[] = {
        {"W press", none, {press(keysym::xk_w)}, held_w, {1280, 720}},
        {"W press and release in one pump", none, {press(keysym::xk_w), release(keysym::xk_w)},
         none, {1280, 720}},
        {"each key sets its field",
         none,
         {press(keysym::xk_w), press(keysym::xk_s), press(keysym::xk_a), press(keysym::xk_d),
          press(keysym::xk_space)},
         {0, 0, true, true, true, true, true, false},
         {1280, 720}},
        {"a key not among the six (q)", held_w, {press('q'), release('q')}, held_w, {1280, 720}},
        {"Escape press and release leave no quit", none,
         {press(keysym::xk_escape), release(keysym::xk_escape)}, none, {1280, 720}},
        {"Escape held is a quit request", none, {press(keysym::xk_escape)}, quit_only,
         {1280, 720}},
        {"focus loss clears keys, keeps quit and deltas", all_held, {focusOut()},
         after_focus_loss, {1280, 720}},
        {"configure of this window", none, {configure(0x200005, 1024, 600)}, none, {1024, 600}},
        {"configure of 0 x 720 ignored", none, {configure(0x200005, 0, 720)}, none, {1280, 720}},
        {"configure of 1280 x 0 ignored", none, {configure(0x200005, 1280, 0)}, none,
         {1280, 720}},
        {"configure of another window ignored", none, {configure(0x300001, 1024, 600)}, none,
         {1280, 720}},
        {"close request", none, {clientMessage(301, 302)}, quit_only, {1280, 720}},
        {"other client messages ignored", none, {clientMessage(301, 999), clientMessage(5, 302)},
         none, {1280, 720}},
        // A close request is not undone by an Escape release in the same pump.
        {"close request then Escape release", none,
         {clientMessage(301, 302), press(keysym::xk_escape), release(keysym::xk_escape)},
         quit_only, {1280, 720}},
        {"close request then focus loss", held_w, {clientMessage(301, 302), focusOut()},
         quit_only, {1280, 720}},
    };
    for (const MappingCase& c : cases) {
        window::WindowContext context = madeUpContext();
        Input input = c.before;
        for (const x11c::Event& event : c.events) {
            window::applyEvent(context, input, event);
        }
        // What pumpEvents does after the queue is empty.
        if (context.close_requested) {
            input.quit_requested = true;
        }
        EXPECT_EQ(input.mouse_delta_x, c.expected.mouse_delta_x) << c.name;
        EXPECT_EQ(input.mouse_delta_y, c.expected.mouse_delta_y) << c.name;
        EXPECT_EQ(input.move_forward, c.expected.move_forward) << c.name;
        EXPECT_EQ(input.move_back, c.expected.move_back) << c.name;
        EXPECT_EQ(input.move_left, c.expected.move_left) << c.name;
        EXPECT_EQ(input.move_right, c.expected.move_right) << c.name;
        EXPECT_EQ(input.jump, c.expected.jump) << c.name;
        EXPECT_EQ(input.quit_requested, c.expected.quit_requested) << c.name;
        EXPECT_EQ(context.size.x, c.expected_size.x) << c.name;
        EXPECT_EQ(context.size.y, c.expected_size.y) << c.name;
    }
}

TEST(WindowInput, LookDeltaArithmetic) {
    struct Case {
        std::int32_t dx, dy, want_x, want_y;
    };
    const Case cases[] = {
        {40, -10, 40, -10}, {128, -128, 128, -128}, {129, 0, 0, 0},   {0, -129, 0, 0},
        {200, 5, 0, 0},     {-200, -200, 0, 0},     {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const window::LookDelta delta = window::capLookDelta(c.dx, c.dy);
        EXPECT_EQ(delta.x, c.want_x) << c.dx << "," << c.dy;
        EXPECT_EQ(delta.y, c.want_y) << c.dx << "," << c.dy;
    }
    window::WindowContext context = madeUpContext();
    context.size = {1281, 721};
    EXPECT_EQ(window::windowCenter(context).x, 640);
    EXPECT_EQ(window::windowCenter(context).y, 360);
    EXPECT_EQ(window::absoluteValue(-7), 7);
    EXPECT_EQ(window::absoluteValue(INT32_MAX), INT32_MAX);
}

// Where warping mode rests the pointer and where a warp lands, for windows on a 1920 x 1080
// screen placed by a pointer reply (window and root coordinates of one point).
TEST(WindowInput, LookAnchorAndWarpLandingFollowTheOnScreenPart) {
    struct Case {
        const char* name;
        lib::size2d::Size2D size;
        int origin_x, origin_y; // the window's top-left corner on the root window
        int anchor_x, anchor_y;
        int target_x, target_y; // a warp target in window coordinates...
        int land_x, land_y;     // ...and where the server puts the pointer
    };
    const Case cases[] = {
        {"wholly on screen: the centre", {1281, 721}, 100, 50, 640, 360, 640, 360, 640, 360},
        {"past the right edge", {1280, 720}, 1340, 180, 290, 360, 640, 360, 579, 360},
        {"past the top-left corner", {1280, 720}, -700, -400, 990, 560, 640, 360, 700, 400},
        {"larger than the screen", {4000, 3000}, -1000, -500, 1960, 1040, 0, 2999, 1000, 1579},
        {"one column on screen", {1280, 720}, 1919, 0, 0, 360, 640, 360, 0, 360},
        // Missing the screen (a stale position): the centre, and targets left alone.
        {"off the screen", {100, 100}, 3000, 0, 50, 50, 70, 20, 70, 20},
        // Window coordinates of the on-screen part beyond 16 bits: the warp goes by the root.
        {"16-bit extremes", {65535, 65535}, -32768, -32768, 33728, 33308, 0, 0, 32768, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Any point of the window will do: the pointer's place only locates the window.
        const lib::linux::x11::connection::PointerClientPosition pointer{
            static_cast<std::int16_t>(5), static_cast<std::int16_t>(7),
            static_cast<std::int16_t>(c.origin_x + 5), static_cast<std::int16_t>(c.origin_y + 7)};
        const window::WindowCenter anchor = window::lookAnchor(c.size, pointer, 1920, 1080);
        EXPECT_EQ(anchor.x, c.anchor_x);
        EXPECT_EQ(anchor.y, c.anchor_y);
        const window::WindowCenter landed =
            window::warpLanding({c.target_x, c.target_y}, c.size, pointer, 1920, 1080);
        EXPECT_EQ(landed.x, c.land_x);
        EXPECT_EQ(landed.y, c.land_y);
    }
}

TEST(WindowInput, NothingHappensOnAnInactiveContext) {
    window::WindowContext context{};
    Input input{};
    input.move_forward = true;
    window::pumpEvents(context, input); // no connection: must not touch it
    window::consumeMouseLook(context, input);
    window::destroy(context);
    window::destroy(context);
    EXPECT_TRUE(input.move_forward);
    EXPECT_EQ(input.mouse_delta_x, 0);
}

// ---- against Xvfb ----

const std::string helper_path = std::string(GAME_TEST_HELPER_DIR) + "/window_helper";
const std::string message_helper_path =
    std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper";

std::optional<std::string> lineStartingWith(const std::vector<std::string>& lines,
                                            const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) {
            return line;
        }
    }
    return std::nullopt;
}

std::vector<std::string> logLines(const std::vector<std::string>& lines) {
    std::vector<std::string> logs;
    for (const std::string& line : lines) {
        if (line.starts_with("log ")) {
            logs.push_back(line.substr(4));
        }
    }
    return logs;
}

// key=value pairs of the helper's "input" and "window" lines.
std::map<std::string, std::string> state(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> values;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                values[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
    }
    return values;
}

// A window made by the helper on a private server.
class WindowOnXvfb {
public:
    explicit WindowOnXvfb(Xvfb& server, const std::vector<std::string>& extra_env = {})
        : server_(server), child_(helper_path, withExtra(server.environment(), extra_env)) {}

    // The helper ends cleanly: in the sanitizer build, a reply left unfreed fails here.
    ~WindowOnXvfb() { EXPECT_EQ(child_.finish(), 0); }

    std::vector<std::string> ask(const std::string& command) { return child_.ask(command); }

    // Creates the window; its id, or 0.
    std::uint32_t create(const std::string& size_and_title = "1280 720 game") {
        created_ = ask("create " + size_and_title);
        const auto line = lineStartingWith(created_, "window id=");
        return line ? static_cast<std::uint32_t>(std::stoul(state({*line})["id"])) : 0;
    }
    const std::vector<std::string>& creationOutput() const { return created_; }

    // Pumps until `key` reads `value` (each pump after a round trip), bounded.
    std::map<std::string, std::string> pumpUntil(const std::string& key, const std::string& value) {
        std::map<std::string, std::string> values;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            ask("sync");
            values = state(ask("pump"));
            if (values[key] == value) {
                return values;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return values;
    }
    std::map<std::string, std::string> pumpOnce() {
        ask("sync");
        return state(ask("pump"));
    }

    std::string tool(const std::vector<std::string>& arguments) { return server_.run(arguments); }

private:
    static std::vector<std::string> withExtra(std::vector<std::string> env,
                                              const std::vector<std::string>& extra) {
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    Xvfb& server_;
    InteractiveChild child_;
    std::vector<std::string> created_;
};

// xdotool getmouselocation: "x:960 y:540 screen:0 window:..."
std::pair<int, int> pointerLocation(Xvfb& server) {
    const auto values = state({std::regex_replace(
        server.run({"/usr/bin/xdotool", "getmouselocation"}), std::regex(":"), "=")});
    if (!values.contains("x") || !values.contains("y")) {
        return {-1, -1};
    }
    return {std::stoi(values.at("x")), std::stoi(values.at("y"))};
}

bool waitForPointer(Xvfb& server, int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pointerLocation(server) == std::pair{x, y}) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void sendMessage(Xvfb& server, std::uint32_t id, const std::string& format,
                 const std::string& type, const std::string& data) {
    const auto run = test_support::execChild(
        message_helper_path,
        {message_helper_path, std::to_string(id), "message", format, type, data},
        server.environment(), 10000);
    ASSERT_EQ(run.exit_code, 0);
}

void sendKey(Xvfb& server, std::uint32_t id, unsigned keycode, const std::string& direction) {
    const auto run = test_support::execChild(
        message_helper_path,
        {message_helper_path, std::to_string(id), "key", std::to_string(keycode), direction},
        server.environment(), 10000);
    ASSERT_EQ(run.exit_code, 0);
}

// The first keysym of each keycode as xmodmap lists it.
std::map<unsigned, std::uint32_t> xmodmapFirstColumn(Xvfb& server) {
    std::map<unsigned, std::uint32_t> first;
    std::istringstream text(server.run({"/usr/bin/xmodmap", "-pk"}));
    const std::regex row(R"(^\s+(\d+)\s*(?:0x([0-9a-fA-F]+))?.*)");
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            first[static_cast<unsigned>(std::stoul(match[1]))] =
                match[2].matched ? static_cast<std::uint32_t>(std::stoul(match[2], nullptr, 16))
                                 : 0;
        }
    }
    return first;
}

unsigned keycodeOf(Xvfb& server, std::uint32_t sym) {
    for (const auto& [code, first] : xmodmapFirstColumn(server)) {
        if (first == sym) {
            return code;
        }
    }
    return 0;
}

TEST(WindowOnX, ConnectsWithTheCookieAndLoadsTheFirstKeysyms) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::vector<std::string> answer = client.ask("connect");
    ASSERT_EQ(answer.front(), "ok");
    EXPECT_EQ(lineStartingWith(answer, "keycodes").value_or(""), "keycodes 8 255 7");
    EXPECT_EQ(lineStartingWith(answer, "screen").value_or(""),
              "screen 1920x1080 depth=24 cursor=1");
    const auto expected = xmodmapFirstColumn(server);
    ASSERT_EQ(expected.size(), 248u);
    std::map<unsigned, std::uint32_t> seen;
    for (const std::string& line : answer) {
        unsigned code = 0;
        unsigned long sym = 0;
        if (std::sscanf(line.c_str(), "key %u %lu", &code, &sym) == 2) {
            seen[code] = static_cast<std::uint32_t>(sym);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen[keycodeOf(server, keysym::xk_w)], keysym::xk_w);
}

TEST(WindowOnX, ConnectionFailuresAndDisplayForms) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    const std::string number = std::to_string(server.display());
    // A display number with no server behind it.
    int vacant = server.display() + 1;
    while (test_support::pathExists("/tmp/.X11-unix/X" + std::to_string(vacant))) {
        ++vacant;
    }
    const std::string wrong_auth = server.directory() + "/wrong";
    std::ofstream(wrong_auth).close();
    server.run({"/usr/bin/xauth", "-q", "-f", wrong_auth, "add", server.displayName(), ".",
                test_support::randomHex(16)});
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string result;
        std::vector<std::string> logs;
    };
    const std::string home = "HOME=" + server.directory();
    const std::string auth = "XAUTHORITY=" + server.authPath();
    const Case cases[] = {
        {"right cookie", {"DISPLAY=:" + number, auth}, "ok", {}},
        {"host and screen ignored", {"DISPLAY=localhost:" + number + ".0", auth}, "ok", {}},
        {"remote host still local", {"DISPLAY=remote:" + number, auth}, "ok", {}},
        {"DISPLAY unset", {auth, home}, "err DisplayUnavailable",
         {"DISPLAY environment variable is not set"}},
        {"no number", {"DISPLAY=:abc", auth}, "err DisplayUnavailable",
         {"display number missing from DISPLAY"}},
        {"value over 128 bytes", {"DISPLAY=:" + number + "." + std::string(130, '0'), auth},
         "err DisplayUnavailable", {}},
        {"no server", {"DISPLAY=:" + std::to_string(vacant), auth}, "err DisplayOpenFailed",
         {"could not connect to X11 socket"}},
        {"wrong cookie", {"DISPLAY=:" + number, "XAUTHORITY=" + wrong_auth},
         "err DisplayOpenFailed", {"xcb connection failed"}},
        {"no cookie", {"DISPLAY=:" + number, "XAUTHORITY=" + server.directory() + "/absent"},
         "err DisplayOpenFailed", {"xcb connection failed"}},
    };
    for (const Case& c : cases) {
        InteractiveChild child(helper_path, c.environment);
        const std::vector<std::string> answer = child.ask("connect");
        ASSERT_FALSE(answer.empty()) << c.name;
        const auto result = lineStartingWith(answer, c.result == "ok" ? "ok" : "err");
        EXPECT_EQ(result.value_or("none"), c.result) << c.name;
        EXPECT_EQ(logLines(answer), c.logs) << c.name;
        EXPECT_EQ(child.finish(), 0) << c.name;
    }
}

TEST(WindowOnX, FindsTheCookieXauthWrote) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    // Other displays' cookies around it in the same file.
    server.run({"/usr/bin/xauth", "-q", "-f", server.authPath(), "add", ":1", ".",
                test_support::randomHex(16)});
    server.run({"/usr/bin/xauth", "-q", "-f", server.authPath(), "add", ":" +
                std::to_string(server.display()) + "0", ".", test_support::randomHex(16)});
    InteractiveChild child(helper_path, server.environment());
    EXPECT_EQ(child.ask("cookie " + std::to_string(server.display())),
              std::vector<std::string>{"cookie MIT-MAGIC-COOKIE-1 " + server.cookie()});
    EXPECT_EQ(child.ask("cookie 2"), std::vector<std::string>{"none"});
}

// The Xvfb window: title, hints, protocols and position as the X tools report them.
struct PlacementCase {
    const char* name;
    std::vector<std::string> server_arguments;
    std::string screen;
    std::vector<std::string> extra_env;
    int x, y;
    bool warp;
};

TEST(WindowOnX, CreatesALabelledWindowWhereThePlacementSays) {
    const PlacementCase cases[] = {
        {"centred on the RandR output", {}, "1920x1080x24", {}, 320, 180, true},
        {"larger than the monitor", {}, "1001x800x24", {}, -139, 40, true},
        {"no RandR: the whole screen", {"-extension", "RANDR"}, "2560x1440x24", {}, 640, 360, true},
        {"WSLg, even with an empty value", {}, "1920x1080x24", {"WSL2_GUI_APPS_ENABLED="}, 100,
         100, false},
    };
    for (const PlacementCase& c : cases) {
        Xvfb server(c.server_arguments, c.screen);
        ASSERT_TRUE(server.running()) << c.name;
        WindowOnXvfb client(server, c.extra_env);
        const std::uint32_t id = client.create("1280 720 game window");
        ASSERT_NE(id, 0u) << c.name;
        EXPECT_EQ(logLines(client.creationOutput()),
                  (std::vector<std::string>{"x11 connected", "x11 window created", "x11 title set",
                                            "x11 close protocol set", "x11 window mapped",
                                            "window created"}))
            << c.name;
        EXPECT_EQ(state(client.creationOutput())["warp"], c.warp ? "1" : "0") << c.name;
        // The connection is still good after the monitor queries (RandR or not).
        const auto monitor = lineStartingWith(client.ask("monitor"), "monitor").value_or("");
        EXPECT_TRUE(monitor.ends_with("error=0")) << c.name << ": " << monitor;
        // The server took every request of the creation without an error.
        EXPECT_EQ(client.ask("errors"), std::vector<std::string>{"errors none"}) << c.name;

        const std::string hex_id = std::to_string(id);
        const std::string title = client.tool({"/usr/bin/xprop", "-id", hex_id, "WM_NAME"});
        EXPECT_EQ(title, "WM_NAME(STRING) = \"game window\"\n") << c.name;
        const std::string hints = client.tool({"/usr/bin/xprop", "-id", hex_id, "-notype", "-f",
                                               "WM_NORMAL_HINTS", "32i", " = $0+\n",
                                               "WM_NORMAL_HINTS"});
        EXPECT_EQ(hints, "WM_NORMAL_HINTS = 9, " + std::to_string(c.x) + ", " +
                             std::to_string(c.y) +
                             ", 1280, 720, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0\n")
            << c.name;
        const std::string protocols =
            client.tool({"/usr/bin/xprop", "-id", hex_id, "WM_PROTOCOLS"});
        EXPECT_EQ(protocols, "WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW\n") << c.name;
        const std::string info = client.tool({"/usr/bin/xwininfo", "-id", hex_id});
        EXPECT_NE(info.find("Absolute upper-left X:  " + std::to_string(c.x) + "\n"),
                  std::string::npos)
            << c.name << info;
        EXPECT_NE(info.find("Absolute upper-left Y:  " + std::to_string(c.y) + "\n"),
                  std::string::npos)
            << c.name << info;
        EXPECT_NE(info.find("Width: 1280\n"), std::string::npos) << c.name;
        EXPECT_NE(info.find("Height: 720\n"), std::string::npos) << c.name;
        EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << c.name;

        // Destroying closes the connection, and the server drops the window with it.
        EXPECT_EQ(client.ask("destroy"), std::vector<std::string>{"active=0"});
        EXPECT_EQ(client.ask("destroy"), std::vector<std::string>{"active=0"});
        const std::string tree = client.tool({"/usr/bin/xwininfo", "-root", "-children"});
        EXPECT_EQ(tree.find(std::string("\"game window\"")), std::string::npos) << c.name;
    }
}

// Xvfb has one RandR output, "screen", covering the whole screen.
TEST(WindowOnX, RandrOutputsAsTheServerReportsThem) {
    Xvfb server({}, "1600x900x24");
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    ASSERT_NE(client.create(), 0u);
    EXPECT_EQ(client.ask("outputs"),
              (std::vector<std::string>{"primary none", "largest 0 0 1600 900"}));
    client.tool({"/usr/bin/xrandr", "--output", "screen", "--primary"});
    EXPECT_EQ(client.ask("outputs"),
              (std::vector<std::string>{"primary 0 0 1600 900", "largest 0 0 1600 900"}));
    // An output without a CRTC does not count.
    client.tool({"/usr/bin/xrandr", "--output", "screen", "--off"});
    EXPECT_EQ(client.ask("outputs"), (std::vector<std::string>{"primary none", "largest none"}));
    EXPECT_EQ(lineStartingWith(client.ask("monitor"), "monitor").value_or(""),
              "monitor 0 0 1600 900 error=0");
}

// Without RandR each output query gives nothing and sends nothing: libxcb would shut the
// whole connection down for a request of an absent extension.
TEST(WindowOnX, OutputQueriesWithoutRandrKeepTheConnection) {
    Xvfb server({"-extension", "RANDR"}, "1600x900x24");
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    ASSERT_NE(client.create(), 0u);
    EXPECT_EQ(client.ask("outputs"), (std::vector<std::string>{"primary none", "largest none"}));
    EXPECT_EQ(client.ask("output 1"), std::vector<std::string>{"output none"});
    EXPECT_EQ(lineStartingWith(client.ask("monitor"), "monitor").value_or(""),
              "monitor 0 0 1600 900 error=0");
}

TEST(WindowOnX, BlankCursorIsMadeOnceAndFreedOnce) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    ASSERT_NE(client.create(), 0u);
    EXPECT_EQ(client.ask("cursor"),
              (std::vector<std::string>{"again same=1", "destroyed cursor=0 pixmap=0",
                                        "remade new=1"}));
    // A second free of the same cursor or pixmap would come back as an X error.
    EXPECT_EQ(client.ask("errors"), std::vector<std::string>{"errors none"});
}

TEST(WindowOnX, AtomNamesUpTo63Bytes) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    ASSERT_NE(client.create(), 0u);
    const std::string name63 = "GAME_TEST_ATOM_" + std::string(63 - 15, 'X');
    const std::string name64 = name63 + "X";
    const auto made = lineStartingWith(client.ask("atom 63"), "atom ");
    ASSERT_TRUE(made);
    const std::string number = made->substr(5, made->find(' ', 5) - 5); // "atom N name"
    EXPECT_EQ(client.tool({"/usr/bin/xlsatoms", "-name", name63}), number + "\t" + name63 + "\n");
    EXPECT_EQ(client.ask("atom 64"), std::vector<std::string>{"err ProtocolError"});
    // Nothing was sent for it: the server does not know the name.
    EXPECT_EQ(client.tool({"/usr/bin/xlsatoms", "-name", name64}), "");
}

TEST(WindowOnX, KeysFromXdotoolBecomeHeldStates) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    const std::string window = std::to_string(id);
    // Keyboard events go where the focus is.
    client.tool({"/usr/bin/xdotool", "windowfocus", "--sync", window});

    client.tool({"/usr/bin/xdotool", "keydown", "w"});
    EXPECT_EQ(client.pumpUntil("forward", "1")["forward"], "1");
    EXPECT_EQ(client.pumpOnce()["forward"], "1"); // held across frames
    client.tool({"/usr/bin/xdotool", "keydown", "shift", "keydown", "space", "keydown", "a"});
    auto values = client.pumpUntil("left", "1");
    EXPECT_EQ(values["jump"], "1"); // shifted space is still space
    EXPECT_EQ(values["left"], "1");
    client.tool({"/usr/bin/xdotool", "keyup", "w", "keyup", "space", "keyup", "a", "keyup",
                 "shift", "key", "q"});
    values = client.pumpUntil("forward", "0");
    EXPECT_EQ(values["jump"], "0");
    EXPECT_EQ(values["left"], "0");
    EXPECT_EQ(values["quit"], "0");

    client.tool({"/usr/bin/xdotool", "keydown", "d"});
    EXPECT_EQ(client.pumpUntil("right", "1")["right"], "1");

    // Escape held is a quit request; its release takes it back.
    client.tool({"/usr/bin/xdotool", "keydown", "Escape"});
    EXPECT_EQ(client.pumpUntil("quit", "1")["quit"], "1");
    client.tool({"/usr/bin/xdotool", "keyup", "Escape"});
    EXPECT_EQ(client.pumpUntil("quit", "0")["quit"], "0");

}

TEST(WindowOnX, FocusLossEndsKeysAndMouseLook) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    const std::string window = std::to_string(id);
    client.tool({"/usr/bin/xdotool", "windowfocus", "--sync", window});
    client.tool({"/usr/bin/xdotool", "mousemove", "--sync", "400", "300"});
    client.tool({"/usr/bin/xdotool", "keydown", "w", "keydown", "space", "keydown", "Escape",
                 "mousedown", "3"});
    auto values = client.pumpUntil("look", "1");
    EXPECT_EQ(values["forward"], "1");
    EXPECT_EQ(values["jump"], "1");
    EXPECT_EQ(values["quit"], "1");

    // Focus moves to the root window.
    const std::smatch root = [&] {
        static std::string info;
        info = client.tool({"/usr/bin/xwininfo", "-root"});
        std::smatch match;
        std::regex_search(info, match, std::regex("Window id: (0x[0-9a-f]+)"));
        return match;
    }();
    ASSERT_TRUE(root.size() == 2);
    client.tool({"/usr/bin/xdotool", "windowfocus", root[1].str()});
    values = client.pumpUntil("look", "0");
    EXPECT_EQ(values["look"], "0");
    EXPECT_EQ(values["forward"], "0");
    EXPECT_EQ(values["jump"], "0");
    EXPECT_EQ(values["quit"], "1"); // Escape is still held
    // The grab is gone: the pointer leaves the window.
    client.tool({"/usr/bin/xdotool", "mousemove", "5", "5"});
    EXPECT_TRUE(waitForPointer(server, 5, 5));
    client.tool({"/usr/bin/xdotool", "keyup", "w", "keyup", "space", "keyup", "Escape", "mouseup",
                 "3"});
}

TEST(WindowOnX, RightButtonDragIsMouseLook) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    const std::string window = std::to_string(id);
    // The window is at (320, 180): its centre is (960, 540) on the screen.
    client.tool({"/usr/bin/xdotool", "mousemove", "--sync", "400", "300"});
    client.tool({"/usr/bin/xdotool", "mousedown", "3"});
    EXPECT_EQ(client.pumpUntil("look", "1")["look"], "1");
    ASSERT_TRUE(waitForPointer(server, 960, 540)); // warped to the centre

    client.tool({"/usr/bin/xdotool", "mousemove_relative", "--", "40", "-10"});
    ASSERT_TRUE(waitForPointer(server, 1000, 530));
    auto values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "40");
    EXPECT_EQ(values["dy"], "-10");
    EXPECT_TRUE(waitForPointer(server, 960, 540));

    // Beyond 128 pixels the frame's delta is dropped, and the pointer is still warped back.
    client.tool({"/usr/bin/xdotool", "mousemove_relative", "--", "200", "0"});
    ASSERT_TRUE(waitForPointer(server, 1160, 540));
    values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "0");
    EXPECT_EQ(values["dy"], "0");
    EXPECT_TRUE(waitForPointer(server, 960, 540));

    // The pointer is confined to the window while the grab holds.
    client.tool({"/usr/bin/xdotool", "mousemove", "10", "10"});
    EXPECT_TRUE(waitForPointer(server, 320, 180));
    client.ask("look");

    client.tool({"/usr/bin/xdotool", "mouseup", "3"});
    EXPECT_EQ(client.pumpUntil("look", "0")["look"], "0");
    // The grab, warps, queries and ungrab drew no X error.
    EXPECT_EQ(client.ask("errors"), std::vector<std::string>{"errors none"});
    // Grab released: the pointer goes anywhere again.
    client.tool({"/usr/bin/xdotool", "mousemove", "10", "10"});
    EXPECT_TRUE(waitForPointer(server, 10, 10));
    values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "0");
}

TEST(WindowOnX, MouseLookUnderWslgDifferencesPositions) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server, {"WSL2_GUI_APPS_ENABLED=1"});
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    // The window is at (100, 100).
    client.tool({"/usr/bin/xdotool", "mousemove", "--sync", "300", "300"});
    client.tool({"/usr/bin/xdotool", "mousedown", "3"});
    EXPECT_EQ(client.pumpUntil("look", "1")["look"], "1");
    auto values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "0"); // the first frame only sets the reference
    EXPECT_EQ(values["dy"], "0");
    EXPECT_EQ(pointerLocation(server), (std::pair{300, 300})); // no warp
    client.tool({"/usr/bin/xdotool", "mousemove_relative", "--", "30", "20"});
    ASSERT_TRUE(waitForPointer(server, 330, 320));
    values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "30");
    EXPECT_EQ(values["dy"], "20");
    values = state(client.ask("look"));
    EXPECT_EQ(values["dx"], "0"); // no movement since
    client.tool({"/usr/bin/xdotool", "mouseup", "3"});
    EXPECT_EQ(client.pumpUntil("look", "0")["look"], "0");
}

// A window dragged partly past a screen edge: the server clamps a warp to the screen, so the
// look delta must be measured from where the pointer can be, not from the window centre, and
// the pointer must rest where a move in any direction has room before the screen edge.
TEST(WindowOnX, MouseLookWithTheWindowPartlyOffScreen) {
    struct Case {
        const char* name;
        bool wslg;
        const char* size;         // the window on the 1920 x 1080 screen
        int window_x, window_y;
        int start_x, start_y;     // pointer before the right button goes down
        int anchor_x, anchor_y;   // where the pointer rests while looking
        int move_x;               // a sideways move that has room both ways
    };
    const Case cases[] = {
        // On-screen part 1340..1919 by 180..899: its middle.
        {"warping, centre 60 px past the right edge", false, "1280 720", 1340, 180, 1800, 500,
         1630, 540, 120},
        {"warping, centre 200 px below the bottom edge", false, "1280 720", 320, 920, 900, 1000,
         960, 1000, 120},
        {"warping, centre past the top-left corner", false, "1280 720", -700, -400, 100, 100, 290,
         160, 120},
        // Only 200 x 150 px on screen: the centre warp at the start lands on the corner.
        {"warping, a small corner on screen", false, "1280 720", 1720, 930, 1800, 1000, 1820,
         1005, 90},
        {"warping, window larger than the screen", false, "2400 1400", -1000, -200, 500, 500, 700,
         540, 120},
        {"differencing, centre 60 px past the right edge", true, "1280 720", 1340, 180, 1800, 500,
         1800, 500, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb server;
        ASSERT_TRUE(server.running());
        std::vector<std::string> env;
        if (c.wslg) {
            env.push_back("WSL2_GUI_APPS_ENABLED=1");
        }
        WindowOnXvfb client(server, env);
        const std::uint32_t id = client.create(std::string(c.size) + " game");
        ASSERT_NE(id, 0u) << ::testing::PrintToString(client.creationOutput());
        client.tool({"/usr/bin/xdotool", "windowmove", "--sync", std::to_string(id),
                     std::to_string(c.window_x), std::to_string(c.window_y)});
        client.tool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(c.start_x),
                     std::to_string(c.start_y)});
        client.tool({"/usr/bin/xdotool", "mousedown", "3"});
        ASSERT_EQ(client.pumpUntil("look", "1")["look"], "1");
        // A still mouse turns nothing, frame after frame, from the first frame on.
        for (int frame = 0; frame < 3; ++frame) {
            auto values = state(client.ask("look"));
            EXPECT_EQ(values["dx"], "0") << "frame " << frame;
            EXPECT_EQ(values["dy"], "0") << "frame " << frame;
        }
        ASSERT_TRUE(waitForPointer(server, c.anchor_x, c.anchor_y));
        // Moves under the cap, away from the nearest edges and back towards them, turn the view
        // by the move, as they do with the window on screen.
        int rest_x = c.anchor_x, rest_y = c.anchor_y;
        for (const auto& [move_x, move_y] : {std::pair{-c.move_x, -10}, std::pair{c.move_x, 10}}) {
            client.tool({"/usr/bin/xdotool", "mousemove_relative", "--", std::to_string(move_x),
                         std::to_string(move_y)});
            ASSERT_TRUE(waitForPointer(server, rest_x + move_x, rest_y + move_y));
            auto values = state(client.ask("look"));
            EXPECT_EQ(values["dx"], std::to_string(move_x));
            EXPECT_EQ(values["dy"], std::to_string(move_y));
            values = state(client.ask("look"));
            EXPECT_EQ(values["dx"], "0");
            EXPECT_EQ(values["dy"], "0");
            if (c.wslg) {
                rest_x += move_x;
                rest_y += move_y;
            }
            ASSERT_TRUE(waitForPointer(server, rest_x, rest_y));
        }
        client.tool({"/usr/bin/xdotool", "mouseup", "3"});
        EXPECT_EQ(client.pumpUntil("look", "0")["look"], "0");
        EXPECT_EQ(client.ask("errors"), std::vector<std::string>{"errors none"});
    }
}

// An event libxcb read while it waited for a reply leaves nothing on the socket: an idle
// wait must learn of it from libxcb, and the pump must still deliver it.
TEST(WindowOnX, EventsReadDuringAReplyWaitAreSeenAsQueued) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    client.pumpOnce();
    EXPECT_EQ(state(client.ask("queued"))["events"], "0");

    client.tool({"/usr/bin/xdotool", "windowsize", "--sync", std::to_string(id), "640", "480"});
    client.ask("sync"); // a reply wait: the configure event moves into libxcb's queue
    auto queued = state(client.ask("queued"));
    EXPECT_EQ(queued["socket"], "0");
    EXPECT_EQ(queued["events"], "1");
    // Asking again takes nothing more and loses nothing.
    EXPECT_EQ(state(client.ask("queued"))["events"], "1");
    EXPECT_EQ(state(client.ask("pump"))["size"], "640x480");
    EXPECT_EQ(state(client.ask("queued"))["events"], "0");
    // An event still held when the window goes is freed with the connection (the
    // sanitizer build's leak check sees it otherwise).
    client.tool({"/usr/bin/xdotool", "windowsize", "--sync", std::to_string(id), "800", "600"});
    client.ask("sync");
    EXPECT_EQ(state(client.ask("queued"))["events"], "1");
}

TEST(WindowOnX, CloseRequestOutlivesAnEscapeRelease) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    const unsigned escape = keycodeOf(server, keysym::xk_escape);
    const unsigned w = keycodeOf(server, keysym::xk_w);
    ASSERT_NE(escape, 0u);
    ASSERT_NE(w, 0u);

    // Escape pressed and released in one pump: no quit request. These key events are
    // sent by a client (top bit of their code set); the W press behind them shows that the
    // pump got that far.
    sendKey(server, id, escape, "press");
    sendKey(server, id, escape, "release");
    sendKey(server, id, w, "press");
    auto values = client.pumpOnce();
    EXPECT_EQ(values["quit"], "0");
    EXPECT_EQ(values["forward"], "1");

    // The window manager's close, then an Escape release in the same pump.
    sendMessage(server, id, "32", "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    sendKey(server, id, escape, "press");
    sendKey(server, id, escape, "release");
    sendKey(server, id, w, "release");
    values = client.pumpOnce();
    EXPECT_EQ(values["quit"], "1");
    EXPECT_EQ(values["forward"], "0");
    // Nothing later takes it back.
    sendKey(server, id, escape, "press");
    sendKey(server, id, escape, "release");
    EXPECT_EQ(client.pumpOnce()["quit"], "1");
}

TEST(WindowOnX, ClientMessagesOfOtherKindsAndFormats) {
    Xvfb server;
    ASSERT_TRUE(server.running());
    WindowOnXvfb client(server);
    const std::uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    sendMessage(server, id, "32", "WM_PROTOCOLS", "WM_TAKE_FOCUS");
    sendMessage(server, id, "32", "OTHER_MESSAGE", "WM_DELETE_WINDOW");
    EXPECT_EQ(client.pumpOnce()["quit"], "0");
    // A format-8 message ends the frame's pumping; what follows it comes next frame.
    sendMessage(server, id, "8", "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    sendMessage(server, id, "32", "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    EXPECT_EQ(client.pumpOnce()["quit"], "0");
    EXPECT_EQ(client.pumpOnce()["quit"], "1");
}

} // namespace
