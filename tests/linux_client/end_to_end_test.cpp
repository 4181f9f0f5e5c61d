// The whole client against the demo servers (tools/demo/demo_world.py, tools/peers/content_server.py,
// tools/peers/game_server.py) under its own Xvfb with lavapipe and the validation layer: start-up,
// the hello on the wire, debug-port queries, screenshots against a reference raster, input,
// the chunk cache, the two ways to quit, HTTPS, and the runs that must fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/background_process.hpp"
#include "support/content_server.hpp"
#include "support/exec_child.hpp"
#include "support/loopback.hpp"
#include "support/tls_peers.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::ContentServer;
using test_support::fileText;
using test_support::freeLoopbackPort;

const std::string source_dir = GAME_SOURCE_DIR;
const std::string binary_dir = GAME_BINARY_DIR;
const std::string python = "/usr/bin/python3";

std::string tool(const std::string& name) { return source_dir + "/tools/" + name; }

std::string makeTempDir(const std::string& stem) {
    std::string pattern = "/tmp/" + stem + "-XXXXXX";
    return mkdtemp(pattern.data());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The log's messages without their "[time] " prefix.
std::vector<std::string> logMessages(const std::string& output) {
    std::vector<std::string> out;
    for (const std::string& line : lines(output)) {
        const std::size_t close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

bool hasMessage(const std::string& output, const std::string& prefix) {
    for (const std::string& message : logMessages(output)) {
        if (message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::size_t chunkRequests(const ContentServer& server) {
    std::size_t count = 0;
    for (const std::string& line : server.requestLines()) {
        count += line.find("/chunk/") != std::string::npos ? 1 : 0;
    }
    return count;
}

// The demo world written afresh, with its content server; `content_args` go to the server.
struct DemoWorld {
    explicit DemoWorld(const std::vector<std::string>& world_args = {},
                       const std::vector<std::string>& content_args = {})
        : directory(makeTempDir("e2e-world")) {
        std::vector<std::string> argv = {python, tool("demo/demo_world.py"), directory + "/world"};
        argv.insert(argv.end(), world_args.begin(), world_args.end());
        const test_support::ChildRun run = test_support::execChild(python, argv);
        const std::size_t equals = run.output.find('=');
        if (run.exit_code == 0 && equals != std::string::npos) {
            public_key = run.output.substr(equals + 1, 64);
        }
        std::vector<std::string> served = {"--root", directory + "/world"};
        served.insert(served.end(), content_args.begin(), content_args.end());
        content = std::make_unique<ContentServer>(source_dir, served);
    }
    ~DemoWorld() { fs::remove_all(directory); }

    std::string worldDir() const { return directory + "/world"; }
    std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(content->port());
    }

    std::string directory;
    std::string public_key;
    std::unique_ptr<ContentServer> content;
};

// A stats file written after a session ended.
bool sessionClosed(const nlohmann::json& stats) {
    return stats.contains("sessions_closed") && stats["sessions_closed"].get<int>() >= 1;
}

// tools/peers/game_server.py for a world; `tcp_port` 0 until it listens.
struct GameServer {
    GameServer(const DemoWorld& world, const std::string& content_url,
               const std::vector<std::string>& extra = {})
        : directory(makeTempDir("e2e-game")), stats_path(directory + "/stats.json") {
        std::vector<std::string> argv = {python, tool("peers/game_server.py"), "--world", world.worldDir(),
                                         "--content-url", content_url, "--delta-rate", "0",
                                         "--stats-file", stats_path, "--lifetime", "240"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<BackgroundProcess>(argv, std::vector<std::string>{},
                                                      directory + "/out", directory + "/err");
        // A busy machine can take its time to start Python.
        if (process->waitForOutput("listening tcp=", 120000)) {
            std::smatch match;
            const std::string out = process->output();
            if (std::regex_search(out, match, std::regex("listening tcp=(\\d+)"))) {
                tcp_port = static_cast<std::uint16_t>(std::stoi(match[1]));
            }
        }
    }
    ~GameServer() {
        process->stop();
        fs::remove_all(directory);
    }
    // The server rewrites the file while it runs: wait (bounded, generously) until `ready`
    // holds.
    nlohmann::json stats(const std::function<bool(const nlohmann::json&)>& ready =
                             [](const nlohmann::json&) { return true; }) const {
        nlohmann::json value = nlohmann::json::object();
        const std::int64_t deadline = test_support::monotonicMilliseconds() + 60000;
        while (test_support::monotonicMilliseconds() < deadline) {
            value = nlohmann::json::parse(fileText(stats_path), nullptr, false);
            if (value.is_object() && ready(value)) {
                return value;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return value.is_object() ? value : nlohmann::json::object();
    }

    std::string directory;
    std::string stats_path;
    std::unique_ptr<BackgroundProcess> process;
    std::uint16_t tcp_port = 0;
};

// The executable and its two shaders in a directory of their own (the chunk cache and the
// shaders are found beside the executable), started against a game server.
struct ClientRun {
    // `wrapper` (a tracer and its options) runs the executable when given; `arguments` follow
    // the usual ones, so a flag given there wins.
    ClientRun(const std::string& run_directory, std::uint16_t server_port,
              const std::vector<std::string>& environment, const std::string& left_out = "",
              const std::vector<std::string>& wrapper = {},
              const std::vector<std::string>& arguments = {})
        : directory(run_directory), obd_port(freeLoopbackPort()) {
        fs::create_directories(directory);
        for (const std::string file : {"linux_client", "mesh_vertex.spv", "mesh_pixel.spv"}) {
            if (file == left_out) {
                continue;
            }
            fs::copy_file(binary_dir + "/" + file, directory + "/" + file,
                          fs::copy_options::overwrite_existing);
        }
        // The validation layer and the driver keep allocations of their own until they are
        // unloaded, past where the leak check can tell whose they were; the client itself
        // has no heap.
        std::vector<std::string> env = environment;
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<std::string> argv = wrapper;
        for (const std::string& argument :
             {directory + "/linux_client", "--server-url=127.0.0.1:" + std::to_string(server_port),
              "--obd-port=" + std::to_string(obd_port)}) {
            argv.push_back(argument);
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process = std::make_unique<BackgroundProcess>(
            // Started elsewhere: the shaders and the cache are found beside the executable.
            argv, env, directory + "/stdout", directory + "/stderr", "/");
    }
    // Start-up on a very busy machine, with lavapipe, can take minutes.
    bool ready() { return process->waitForOutput("vulkan renderer initialized", 240000); }

    std::string directory;
    std::uint16_t obd_port;
    std::unique_ptr<BackgroundProcess> process;
};

// One debug-port connection: a command and its reply lines (a counted reply whole), each
// line awaited for up to `reply_ms`.
class Obd {
public:
    explicit Obd(std::uint16_t port, int reply_ms = 10000)
        : fd_(socket(AF_INET, SOCK_STREAM, 0)), reply_ms_(reply_ms) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Obd() { close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    std::vector<std::string> command(const std::string& text) {
        const std::string line = text + "\n";
        send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
        std::vector<std::string> reply{readLine()};
        std::smatch match;
        if (std::regex_search(reply[0], match, std::regex(" count=(\\d+)$")) &&
            reply[0].rfind("push ", 0) != 0) {
            for (int i = 0; i < std::stoi(match[1]); ++i) {
                reply.push_back(readLine());
            }
        }
        return reply;
    }

private:
    std::string readLine() {
        const std::int64_t deadline = test_support::monotonicMilliseconds() + reply_ms_;
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const std::int64_t left = deadline - test_support::monotonicMilliseconds();
            pollfd entry{fd_, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
                return "(no reply)";
            }
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return "(closed)";
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    int fd_;
    int reply_ms_;
    bool connected_ = false;
    std::string buffer_;
};

// Asks for the scene's instance count until it is `expected` (bounded, generously) and gives
// the last reply. The player's avatar is made in the first frame, which a debug client that
// connects as soon as the renderer is up can beat on a busy machine.
std::string awaitSceneInstances(Obd& obd, int expected) {
    const std::string wanted = "instances count=" + std::to_string(expected);
    const std::int64_t deadline = test_support::monotonicMilliseconds() + 240000;
    std::string reply;
    do {
        reply = obd.command("query scene instances")[0];
        if (reply == wanted || reply == "(closed)") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (test_support::monotonicMilliseconds() < deadline);
    return reply;
}

std::map<std::string, double> cameraFields(const std::string& line) {
    std::map<std::string, double> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
        }
    }
    return fields;
}

// The client's window by its title; a search can miss while another window comes or goes,
// so it is asked again (bounded).
std::string clientWindowId(const std::string& name = "game") {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const test_support::ChildRun run = test_support::execChild(
            "/usr/bin/xdotool", {"/usr/bin/xdotool", "search", "--name", "^" + name + "$"});
        const std::vector<std::string> found = lines(run.output);
        if (!found.empty()) {
            return found.front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// `wait_ms` bounds the wait for the exit, generously: a very busy machine tears Vulkan down
// slowly, and a fetch may hold the frame that sees the close.
void expectCleanExit(ClientRun& client, const std::string& how, int wait_ms = 240000) {
    const std::optional<int> status = client.process->waitExit(wait_ms);
    ASSERT_TRUE(status.has_value()) << how << ": the client did not end";
    EXPECT_EQ(*status, 0) << how;
    std::vector<std::string> messages = logMessages(client.process->output());
    // Only the log's own summary may follow the shut-down line.
    while (!messages.empty() && messages.back().find("dropped") != std::string::npos) {
        messages.pop_back();
    }
    ASSERT_FALSE(messages.empty()) << how;
    EXPECT_EQ(messages.back(), "client shutdown") << how;
    EXPECT_EQ(client.process->errors(), "") << how << ": the validation layer spoke";
}

std::vector<std::string> clientEnvironment(const DemoWorld& world,
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"CLIENT_INDEX_PUBLIC_KEY=" + world.public_key};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The main run: one client drives every query and input against the world, then a second
// client in the same directory reads the cache and is closed by its close button.
TEST(EndToEnd, MainRunQueriesScreenshotsInputCacheAndQuit) {
    DemoWorld world;
    ASSERT_EQ(world.public_key.size(), 64u);
    ASSERT_NE(world.content->port(), 0);
    const std::string access_key = "e2e-" + test_support::randomHex(8);
    GameServer game(world, world.url(), {"--access-key", access_key});
    ASSERT_NE(game.tcp_port, 0);
    const std::string run_dir = makeTempDir("e2e-client");
    // An empty trust anchor counts as unset: the built-in roots stay.
    const std::vector<std::string> env =
        clientEnvironment(world, {"CLIENT_ACCESS_KEY=" + access_key, "CLIENT_TRUST_ANCHOR="});

    {
        ClientRun client(run_dir, game.tcp_port, env);
        ASSERT_TRUE(client.ready()) << client.process->output();
        const std::string out = client.process->output();
        // Start-up in its order, with every chunk loaded first.
        std::vector<std::string> expected = {
            "context created", "udp socket created",
            "obd port listening on 127.0.0.1:" + std::to_string(client.obd_port),
            "tcp connected to 127.0.0.1:" + std::to_string(game.tcp_port), "session begun",
            "content.index verified", "bootstrap complete", "vulkan renderer initialized"};
        std::size_t at = 0;
        for (const std::string& message : logMessages(out)) {
            if (at < expected.size() && message.rfind(expected[at], 0) == 0) {
                ++at;
            }
        }
        EXPECT_EQ(at, expected.size()) << out;
        EXPECT_EQ(out.find(access_key), std::string::npos) << "the access key was logged";
        // A silent layer counts only when it ran.
        EXPECT_FALSE(hasMessage(out, "vk validation")) << out;

        // The hello as the server read it: the configured key, not the built-in one.
        const nlohmann::json all = game.stats([](const nlohmann::json& value) {
            return value.contains("hellos") && !value["hellos"].empty();
        });
        ASSERT_TRUE(all.contains("hellos")) << all.dump();
        const nlohmann::json hello = all["hellos"][0];
        EXPECT_EQ(hello["accepted"], true) << hello.dump();
        EXPECT_EQ(hello["protocol_version"], 4);
        EXPECT_EQ(hello["username"], "kilo");
        EXPECT_EQ(hello["access_key_length"], access_key.size());

        double spawn_x = 0.0;
        double spawn_z = 0.0;
        {
            Obd obd(client.obd_port);
            ASSERT_TRUE(obd.connected());
            const std::vector<std::string> camera = obd.command("query camera");
            std::map<std::string, double> pose = cameraFields(camera[0]);
            // The welcome's spawn, as the log's three decimals show it.
            const nlohmann::json spawn = nlohmann::json::parse(
                fileText(world.worldDir() + "/world.json"))["spawn"]["position"];
            EXPECT_NEAR(pose["pos_x"], spawn[0].get<double>(), 0.0005) << camera[0];
            EXPECT_NEAR(pose["pos_y"], spawn[1].get<double>(), 0.0005) << camera[0];
            EXPECT_NEAR(pose["pos_z"], spawn[2].get<double>(), 0.0005) << camera[0];
            spawn_x = spawn[0].get<double>();
            spawn_z = spawn[2].get<double>();
            EXPECT_EQ(obd.command("query input")[0], "input mouse_delta_x=0 mouse_delta_y=0");
            // 3 meshes; spawn room and two mirrors, four statues (11 static instances with
            // the player's avatar); no dynamic entity with the deltas off.
            EXPECT_EQ(obd.command("query scene objects")[0], "objects count=3");
            EXPECT_EQ(awaitSceneInstances(obd, 8), "instances count=8");
            EXPECT_TRUE(std::regex_match(
                obd.command("query renderer state")[0],
                std::regex("resolution=1280x720 frame=\\d+ front_face=cw cull_back=true "
                           "vertex_count=\\d+ instance_count=8 submit_count=\\d+")));
        }

        // Colour and depth against the reference raster (the tool holds the port meanwhile).
        const test_support::ChildRun check = test_support::execChild(
            python, {python, tool("oracles/world_reference.py"), "--world", world.worldDir(), "--obd-port",
                     std::to_string(client.obd_port)},
            std::nullopt, 120000);
        EXPECT_EQ(check.exit_code, 0) << check.output;
        EXPECT_NE(check.output.find("colour samples="), std::string::npos) << check.output;

        {
            // A debug client that leaves in the middle of a screenshot does not hurt.
            Obd leaving(client.obd_port);
            ASSERT_TRUE(leaving.connected());
            const std::string ask = "query renderer screenshot color\n";
            send(leaving.fd(), ask.data(), ask.size(), MSG_NOSIGNAL);
            char first[64];
            pollfd entry{leaving.fd(), POLLIN, 0};
            poll(&entry, 1, 10000);
            recv(leaving.fd(), first, sizeof first, 0);
            linger abort_close{1, 0};
            setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        }
        {
            Obd obd(client.obd_port);
            ASSERT_TRUE(obd.connected());
            EXPECT_EQ(obd.command("query camera")[0].rfind("camera pos_x=", 0), 0u);

            // Walking forward (+Z at yaw 0) through an injected key.
            EXPECT_EQ(obd.command("input key w down")[0], "ok");
            EXPECT_EQ(obd.command("query input")[0], "input w=down mouse_delta_x=0 mouse_delta_y=0");
            double z = spawn_z;
            for (int i = 0; i < 200 && z < spawn_z + 1.0; ++i) {
                z = cameraFields(obd.command("query camera")[0])["pos_z"];
            }
            EXPECT_GT(z, spawn_z + 1.0);
            EXPECT_EQ(obd.command("input key w up")[0], "ok");
            EXPECT_NEAR(cameraFields(obd.command("query camera")[0])["pos_x"], spawn_x, 0.0005);

            // An injected mouse motion turns the view: it is served before the frame's
            // update, after the window's own deltas were taken, so that update uses it.
            const double yaw = cameraFields(obd.command("query camera")[0])["yaw"];
            EXPECT_EQ(obd.command("input mouse 60 0")[0], "ok");
            double turned = yaw;
            for (int i = 0; i < 50 && turned == yaw; ++i) {
                turned = cameraFields(obd.command("query camera")[0])["yaw"];
            }
            EXPECT_NE(turned, yaw);
        }

        // Escape held in the window ends the client.
        const std::string window = clientWindowId();
        ASSERT_FALSE(window.empty());
        test_support::execChild("/usr/bin/xdotool", {"/usr/bin/xdotool", "windowfocus", "--sync", window});
        {
            // Released however the check ends: a key left down would reach later windows.
            struct EscapeHeld {
                EscapeHeld() { xdotool("keydown"); }
                ~EscapeHeld() { xdotool("keyup"); }
                static void xdotool(const char* action) {
                    test_support::execChild("/usr/bin/xdotool",
                                            {"/usr/bin/xdotool", action, "Escape"});
                }
            } escape;
            expectCleanExit(client, "Escape");
        }

        // Input datagrams: one sampled state after another, no faster than 60 a second.
        // Every datagram came before the client closed its session: wait for the file to
        // show the session closed.
        const nlohmann::json stats = game.stats(sessionClosed);
        ASSERT_GE(stats["sessions_closed"].get<int>(), 1) << stats.dump();
        const nlohmann::json input = stats["input"];
        const int datagrams = input["datagrams"];
        EXPECT_GT(datagrams, 10) << input.dump();
        EXPECT_EQ(input["accepted"], datagrams) << input.dump();
        EXPECT_EQ(input["consecutive"], datagrams - 1) << input.dump();
        for (const char* fault : {"bad_size", "malformed", "bad_token", "repeats", "tick_gaps",
                                  "history_faults"}) {
            EXPECT_EQ(input[fault], 0) << fault;
        }
        EXPECT_EQ(input["last_tick"].get<int>() - input["first_tick"].get<int>(), datagrams - 1);
        EXPECT_EQ(input["first_tick"], input["first_tick_expected"]);
        EXPECT_GT(input["keys_seen"], 0);
        const nlohmann::json records = stats["records"];
        if (records.size() >= 2) {
            const double span = records.back()["t"].get<double>() - records.front()["t"].get<double>();
            EXPECT_LE(static_cast<double>(records.size() - 1), span * 60.0 + 3.0);
        }
    }

    // The cache holds every chunk exactly as served.
    const nlohmann::json description =
        nlohmann::json::parse(fileText(world.worldDir() + "/world.json"));
    const std::size_t downloads = chunkRequests(*world.content);
    EXPECT_EQ(downloads, description["chunks"].size());
    for (const nlohmann::json& chunk : description["chunks"]) {
        const std::string slug = chunk["slug"];
        EXPECT_EQ(fileText(run_dir + "/cache/chunk/" + slug + ".chunk"),
                  fileText(world.worldDir() + "/chunk/" + slug))
            << slug;
    }

    {
        // A second run reads the cache instead of downloading, and its close button ends it.
        ClientRun again(run_dir, game.tcp_port, env);
        ASSERT_TRUE(again.ready()) << again.process->output();
        EXPECT_EQ(chunkRequests(*world.content), downloads);
        const std::string window = clientWindowId();
        ASSERT_FALSE(window.empty());
        const test_support::ChildRun sent = test_support::execChild(
            std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper",
            {"client_message_helper", window, "message", "32", "WM_PROTOCOLS", "WM_DELETE_WINDOW"});
        EXPECT_EQ(sent.exit_code, 0) << sent.output;
        expectCleanExit(again, "close button");
    }
    fs::remove_all(run_dir);
}

TEST(EndToEnd, SameWorldOverHttps) {
    test_support::TestPki pki(source_dir);
    ASSERT_TRUE(pki.ok());
    const std::string chain = pki.path("served_chain.pem");
    {
        std::ofstream out(chain);
        out << fileText(pki.path("leaf.pem")) << fileText(pki.path("inter.pem"));
    }
    DemoWorld world({}, {"--tls-cert", chain, "--tls-key", pki.path("leaf.key")});
    ASSERT_NE(world.content->port(), 0);
    GameServer game(world, world.url("https", "localhost"));
    ASSERT_NE(game.tcp_port, 0);
    const std::string run_dir = makeTempDir("e2e-https");
    ClientRun client(run_dir, game.tcp_port,
                     clientEnvironment(world, {"CLIENT_TRUST_ANCHOR=" + pki.path("root.pem")}));
    ASSERT_TRUE(client.ready()) << client.process->output();
    const test_support::ChildRun check = test_support::execChild(
        python, {python, tool("oracles/world_reference.py"), "--world", world.worldDir(), "--obd-port",
                 std::to_string(client.obd_port)},
        std::nullopt, 120000);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(chunkRequests(*world.content), 9u);
    const std::string window = clientWindowId();
    test_support::execChild(std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper",
                            {"client_message_helper", window, "message", "32", "WM_PROTOCOLS",
                             "WM_DELETE_WINDOW"});
    expectCleanExit(client, "close button over HTTPS");
    fs::remove_all(run_dir);
}

// Start-up refuses a setting it cannot use, names it and never prints its value.
TEST(EndToEnd, BadSettingsFailStartUp) {
    struct Case {
        std::string name;
        std::string variable;
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"index key not hexadecimal", "CLIENT_INDEX_PUBLIC_KEY", std::string(64, 'x'),
         "InvalidAccessKey"},
        {"index key short", "CLIENT_INDEX_PUBLIC_KEY", std::string(62, 'a'), "InvalidAccessKey"},
        {"access key too long", "CLIENT_ACCESS_KEY", std::string(65, 'k'), "InvalidAccessKey"},
        {"trust anchor missing", "CLIENT_TRUST_ANCHOR", "/nonexistent/anchor-q7.pem",
         "FileReadFailed"},
    };
    DemoWorld world;
    for (const Case& c : cases) {
        const std::string run_dir = makeTempDir("e2e-setting");
        std::vector<std::string> env = {"CLIENT_INDEX_PUBLIC_KEY=" + world.public_key};
        env.push_back(c.variable + "=" + c.value);
        ClientRun client(run_dir, freeLoopbackPort(), env);
        const std::optional<int> status = client.process->waitExit(30000);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 1) << c.name;
        const std::string out = client.process->output();
        EXPECT_TRUE(hasMessage(out, "start-up failed step=settings err=" + c.error +
                                        " setting=" + c.variable))
            << c.name << out;
        if (c.variable != "CLIENT_TRUST_ANCHOR") {
            EXPECT_EQ(out.find(c.value), std::string::npos) << c.name << ": value logged";
        }
        EXPECT_FALSE(hasMessage(out, "tcp connected")) << c.name;
        fs::remove_all(run_dir);
    }
}

// Each run waits for its event (the exit, the renderer, a reply) with bounds a very busy
// machine keeps.
TEST(EndToEnd, FailureRuns) {
    DemoWorld world;
    ASSERT_NE(world.content->port(), 0);

    {
        // No game server.
        const std::string run_dir = makeTempDir("e2e-noserver");
        const std::uint16_t port = freeLoopbackPort();
        ClientRun client(run_dir, port, clientEnvironment(world));
        EXPECT_EQ(client.process->waitExit(240000), 1);
        for (const std::string& line : {"error: tcp connect failed to 127.0.0.1:" + std::to_string(port),
                                       std::string("start-up failed step=game-connection err=ConnectFailed")}) {
            EXPECT_TRUE(hasMessage(client.process->output(), line)) << client.process->output();
        }
        fs::remove_all(run_dir);
    }
    {
        // An index signed by another key: refused, and no chunk is asked for.
        DemoWorld other({"--other-signing-key"});
        GameServer game(other, other.url());
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-badsig");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(other));
        EXPECT_EQ(client.process->waitExit(240000), 1);
        EXPECT_TRUE(hasMessage(client.process->output(), "content.index verification failed"))
            << client.process->output();
        EXPECT_EQ(chunkRequests(*other.content), 0u);
        fs::remove_all(run_dir);
    }
    {
        // A server that closes right after its welcome: no world, start-up fails.
        GameServer game(world, world.url(), {"--close-after-welcome"});
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-closes");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(world));
        EXPECT_EQ(client.process->waitExit(240000), 1) << client.process->output();
        EXPECT_TRUE(hasMessage(client.process->output(), "tcp disconnected"))
            << client.process->output();
        EXPECT_FALSE(hasMessage(client.process->output(), "vulkan renderer initialized"));
        fs::remove_all(run_dir);
    }
    {
        // A missing pixel shader ends start-up after the world is ready, before the renderer.
        GameServer game(world, world.url());
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-noshader");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(world), "mesh_pixel.spv");
        EXPECT_EQ(client.process->waitExit(240000), 1) << client.process->output();
        EXPECT_TRUE(hasMessage(client.process->output(), "bootstrap complete"));
        EXPECT_FALSE(hasMessage(client.process->output(), "vulkan renderer initialized"));
        EXPECT_EQ(client.process->errors(), "");
        fs::remove_all(run_dir);
    }
    {
        // A chunk whose bytes differ from the manifest's hash is skipped and not cached;
        // the rest of the world runs.
        GameServer game(world, world.url(), {"--wrong-chunk-hash", "1_0_1"});
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-badhash");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(world));
        ASSERT_TRUE(client.ready()) << client.process->output();
        EXPECT_TRUE(hasMessage(client.process->output(), "chunk skipped id=(1,0,1) err=ChunkHashFailed"))
            << client.process->output();
        EXPECT_FALSE(fs::exists(run_dir + "/cache/chunk/1_0_1.chunk"));
        EXPECT_TRUE(fs::exists(run_dir + "/cache/chunk/0_0_0.chunk"));
        {
            Obd obd(client.obd_port, 120000);
            EXPECT_EQ(awaitSceneInstances(obd, 7), "instances count=7");
        }
        const std::string window = clientWindowId();
        test_support::execChild(std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper",
                                {"client_message_helper", window, "message", "32", "WM_PROTOCOLS",
                                 "WM_DELETE_WINDOW"});
        expectCleanExit(client, "after a skipped chunk");
        fs::remove_all(run_dir);
    }
}

// A server that takes the connection and never answers: the bootstrap gives up after 30000
// steps of at least 1 ms, saying so every 1000.
TEST(EndToEnd, SilentServerEndsStartUpWithWorldNotReady) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0); // the kernel completes the connection; nobody reads
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    DemoWorld world;
    const std::string run_dir = makeTempDir("e2e-silent");
    ClientRun client(run_dir, ntohs(address.sin_port), clientEnvironment(world));
    EXPECT_EQ(client.process->waitExit(240000), 1);
    const std::vector<std::string> messages = logMessages(client.process->output());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "bootstrap waiting"), 30);
    for (const char* line : {"world not ready attempts=30001",
                             "start-up failed step=bootstrap err=WorldNotReady awaiting=welcome"}) {
        EXPECT_TRUE(std::find(messages.begin(), messages.end(), line) != messages.end())
            << line << "\n" << client.process->output();
    }
    close(listener);
    fs::remove_all(run_dir);
}

// One traced system call of the client's main thread, from strace -f -ttt.
struct TracedCall {
    double seconds;
    std::string name;
    std::string arguments;
    std::string result;
};

// The calls of the trace, in order: the main thread's (the one that serves the debug
// port, so the first to call `marker`), and every thread's writes to standard output.
std::vector<TracedCall> tracedCalls(const std::string& trace, const std::string& marker) {
    const std::regex line(R"(^(\d+)\s+(\d+\.\d+) (\w+)\((.*)\) = (.*)$)");
    std::vector<TracedCall> calls;
    std::string main_pid;
    for (const std::string& text : lines(trace)) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            continue;
        }
        if (main_pid.empty() && match[3] == marker) {
            main_pid = match[1];
        }
        if ((!main_pid.empty() && match[1] == main_pid) ||
            (match[3] == "write" && match[4].str().rfind("1, ", 0) == 0)) {
            calls.push_back({std::stod(match[2]), match[3], match[4], match[5]});
        }
    }
    return calls;
}

// The idle turns of a trace: the main thread's calls from the log's last unload line to the
// first debug client (or the trace's end), one debug-port accept (refused for want of a
// client) each. A turn is woken by the X connection when the wait before it returned with
// the X connection (the first descriptor of each wait) ready.
struct IdleTurns {
    std::size_t from = 0; // the first call after the last unload line
    std::size_t to = 0;   // the first accepted debug client, else the number of calls
    std::size_t turns = 0;
    std::size_t woken_by_x = 0;
    std::size_t waits = 0;
    // Turns that nothing on the X connection woke: each waited out its interval or was
    // ended by something the client itself reads.
    std::size_t quiet() const { return turns - woken_by_x; }
};

IdleTurns idleTurns(const std::vector<TracedCall>& calls) {
    IdleTurns idle{.from = calls.size(), .to = calls.size()};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "write" &&
            calls[i].arguments.find("] chunk unloaded (") != std::string::npos) {
            idle.from = i + 1;
        }
        if (calls[i].name == "accept" && calls[i].result.rfind("-1", 0) != 0) {
            idle.to = i;
            break;
        }
    }
    const std::regex first_descriptor(R"(^\[\{fd=(\d+), )");
    bool after_x_wake = false;
    for (std::size_t i = idle.from; i < idle.to; ++i) {
        const TracedCall& call = calls[i];
        if (call.name == "accept") {
            ++idle.turns;
            idle.woken_by_x += after_x_wake ? 1 : 0;
            after_x_wake = false;
        } else if (call.name == "ppoll") {
            ++idle.waits;
            std::smatch match;
            const std::string x_ready = std::regex_search(call.arguments, match, first_descriptor)
                                            ? "[{fd=" + match[1].str() + ", revents=POLLIN}]"
                                            : "(no descriptor)";
            after_x_wake = call.result.rfind("1 (", 0) == 0 && call.result.find(x_ready) != std::string::npos;
        }
    }
    return idle;
}

// With every chunk unloaded no frame is presented, so nothing paces the loop but its own
// wait: each idle turn must wait (bounded) on its sockets and the X connection, and a
// debug-port connection or command must wake it. A command carrying line breaks is
// answered as sent and logged as one line, which must not pass for the shut-down line.
TEST(EndToEnd, IdleClientWaitsPerTurnAndLogsEachCommandOnOneLine) {
    DemoWorld world;
    ASSERT_NE(world.content->port(), 0);
    GameServer game(world, world.url(), {"--unload-everything-after", "0.5"});
    ASSERT_NE(game.tcp_port, 0);
    const std::string run_dir = makeTempDir("e2e-idle");
    const std::string trace_path = game.directory + "/trace";
    ClientRun client(run_dir, game.tcp_port, clientEnvironment(world), "",
                     {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-ttt", "-e",
                      "trace=accept,ppoll,write", "-s", "64", "-o", trace_path});
    ASSERT_TRUE(client.ready()) << client.process->output() << client.process->errors();

    const auto unloaded = [&] {
        std::size_t count = 0;
        for (const std::string& message : logMessages(client.process->output())) {
            count += message.rfind("chunk unloaded (", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 1500 && unloaded() < 9; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(unloaded(), 9u) << client.process->output();
    // Idle until the trace shows a stretch of quiet idle turns, then two debug-port events:
    // a connection, and a while later a command. The frames presented before the unload may
    // still be on their way to the X server, from the Vulkan driver's own thread over the
    // window's connection: its replies make that connection readable, and wake the idle
    // turns, until the thread takes them, which a busy machine can delay for most of a
    // stretch. So the stretch lasts until 60 turns have gone without an X wake; a connection
    // left readable (events left undrained) wakes every turn and never gives one.
    const auto quietTurns = [&] { return idleTurns(tracedCalls(fileText(trace_path), "accept")).quiet(); };
    for (int i = 0; i < 2400 && quietTurns() < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(quietTurns(), 60u) << "no idle stretch of turns the X connection did not wake";
    const std::string forged = "x\n[9] client shutdown\n[9] y";
    {
        Obd obd(client.obd_port);
        ASSERT_TRUE(obd.connected());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(obd.command(forged)[0], "error unknown command");
        // It lives on and answers.
        EXPECT_EQ(obd.command("query camera")[0].rfind("camera pos_x=", 0), 0u);
    }
    const std::string window = clientWindowId();
    ASSERT_FALSE(window.empty());
    test_support::execChild(std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper",
                            {"client_message_helper", window, "message", "32", "WM_PROTOCOLS",
                             "WM_DELETE_WINDOW"});
    expectCleanExit(client, "close button while idle");

    // The log: one line per event. The forged command is one escaped line, the shut-down
    // line appears once (the last), each chunk is unloaded once, and the idle turns log
    // nothing of their own.
    const std::vector<std::string> messages = logMessages(client.process->output());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "client shutdown"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "obd cmd: x\\x0a[9] client shutdown\\x0a[9] y -> error unknown command"),
              1)
        << client.process->output();
    std::set<std::string> chunks;
    std::size_t after_unload = 0;
    bool idle = false;
    for (const std::string& message : messages) {
        if (message.rfind("chunk unloaded (", 0) == 0) {
            EXPECT_TRUE(chunks.insert(message).second) << message;
            idle = chunks.size() == 9;
        } else if (idle && message.rfind("obd cmd: ", 0) != 0) {
            ++after_unload;
        }
    }
    EXPECT_LE(after_unload, 2u) << client.process->output(); // the shut-down line, a drop line

    // The trace: from the log's last unload line to the first debug client, the turns wait
    // with a time-out of at most one frame interval, and those the X connection did not wake
    // come no faster than that interval allows. Load can only slow the turns, so their rate
    // over the stretch is judged, not single turns: one that a busy machine stretched past
    // its interval rightly goes on without a wait, and the tracer stamps each call late by as
    // much as the machine delays it. A turn that the X connection woke rightly comes early
    // and is not counted; any other early end is.
    const std::vector<TracedCall> calls = tracedCalls(fileText(trace_path), "accept");
    const IdleTurns stretch = idleTurns(calls);
    const std::size_t idle_from = stretch.from;
    const std::size_t first_client = stretch.to;
    ASSERT_LT(idle_from, first_client) << fileText(trace_path).substr(0, 4000);
    ASSERT_LT(first_client, calls.size());
    const std::regex timeout_argument(R"(\{tv_sec=0, tv_nsec=(\d+)\}, NULL, 8$)");
    for (std::size_t i = idle_from; i < first_client; ++i) {
        if (calls[i].name == "ppoll") {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(calls[i].arguments, match, timeout_argument)) << calls[i].arguments;
            EXPECT_LE(std::stol(match[1]), 16666667) << calls[i].arguments;
        }
    }
    const double span = calls[first_client].seconds - calls[idle_from].seconds;
    EXPECT_GE(stretch.turns, 10u) << "the idle stretch was not observed";
    EXPECT_GE(stretch.waits, 1u) << "of " << stretch.turns << " turns";
    EXPECT_LE(static_cast<double>(stretch.quiet()), span * 60.0 * 1.25 + 3.0)
        << stretch.turns << " turns (" << stretch.woken_by_x << " woken by the X connection) in " << span << " s";
    EXPECT_GE(stretch.quiet(), 60u) << stretch.woken_by_x << " of " << stretch.turns << " turns woken by X";

    // The debug port's connection or its command (either may land while a turn runs, but
    // hardly both) woke a wait: one returned with the listening or the client socket ready.
    const std::string listen_fd = calls[first_client].arguments.substr(
        0, calls[first_client].arguments.find(','));
    const std::string client_fd = calls[first_client].result;
    bool woken = false;
    for (std::size_t i = idle_from; i < calls.size(); ++i) {
        const std::string& result = calls[i].result;
        for (const std::string& fd : {listen_fd, client_fd}) {
            woken = woken || (calls[i].name == "ppoll" &&
                              result.find("{fd=" + fd + ", revents=POLLIN}") != std::string::npos);
        }
    }
    EXPECT_TRUE(woken) << "no wait was ended by the debug port";
    fs::remove_all(run_dir);
}

// The first index in the log's messages of one that starts with `prefix`; the count of
// messages when none does.
std::ptrdiff_t firstMessage(const std::string& output, const std::string& prefix) {
    const std::vector<std::string> messages = logMessages(output);
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
           messages.begin();
}

std::size_t countMessages(const std::string& output, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& message : logMessages(output)) {
        count += message.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The messages that end a failed client: start-up's last line or a running session's.
std::vector<std::string> endingLines(const std::string& output) {
    std::vector<std::string> found;
    for (const std::string& message : logMessages(output)) {
        if (message.rfind("start-up failed ", 0) == 0 || message.rfind("frame failed ", 0) == 0) {
            found.push_back(message);
        }
    }
    return found;
}

// Every window of that name: several clients may run at once.
std::vector<std::string> clientWindowIds(const std::string& name = "game") {
    const test_support::ChildRun run = test_support::execChild(
        "/usr/bin/xdotool", {"/usr/bin/xdotool", "search", "--name", "^" + name + "$"});
    return lines(run.output);
}

void pressCloseButton(const std::string& window) {
    test_support::execChild(std::string(GAME_TEST_HELPER_DIR) + "/client_message_helper",
                            {"client_message_helper", window, "message", "32", "WM_PROTOCOLS",
                             "WM_DELETE_WINDOW"});
}

// The frame counter as the renderer reports it.
long framesDrawn(Obd& obd) {
    std::smatch match;
    const std::string state = obd.command("query renderer state")[0];
    return std::regex_search(state, match, std::regex(" frame=(\\d+)")) ? std::stol(match[1]) : -1;
}

// Game servers that end the session or send what cannot be read: a lost running session is
// logged once while the world goes on; a frame longer than the receive buffer ends the
// client at once, at start-up or while running, with its line and status 1.
TEST(EndToEnd, GameServerThatClosesOrSendsAnImpossibleFrame) {
    DemoWorld world;
    ASSERT_NE(world.content->port(), 0);
    {
        GameServer game(world, world.url(), {"--close-after", "3"});
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-lost");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(world));
        ASSERT_TRUE(client.ready()) << client.process->output();
        ASSERT_TRUE(client.process->waitForOutput("tcp disconnected", 30000)) << client.process->output();
        {
            Obd obd(client.obd_port);
            ASSERT_TRUE(obd.connected());
            const long at_loss = framesDrawn(obd);
            // Well over a hundred frames find the dead stream again.
            long now = at_loss;
            for (int i = 0; i < 2000 && now < at_loss + 150; ++i) {
                now = framesDrawn(obd);
            }
            EXPECT_GE(now, at_loss + 150);
            EXPECT_EQ(obd.command("query scene instances")[0], "instances count=8");
        }
        pressCloseButton(clientWindowId());
        expectCleanExit(client, "after a lost session");
        const std::string out = client.process->output();
        EXPECT_EQ(countMessages(out, "tcp disconnected"), 1u) << out;
        EXPECT_EQ(countMessages(out, "tcp disconnected recv=0"), 1u) << out;
        fs::remove_all(run_dir);
    }
    struct Case {
        std::string name;
        std::vector<std::string> server_args;
        bool renderer_starts;
        std::string ending; // the line that ends the client
    };
    const std::vector<Case> cases = {
        {"at start-up, 39825 bytes", {"--impossible-frame", "39825"}, false,
         "start-up failed step=game-connection err=TcpRecvBufferFull"},
        {"while running, 4094 bytes", {"--impossible-frame", "4094", "--impossible-frame-after", "3"}, true,
         "frame failed step=game-connection err=TcpRecvBufferFull"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameServer game(world, world.url(), c.server_args);
        ASSERT_NE(game.tcp_port, 0);
        const std::string run_dir = makeTempDir("e2e-impossible");
        ClientRun client(run_dir, game.tcp_port, clientEnvironment(world));
        EXPECT_EQ(client.process->waitExit(60000), 1) << client.process->output();
        const std::string out = client.process->output();
        EXPECT_EQ(countMessages(out, "tcp recv buffer full used="), 1u) << out;
        EXPECT_EQ(endingLines(out), std::vector<std::string>{c.ending}) << out;
        EXPECT_EQ(hasMessage(out, "vulkan renderer initialized"), c.renderer_starts) << out;
        EXPECT_TRUE(hasMessage(out, "client shutdown") || !c.renderer_starts) << out;
        EXPECT_EQ(client.process->errors(), "");
        fs::remove_all(run_dir);
    }
}

// Dynamic entities the client cannot show: one whose mesh has no name and more than the
// scene has instances for. Each is left out and logged once per spawn record the server
// sends (one every 30 deltas), never once per frame; the world and the rest go on.
TEST(EndToEnd, EntitiesTheClientCannotShowAreLeftOut) {
    DemoWorld world;
    ASSERT_NE(world.content->port(), 0);
    GameServer game(world, world.url(),
                    {"--delta-rate", "30", "--extra-entity", "9", "--crowd", "12"});
    ASSERT_NE(game.tcp_port, 0);
    const std::string run_dir = makeTempDir("e2e-crowd");
    ClientRun client(run_dir, game.tcp_port, clientEnvironment(world));
    ASSERT_TRUE(client.ready()) << client.process->output();
    ASSERT_TRUE(client.process->waitForOutput("err=ArenaFull", 30000)) << client.process->output();
    {
        Obd obd(client.obd_port);
        ASSERT_TRUE(obd.connected());
        const long start = framesDrawn(obd);
        long now = start;
        for (int i = 0; i < 2000 && now < start + 120; ++i) {
            now = framesDrawn(obd);
        }
        EXPECT_GE(now, start + 120);
        EXPECT_EQ(obd.command("query scene instances")[0], "instances count=16");
    }
    pressCloseButton(clientWindowId());
    expectCleanExit(client, "beside entities left out");
    const std::string out = client.process->output();
    // The server sends no spawn round once the session has closed: wait for a write of its
    // counts that shows it closed.
    const nlohmann::json stats = game.stats(sessionClosed);
    ASSERT_GE(stats["sessions_closed"].get<int>(), 1) << stats.dump();
    const int spawn_rounds = stats["spawn_deltas"].get<int>();
    EXPECT_GE(spawn_rounds, 1);
    const std::size_t nameless = countMessages(out, "dynamic entity instance failed entity=900 err=MeshFetchFailed");
    EXPECT_GE(nameless, 1u) << out;
    EXPECT_LE(nameless, static_cast<std::size_t>(spawn_rounds)) << out;
    EXPECT_EQ(countMessages(out, "mesh fetch failed id=9"), nameless) << out;
    const std::size_t full = countMessages(out, "dynamic entity instance failed");
    EXPECT_GT(full, nameless) << out;
    // At most the 16 slots' worth per spawn round, far fewer than the frames drawn.
    EXPECT_LE(full, static_cast<std::size_t>(16 * spawn_rounds)) << out;
    for (const std::string& line : world.content->requestLines()) {
        EXPECT_EQ(line.rfind("GET /mesh/ ", 0), std::string::npos) << line;
    }
    fs::remove_all(run_dir);
}

// The request paths the content server has logged, in order.
std::vector<std::string> requestPaths(const ContentServer& server) {
    std::vector<std::string> paths;
    for (const std::string& line : server.requestLines()) {
        std::istringstream words(line);
        std::string method, path;
        words >> method >> path;
        paths.push_back(path);
    }
    return paths;
}

// Waits (bounded, generously) until `done` holds for the client's log; false if it never does,
// or the client ended without it.
bool waitForLog(ClientRun& client, const std::function<bool(const std::string&)>& done) {
    const std::int64_t deadline = test_support::monotonicMilliseconds() + 240000;
    while (test_support::monotonicMilliseconds() < deadline) {
        const bool ended = client.process->waitExit(0).has_value();
        if (done(client.process->output())) {
            return true;
        }
        if (ended) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done(client.process->output());
}

// A request that ran into the client's time-out: where its "http timeout" message lies among
// the log's messages, and the content path of the failed fetch logged after it (a line saying
// the server is unreachable may come between).
struct TimedOutRequest {
    std::size_t message;
    std::string path;
};

std::vector<TimedOutRequest> timedOutRequests(const std::vector<std::string>& messages) {
    const std::string failed = "content fetch failed path=";
    std::vector<TimedOutRequest> found;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].rfind("http timeout", 0) != 0) {
            continue;
        }
        std::string path;
        for (std::size_t next = i + 1; next < messages.size() && next <= i + 2; ++next) {
            if (messages[next].rfind(failed, 0) == 0) {
                path = messages[next].substr(failed.size());
                path = path.substr(0, path.find(' '));
                break;
            }
        }
        found.push_back({i, path});
    }
    return found;
}

// The time-outs whose failed fetch is logged too: the log is read while it is written.
std::size_t timedOutCount(const std::string& output) {
    const std::vector<TimedOutRequest> found = timedOutRequests(logMessages(output));
    return std::count_if(found.begin(), found.end(),
                         [](const TimedOutRequest& request) { return !request.path.empty(); });
}

// A debug client on a thread of its own that asks one cheap question after another for as
// long as it runs, keeping the replies. The client logs each command it serves, so its log
// shows when the port was served; a frozen frame only makes a reply late.
class DebugPortPoller {
public:
    DebugPortPoller(std::uint16_t port, std::string question)
        : obd_(port, 120000), question_(std::move(question)), thread_([this] { run(); }) {}
    ~DebugPortPoller() { stop(); }

    // Ends the question in flight at once (its reply reads as "(closed)").
    void stop() {
        running_ = false;
        shutdown(obd_.fd(), SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool connected() const { return obd_.connected(); }
    std::vector<std::string> replies() {
        const std::lock_guard lock(mutex_);
        return replies_;
    }

private:
    void run() {
        while (running_ && obd_.connected()) {
            const std::string reply = obd_.command(question_)[0];
            if (!running_) {
                break;
            }
            {
                const std::lock_guard lock(mutex_);
                replies_.push_back(reply);
            }
            if (reply == "(closed)" || reply == "(no reply)") {
                break;
            }
            // A few a second are plenty to show the port served, and keep the log small.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Obd obd_;
    std::string question_;
    std::atomic<bool> running_ = true;
    std::mutex mutex_;
    std::vector<std::string> replies_;
    std::thread thread_;
};

// The debug commands the log shows served in [from, to) of its messages.
std::ptrdiff_t debugCommandsBetween(const std::vector<std::string>& messages, std::size_t from,
                                    std::size_t to) {
    return std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(from),
                         messages.begin() + static_cast<std::ptrdiff_t>(std::min(to, messages.size())),
                         [](const std::string& m) { return m.rfind("obd cmd: ", 0) == 0; });
}

// The hold of the log's first "content server unreachable" line; -1 without one.
long unreachableHold(const std::string& output) {
    std::smatch match;
    const std::regex line(R"(content server unreachable failures=\d+ hold_ms=(\d+))");
    return std::regex_search(output, match, line) ? std::stol(match[1]) : -1;
}

// A content server that goes silent, or trickles a byte at a time, once the world is loaded:
// each request that runs into its time-out freezes the frame for what it cost, and nothing is
// fetched for at least that long after it, so the window never freezes twice back to back.
// A debug client asks its question over and over for the whole session: between any two
// time-outs, the server check's among them, the log must show the port served. The late
// manifest's first chunk times out and spends the frame's fetch budget, so the other two wait,
// untried, for later frames. When the quiet ends the second goes, and its time-out, the second
// in a row with no answer between, has the client ask the server for its index before its next
// fetch (the third chunk's try). That check gets no answer either: the server is unreachable
// after three time-outs in a row, and nothing is fetched for nine times what the check cost.
// The manifest follows the client's first input, so the avatar (made in the first frame,
// before that input is sent) is drawn whatever the machine's pace. The two runs go side by
// side.
TEST(EndToEnd, ContentServerThatGoesQuietMidSession) {
    struct Run {
        std::string mode;
        long check_cost_ms; // at least what a request costs in this mode: its bound
        std::unique_ptr<DemoWorld> world;
        std::unique_ptr<GameServer> game;
        std::unique_ptr<ClientRun> client;
        std::unique_ptr<DebugPortPoller> poller;
        std::string run_dir;
    };
    std::vector<Run> runs;
    // A silent request ends at its 10 s idle bound, a trickled one at its 30 s bound.
    for (const auto& [mode, cost] : {std::pair<std::string, long>{"silent", 10000}, {"trickle-400", 30000}}) {
        Run run;
        run.mode = mode;
        run.check_cost_ms = cost;
        run.world = std::make_unique<DemoWorld>(
            std::vector<std::string>{},
            std::vector<std::string>{"--fault", mode, "--fault-from", "/chunk/20_0_20"});
        ASSERT_NE(run.world->content->port(), 0);
        run.game = std::make_unique<GameServer>(*run.world, run.world->url(),
                                                std::vector<std::string>{"--late-manifest", "2"});
        ASSERT_NE(run.game->tcp_port, 0);
        run.run_dir = makeTempDir("e2e-quiet");
        run.client = std::make_unique<ClientRun>(run.run_dir, run.game->tcp_port, clientEnvironment(*run.world));
        runs.push_back(std::move(run));
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.mode);
        ASSERT_TRUE(run.client->ready()) << run.client->process->output();
        run.poller = std::make_unique<DebugPortPoller>(run.client->obd_port, "query scene instances");
        ASSERT_TRUE(run.poller->connected());
    }
    const std::string unreachable = "content server unreachable ";
    for (Run& run : runs) {
        SCOPED_TRACE(run.mode);
        ClientRun& client = *run.client;
        ASSERT_TRUE(waitForLog(client, [&](const std::string& out) { return hasMessage(out, unreachable); }))
            << client.process->output();
        const std::string out = client.process->output();
        // Nothing is asked for during the outage's hold: the server has seen all it will for
        // a while.
        const std::vector<std::string> requests = requestPaths(*run.world->content);
        const std::vector<std::string> messages = logMessages(out);
        const std::vector<TimedOutRequest> timed_out = timedOutRequests(messages);
        ASSERT_GE(timed_out.size(), 3u) << out;
        for (std::size_t i = 0; i + 1 < timed_out.size(); ++i) {
            EXPECT_GE(debugCommandsBetween(messages, timed_out[i].message, timed_out[i + 1].message), 1)
                << "time-outs " << i + 1 << " and " << i + 2 << " with no debug command served between\n"
                << out;
        }
        // The first late chunk timed out; the next one went when the quiet ended; the check
        // went before the third one's try, and its time-out is the server's.
        EXPECT_EQ(timed_out[0].path, "/chunk/20_0_20") << out;
        EXPECT_EQ(timed_out[1].path, "/chunk/21_0_20") << out;
        const std::size_t check = timed_out[2].message;
        EXPECT_EQ(timed_out[2].path, "") << out;
        ASSERT_LT(check + 1, messages.size()) << out;
        EXPECT_EQ(messages[check + 1].rfind("content server unreachable failures=3 hold_ms=", 0), 0u) << out;
        EXPECT_EQ(countMessages(out, unreachable), 1u) << out;
        EXPECT_GE(unreachableHold(out), 9 * run.check_cost_ms) << out;
        // Kept back by the budget, the other two said nothing until their own tries; the
        // third's try, which the check went before, found the outage's hold.
        const auto at = [&](const std::string& prefix) {
            return static_cast<std::size_t>(firstMessage(out, prefix));
        };
        for (const char* id : {"(20,0,20)", "(21,0,20)", "(22,0,20)"}) {
            EXPECT_TRUE(hasMessage(out, std::string("chunk skipped id=") + id + " err=ChunkFetchFailed"))
                << id << out;
        }
        EXPECT_GT(at("chunk skipped id=(21,0,20)"), timed_out[1].message) << out;
        EXPECT_GT(at("chunk retry id=(22,0,20)"), timed_out[1].message) << out;
        EXPECT_LT(at("chunk retry id=(22,0,20)"), check) << out;
        EXPECT_GT(at("chunk skipped id=(22,0,20)"), check + 1) << out;
        // The server saw the two late chunks, then the check, and nothing since.
        std::vector<std::string> late;
        for (const std::string& path : requests) {
            if (path.find("_0_20") != std::string::npos || !late.empty()) {
                late.push_back(path);
            }
        }
        EXPECT_EQ(late, (std::vector<std::string>{"/chunk/20_0_20", "/chunk/21_0_20", "/content/index"}))
            << ::testing::PrintToString(requests);
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.mode);
        run.poller->stop();
        // Every question was answered, and the scene kept the world: the room's three
        // instances, the four statues and the avatar once it is made.
        const std::vector<std::string> replies = run.poller->replies();
        const auto whole = std::find(replies.begin(), replies.end(), "instances count=8");
        ASSERT_NE(whole, replies.end()) << ::testing::PrintToString(replies);
        EXPECT_EQ(std::count(whole, replies.end(), "instances count=8"), replies.end() - whole)
            << ::testing::PrintToString(replies);
    }
    for (const std::string& window : clientWindowIds()) {
        pressCloseButton(window);
    }
    // Once the outage's hold is over the check is asked again, and the close may come while it
    // waits out its bound: the frame, and so the close, waits for it.
    for (Run& run : runs) {
        SCOPED_TRACE(run.mode);
        expectCleanExit(*run.client, "after a quiet content server");
        fs::remove_all(run.run_dir);
    }
}

// ---- Content faults at each kind of request ----
//
// The sparse demo world puts each kind of request in one requester's hands: its chunks hold
// only the room, so the avatar's prefab, mesh and material are fetched for the player's own
// avatar, and the framed mirror's mesh and material for the dynamic entity that wears it.
// The game server sends deltas (spawn records every second) and, a second after the client's
// first input, a manifest for three chunks the world lacks.

// The room, the player's avatar and the world's three dynamic entities.
constexpr int sweep_world_instances = 5;

// What a sweep session runs in: demo_world.py's arguments, the game server's (a case's own
// follow them) and how many instances the scene holds once the world is drawn whole.
struct SweepWorld {
    std::vector<std::string> world_args;
    std::vector<std::string> game_args;
    int instances;
};

const SweepWorld sparse_world = {
    {"--sparse"}, {"--delta-rate", "30", "--late-manifest", "1"}, sweep_world_instances};
// The full world without deltas: the spawn prefab's room and two mirrors, four statues (two
// in chunk 0_0_1, one each in -1_0_1 and 1_0_1) and the player's avatar.
constexpr int full_world_instances = 8;

struct RequestKind {
    std::string name;
    std::string path;
};

// Which request of the sparse world's session each kind is.
const std::vector<RequestKind> sweep_kinds = {
    {"first chunk", "/chunk/-1_0_-1"},          {"spawn prefab", "/prefab/spawn"},
    {"room mesh", "/mesh/room"},                {"room material", "/material/dark_green"},
    {"avatar prefab", "/prefab/avatar"},        {"avatar mesh", "/mesh/avatar"},
    {"avatar material", "/material/green"},     {"late chunk", "/chunk/20_0_20"},
    {"entity mesh", "/mesh/framed_mirror"},     {"entity material", "/material/brown"},
};

// The client's bound on a request that receives nothing, in milliseconds: what a silent
// request costs the frame at least.
constexpr long request_idle_milliseconds = 10000;
// A path's hold doubles from a second per failure in a row, up to this.
constexpr long max_path_hold_milliseconds = 30000;

// Chunks of the full world by what they hold.
const std::vector<RequestKind> full_world_kinds = {
    {"room chunk", "/chunk/0_0_0"},
    {"empty chunk", "/chunk/1_0_0"},
    {"one-statue chunk", "/chunk/-1_0_1"},
    {"two-statue chunk", "/chunk/0_0_1"},
    // Empty too, beside the empty chunk 0_0_-1 that a moved spawn puts the player in.
    {"chunk beside the moved spawn", "/chunk/1_0_-1"},
};

std::string sweepPath(const std::string& kind) {
    for (const std::vector<RequestKind>* kinds : {&sweep_kinds, &full_world_kinds}) {
        for (const RequestKind& k : *kinds) {
            if (k.name == kind) {
                return k.path;
            }
        }
    }
    ADD_FAILURE() << "no request kind " << kind;
    return "";
}

// The holds the client gave `path`, one per failed fetch of it, in order.
std::vector<long> pathHolds(const std::string& output, const std::string& path) {
    std::vector<long> holds;
    const std::string prefix = "content fetch failed path=" + path + " hold_ms=";
    for (const std::string& message : logMessages(output)) {
        if (message.rfind(prefix, 0) == 0) {
            holds.push_back(std::stol(message.substr(prefix.size())));
        }
    }
    return holds;
}

// The log's clock (whole seconds) at each message that starts with `prefix`.
std::vector<long> messageSeconds(const std::string& output, const std::string& prefix) {
    std::vector<long> seconds;
    const std::regex stamped(R"(^\[(\d+)\] (.*)$)");
    for (const std::string& line : lines(output)) {
        std::smatch match;
        if (std::regex_match(line, match, stamped) && match[2].str().rfind(prefix, 0) == 0) {
            seconds.push_back(std::stol(match[1]));
        }
    }
    return seconds;
}

// A path that fails at once, every time, is asked for again under holds that double from a
// second up to the cap: a handful of tries in its first minute, never one a frame.
void expectPacedRetries(const std::string& output, const std::string& path) {
    SCOPED_TRACE(path);
    const std::vector<long> holds = pathHolds(output, path);
    ASSERT_FALSE(holds.empty()) << output;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        EXPECT_GE(holds[i], std::min(1000L << std::min<std::size_t>(i, 5), max_path_hold_milliseconds))
            << "failure " << i + 1 << "\n" << output;
        EXPECT_LE(holds[i], max_path_hold_milliseconds) << "failure " << i + 1 << "\n" << output;
    }
    const std::vector<long> seconds = messageSeconds(output, "content fetch failed path=" + path + " ");
    const long first_minute = std::count_if(seconds.begin(), seconds.end(),
                                            [&](long at) { return at <= seconds.front() + 60; });
    EXPECT_LE(first_minute, 8) << output;
}

// The scene's instance count through the debug port; -1 without an answer.
int sceneInstances(Obd& obd) {
    std::smatch match;
    const std::string reply = obd.command("query scene instances")[0];
    return std::regex_search(reply, match, std::regex("^instances count=(\\d+)$")) ? std::stoi(match[1]) : -1;
}

// One session of the sweep: its world served with the content fault asked for.
// `content_extra` and `game_extra` go to the content and the game server after the fault's
// own arguments.
struct FaultRun {
    FaultRun(const std::string& kind_name, const std::string& fault_mode, int fault_count,
             const std::vector<std::string>& content_extra = {},
             const std::vector<std::string>& game_extra = {}, const SweepWorld& served = sparse_world)
        : kind(kind_name), mode(fault_mode), count(fault_count), shape(served) {
        std::vector<std::string> content_args;
        if (!mode.empty()) {
            content_args = {"--fault", mode, "--fault-from", sweepPath(kind)};
            if (count > 0) {
                content_args.insert(content_args.end(), {"--fault-count", std::to_string(count)});
            }
        }
        content_args.insert(content_args.end(), content_extra.begin(), content_extra.end());
        std::vector<std::string> game_args = shape.game_args;
        game_args.insert(game_args.end(), game_extra.begin(), game_extra.end());
        world = std::make_unique<DemoWorld>(shape.world_args, content_args);
        game = std::make_unique<GameServer>(*world, world->url(), game_args);
        run_dir = makeTempDir("e2e-sweep");
        if (world->content->port() != 0 && game->tcp_port != 0) {
            client = std::make_unique<ClientRun>(run_dir, game->tcp_port, clientEnvironment(*world));
        }
    }
    ~FaultRun() { fs::remove_all(run_dir); }
    std::string name() const {
        return kind + ", " + (mode.empty() ? "no fault" : mode) +
               (count > 0 ? " for " + std::to_string(count) : " from then on");
    }

    std::string kind;
    std::string mode;
    int count;
    SweepWorld shape;
    std::unique_ptr<DemoWorld> world;
    std::unique_ptr<GameServer> game;
    std::string run_dir;
    std::unique_ptr<ClientRun> client;
};

// Waits (bounded, generously: many sessions share the machine) until the client's world
// holds every instance, then shows that it still draws. Gives the test's clock when the
// whole world was first seen.
std::int64_t expectWholeWorldDrawn(FaultRun& run) {
    ClientRun& client = *run.client;
    EXPECT_TRUE(client.process->waitForOutput("vulkan renderer initialized", 240000))
        << client.process->output();
    Obd obd(client.obd_port);
    EXPECT_TRUE(obd.connected());
    if (!obd.connected()) {
        return -1;
    }
    int instances = -1;
    std::int64_t whole_at = -1;
    const std::int64_t deadline = test_support::monotonicMilliseconds() + 240000;
    while (test_support::monotonicMilliseconds() < deadline && !client.process->waitExit(0)) {
        instances = sceneInstances(obd);
        if (instances == run.shape.instances) {
            whole_at = test_support::monotonicMilliseconds();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(instances, run.shape.instances) << client.process->output();
    const long frame = framesDrawn(obd);
    long now = frame;
    for (int i = 0; i < 3000 && now < frame + 30; ++i) {
        now = framesDrawn(obd);
    }
    EXPECT_GE(now, frame + 30) << "it no longer draws";
    return whole_at;
}

// One session of the sweep: the fault, and what its log must show of it.
struct SweepCase {
    std::string kind, mode;
    int count; // faulted requests before the server recovers; 0: it never does
    std::vector<std::string> lines;
    std::vector<std::string> content_extra = {}; // more content-server arguments
    std::vector<std::string> game_extra = {};    // more game-server arguments
    SweepWorld world = sparse_world;
};

// Starts every case's session; they run side by side.
std::vector<std::unique_ptr<FaultRun>> startSweep(const std::vector<SweepCase>& cases) {
    std::vector<std::unique_ptr<FaultRun>> runs;
    for (const SweepCase& c : cases) {
        runs.push_back(
            std::make_unique<FaultRun>(c.kind, c.mode, c.count, c.content_extra, c.game_extra, c.world));
    }
    return runs;
}

// Each session must reach its whole world, draw on, and quit with status 0 and "client
// shutdown" last when its close button is pressed.
void expectEachSessionOutlivesItsFault(std::vector<std::unique_ptr<FaultRun>>& runs,
                                       const std::vector<SweepCase>& cases) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        FaultRun& run = *runs[i];
        SCOPED_TRACE(run.name());
        ASSERT_TRUE(run.client) << "its servers did not start";
        expectWholeWorldDrawn(run);
        const std::string out = run.client->process->output();
        for (const std::string& line : cases[i].lines) {
            EXPECT_TRUE(hasMessage(out, line)) << line << "\n" << out;
        }
        // The fault was met at its own request, and held that path: a second after a
        // failure that returned at once, at least the time-out's cost after a silent one. A
        // slow answer is no failure, and holds nothing.
        if (!run.mode.empty()) {
            const std::vector<std::string> paths = requestPaths(*run.world->content);
            EXPECT_NE(std::find(paths.begin(), paths.end(), sweepPath(run.kind)), paths.end());
            if (run.mode.rfind("stall-", 0) == 0) {
                continue;
            }
            const std::vector<long> holds = pathHolds(out, sweepPath(run.kind));
            EXPECT_FALSE(holds.empty()) << out;
            if (!holds.empty() && run.mode == "silent") {
                EXPECT_GE(holds.front(), request_idle_milliseconds) << out;
            } else if (!holds.empty()) {
                // A second, or what the failure took if longer, which a busy machine may
                // stretch, but never a silent request's time-out.
                EXPECT_GE(holds.front(), 1000) << out;
                EXPECT_LT(holds.front(), request_idle_milliseconds) << out;
            }
        }
    }
    for (const std::string& window : clientWindowIds()) {
        pressCloseButton(window);
    }
    for (std::unique_ptr<FaultRun>& run : runs) {
        SCOPED_TRACE(run->name());
        expectCleanExit(*run->client, "after the fault");
    }
}

// Runs the cases side by side; each must outlive its fault.
void sweep(const std::vector<SweepCase>& cases) {
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    expectEachSessionOutlivesItsFault(runs, cases);
}

// A fault-free session of the sparse world makes each kind of request once, by its own
// requester: the room's prefab, mesh and material at start-up, the avatar's after them, the
// entity's and the late chunk's after the avatar's (the late chunk, which the server lacks,
// again under its own hold). The sweeps below fault each of these requests.
TEST(ContentFaultSweep, ASessionMakesEachKindOfRequestOnce) {
    std::vector<std::unique_ptr<FaultRun>> runs;
    runs.push_back(std::make_unique<FaultRun>("first chunk", "", 0));
    FaultRun& run = *runs.front();
    ASSERT_TRUE(run.client);
    ASSERT_TRUE(run.client->process->waitForOutput("chunk skipped id=(22,0,20)", 240000))
        << run.client->process->output();
    expectEachSessionOutlivesItsFault(runs, {{"first chunk", "", 0, {}}});
    const std::vector<std::string> paths = requestPaths(*run.world->content);
    const auto at = [&](const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) - paths.begin();
    };
    for (const RequestKind& kind : sweep_kinds) {
        SCOPED_TRACE(kind.name);
        // The late chunk is not on the server: it is asked for again, under a hold that
        // doubles from a second, for as long as the horizon names it.
        if (kind.name == "late chunk") {
            EXPECT_GE(std::count(paths.begin(), paths.end(), kind.path), 1);
            EXPECT_LE(std::count(paths.begin(), paths.end(), kind.path), 9) << ::testing::PrintToString(paths);
            continue;
        }
        EXPECT_EQ(std::count(paths.begin(), paths.end(), kind.path), 1) << ::testing::PrintToString(paths);
    }
    EXPECT_EQ(std::find_if(paths.begin(), paths.end(),
                           [](const std::string& p) { return p.rfind("/chunk/", 0) == 0; }) -
                  paths.begin(),
              at(sweepPath("first chunk")));
    for (const char* world : {"first chunk", "spawn prefab", "room mesh", "room material"}) {
        EXPECT_LT(at(sweepPath(world)), at(sweepPath("avatar prefab"))) << world;
    }
    EXPECT_LT(at(sweepPath("spawn prefab")), at(sweepPath("room mesh")));
    EXPECT_LT(at(sweepPath("room mesh")), at(sweepPath("room material")));
    EXPECT_LT(at(sweepPath("avatar prefab")), at(sweepPath("avatar mesh")));
    EXPECT_LT(at(sweepPath("avatar mesh")), at(sweepPath("avatar material")));
    for (const char* later : {"entity mesh", "entity material", "late chunk"}) {
        EXPECT_LT(at(sweepPath("avatar material")), at(sweepPath(later))) << later;
    }
    EXPECT_LT(at(sweepPath("entity mesh")), at(sweepPath("entity material")));
}

// The player's avatar survives a stalled, reset and refused request for each of its files:
// the session draws on without it and it appears once the server answers again.
TEST(ContentFaultSweep, TheAvatarWaitsOutAFaultAtEachOfItsRequests) {
    const std::vector<SweepCase> cases = {
        {"avatar prefab", "silent", 1,
         {"prefab fetch failed id=3", "avatar waits err=AvatarPrefabFetchFailed"}},
        {"avatar prefab", "reset", 1, {"avatar waits err=AvatarPrefabFetchFailed"}},
        {"avatar prefab", "status-500", 1, {"avatar waits err=AvatarPrefabFetchFailed"}},
        {"avatar mesh", "reset", 1, {"mesh fetch failed id=3", "avatar waits err=MeshFetchFailed"}},
        {"avatar mesh", "status-500", 1, {"mesh fetch failed id=3", "avatar waits err=MeshFetchFailed"}},
        {"avatar material", "reset", 1, {"material fetch failed id=4", "avatar waits err=MaterialFetchFailed"}},
        {"avatar material", "status-500", 1,
         {"material fetch failed id=4", "avatar waits err=MaterialFetchFailed"}},
    };
    sweep(cases);
}

// A dynamic entity whose mesh or material cannot be fetched (stalled, reset or refused) is
// left out, and made by a later spawn record once the server answers again.
TEST(ContentFaultSweep, AnEntityIsMadeOnceItsContentCanBeFetched) {
    const std::vector<SweepCase> cases = {
        {"entity mesh", "silent", 1,
         {"mesh fetch failed id=2", "dynamic entity instance failed entity=103 err=MeshFetchFailed"}},
        {"entity mesh", "reset", 1,
         {"mesh fetch failed id=2", "dynamic entity instance failed entity=103 err=MeshFetchFailed"}},
        {"entity mesh", "status-500", 1, {"dynamic entity instance failed entity=103 err=MeshFetchFailed"}},
        {"entity material", "reset", 1,
         {"material fetch failed id=6", "dynamic entity instance failed entity=103 err=MaterialFetchFailed"}},
        {"entity material", "status-500", 1,
         {"dynamic entity instance failed entity=103 err=MaterialFetchFailed"}},
    };
    sweep(cases);
}

// Chunks: a late chunk whose server stalls, resets or refuses is skipped while the world
// draws on, and what else was asked for meanwhile comes once the server recovers; a refused
// first chunk is skipped and start-up goes on with the rest. Before the world is ready a
// server that fails for good ends start-up, always with a line that says why.
TEST(ContentFaultSweep, AChunkFaultSkipsTheChunkOrEndsStartUpWithItsLine) {
    const std::vector<SweepCase> survivors = {
        {"late chunk", "silent", 1,
         {"chunk skipped id=(20,0,20) err=ChunkFetchFailed", "chunk skipped id=(22,0,20) err=ChunkFetchFailed"}},
        {"late chunk", "reset", 1, {"chunk skipped id=(20,0,20) err=ChunkFetchFailed", "chunk skipped id=(22,0,20)"}},
        {"late chunk", "status-500", 1, {"chunk skipped id=(20,0,20) err=ChunkFetchFailed", "chunk skipped id=(22,0,20)"}},
        {"first chunk", "status-500", 1, {"chunk skipped id=(-1,0,-1) err=ChunkFetchFailed"}},
    };
    // Failed start-up requests are asked for again under their holds until the bootstrap
    // runs out of steps; the last line says what the world still waited for.
    struct Ending {
        std::string kind, mode, line;
    };
    const std::vector<Ending> endings = {
        {"first chunk", "reset", "start-up failed step=bootstrap err=WorldNotReady awaiting=first-chunk"},
        {"spawn prefab", "status-500",
         "start-up failed step=bootstrap err=WorldNotReady awaiting=scene-content"},
    };
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(survivors);
    std::vector<std::unique_ptr<FaultRun>> ended;
    for (const Ending& e : endings) {
        ended.push_back(std::make_unique<FaultRun>(e.kind, e.mode, 0));
    }
    for (std::size_t i = 0; i < survivors.size(); ++i) {
        // The late chunks arrive after the world: wait for their last skip.
        if (survivors[i].kind == "late chunk" && runs[i]->client) {
            EXPECT_TRUE(runs[i]->client->process->waitForOutput("chunk skipped id=(22,0,20)", 240000))
                << runs[i]->name() << runs[i]->client->process->output();
        }
    }
    expectEachSessionOutlivesItsFault(runs, survivors);
    for (std::size_t i = 0; i < endings.size(); ++i) {
        FaultRun& run = *ended[i];
        SCOPED_TRACE(run.name());
        ASSERT_TRUE(run.client);
        EXPECT_EQ(run.client->process->waitExit(240000), 1) << run.client->process->output();
        const std::string out = run.client->process->output();
        EXPECT_TRUE(hasMessage(out, "world not ready attempts=30001")) << out;
        EXPECT_EQ(endingLines(out), std::vector<std::string>{endings[i].line}) << out;
        EXPECT_FALSE(hasMessage(out, "vulkan renderer initialized")) << out;
        EXPECT_EQ(run.client->process->errors(), "");
        // Never asked for every frame, however long start-up waits for it.
        expectPacedRetries(out, sweepPath(run.kind));
    }
}

// Where `path` is asked for the `nth` time (from 1) in the content server's log; the log's
// length when it never is.
std::ptrdiff_t nthRequest(const std::vector<std::string>& paths, const std::string& path, int nth) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path && --nth == 0) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return static_cast<std::ptrdiff_t>(paths.size());
}

// One failed start-up request costs its path one hold, not the session: a chunk, or the
// room's prefab, mesh or material, reset, refused or left unanswered once, is asked for
// again during the bootstrap, which waits for the room rather than judge the scene empty,
// and the whole world is drawn. The path is asked for twice: the failure and the answer.
TEST(ContentFaultSweep, OneFailedStartUpRequestCostsOneHold) {
    const std::vector<std::string> first_chunk = {"chunk skipped id=(-1,0,-1) err=ChunkFetchFailed",
                                                  "chunk retry id=(-1,0,-1)", "chunk loaded (-1,0,-1)"};
    const std::vector<SweepCase> cases = {
        {"first chunk", "reset", 1, first_chunk},
        {"first chunk", "silent", 1, first_chunk},
        {"spawn prefab", "status-500", 1,
         {"chunk skipped id=(0,0,0) err=PrefabFetchFailed", "chunk retry id=(0,0,0)"}},
        {"room mesh", "reset", 1, {"chunk skipped id=(0,0,0) err=MeshFetchFailed", "chunk retry id=(0,0,0)"}},
        {"room mesh", "silent", 1, {"chunk skipped id=(0,0,0) err=MeshFetchFailed", "chunk retry id=(0,0,0)"}},
        {"room material", "reset", 1,
         {"chunk skipped id=(0,0,0) err=MaterialFetchFailed", "chunk retry id=(0,0,0)"}},
    };
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    // A failed first chunk is not the room: start-up may end before it is asked for again.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        for (const std::string& line : cases[i].lines) {
            EXPECT_TRUE(runs[i]->client && runs[i]->client->process->waitForOutput(line, 240000))
                << runs[i]->name() << ": " << line;
        }
    }
    expectEachSessionOutlivesItsFault(runs, cases);
    for (const std::unique_ptr<FaultRun>& run : runs) {
        SCOPED_TRACE(run->name());
        const std::vector<std::string> paths = requestPaths(*run->world->content);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), sweepPath(run->kind)), 2)
            << ::testing::PrintToString(paths);
        const std::string out = run->client->process->output();
        const std::ptrdiff_t complete = firstMessage(out, "bootstrap complete");
        EXPECT_LT(complete, static_cast<std::ptrdiff_t>(logMessages(out).size())) << out;
        EXPECT_LT(firstMessage(out, "chunk loaded (0,0,0)"), complete) << out;
    }
}

// The world heals without the player moving.
// - One path that keeps failing while the server serves every other holds back nothing
//   else: the avatar's prefab reset three times (the entity's mesh is fetched before the
//   avatar's last failed try, and the prefab's holds double), the entity's mesh stalled
//   (the late manifest that came during the stall is asked for during the mesh's hold).
// - Two paths broken for good: a chunk the game server names meanwhile is asked for and
//   loaded at once, and each broken path is asked for again under its own doubling hold.
// - What an outage held back arrives once the server is back: a manifest unloads the room's
//   chunk and asks for it again just as the server resets three requests in a row; or the
//   server is stopped, the manifest comes, connections are refused until the room's prefab
//   has been held for the longest hold (30 s, about half a minute into the outage), and the
//   server is started again on the same port: the room is back within that hold, give or
//   take a busy machine.
TEST(ContentFaultSweep, TheWorldHealsWithoutThePlayerMoving) {
    const std::vector<std::string> only = {"--fault-only"};
    const std::vector<SweepCase> cases = {
        {"avatar prefab", "reset", 3, {"avatar waits err=AvatarPrefabFetchFailed"}, only},
        {"entity mesh", "silent", 1, {"dynamic entity instance failed entity=103 err=MeshFetchFailed"}, only},
        {"spawn prefab", "reset", 3,
         {"chunk unloaded (0,0,0)", "chunk skipped id=(0,0,0) err=PrefabFetchFailed", "chunk retry id=(0,0,0)"},
         {"--fault-skip", "1"}, {"--reload-manifest", "2"}},
        {"spawn prefab", "", 0,
         {"chunk unloaded (0,0,0)", "chunk skipped id=(0,0,0) err=PrefabFetchFailed", "chunk retry id=(0,0,0)"}},
    };
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    FaultRun broken("avatar prefab", "reset", 0, {"--fault-from", sweepPath("entity mesh"), "--fault-only"},
                    {"--withhold-chunk", "1_0_1"});
    ASSERT_TRUE(broken.client) << "its servers did not start";

    // The last session's server goes away once its world is whole, and the manifest follows.
    FaultRun& outage = *runs.back();
    ASSERT_TRUE(outage.client);
    expectWholeWorldDrawn(outage);
    const std::string port = std::to_string(outage.world->content->port());
    outage.world->content.reset();
    ASSERT_EQ(kill(outage.game->process->pid(), SIGUSR2), 0);

    {
        // Meanwhile: once each broken path has failed four times in a row, the game server
        // names the chunk it held back.
        SCOPED_TRACE(broken.name());
        ClientRun& client = *broken.client;
        const std::vector<std::string> broken_paths = {sweepPath("avatar prefab"), sweepPath("entity mesh")};
        ASSERT_TRUE(waitForLog(client, [&](const std::string& out) {
            return pathHolds(out, broken_paths[0]).size() >= 4 && pathHolds(out, broken_paths[1]).size() >= 4;
        })) << client.process->output();
        const std::vector<std::string> before = requestPaths(*broken.world->content);
        EXPECT_EQ(std::count(before.begin(), before.end(), "/chunk/1_0_1"), 0);
        const std::int64_t named_at = test_support::monotonicMilliseconds();
        ASSERT_EQ(kill(broken.game->process->pid(), SIGUSR2), 0);
        ASSERT_TRUE(client.process->waitForOutput("chunk loaded (1,0,1)", 240000)) << client.process->output();
        // Resets return at once and hold only their own paths, so nothing keeps it back: it
        // goes in the frame that reads the manifest. The bound leaves a busy machine room.
        EXPECT_LT(test_support::monotonicMilliseconds() - named_at, 30000) << client.process->output();
        const std::vector<std::string> after = requestPaths(*broken.world->content);
        EXPECT_EQ(std::count(after.begin(), after.end(), "/chunk/1_0_1"), 1) << ::testing::PrintToString(after);
        // The broken paths stay broken: the scene holds the room and the two other entities,
        // still without the avatar and the framed mirror's entity.
        Obd obd(client.obd_port);
        ASSERT_TRUE(obd.connected());
        EXPECT_EQ(sceneInstances(obd), sweep_world_instances - 2) << client.process->output();
        const std::string out = client.process->output();
        for (const std::string& path : broken_paths) {
            expectPacedRetries(out, path);
        }
    }

    // The room's prefab is refused until its hold reaches the longest; then the server comes
    // back on its port, and the room within that hold.
    const std::string longest =
        "content fetch failed path=/prefab/spawn hold_ms=" + std::to_string(max_path_hold_milliseconds);
    ASSERT_TRUE(outage.client->process->waitForOutput(longest, 240000)) << outage.client->process->output();
    outage.world->content = std::make_unique<ContentServer>(
        source_dir, std::vector<std::string>{"--root", outage.world->worldDir(), "--port", port});
    ASSERT_NE(outage.world->content->port(), 0);
    const std::int64_t back_at = test_support::monotonicMilliseconds();
    {
        SCOPED_TRACE(outage.name());
        const std::int64_t whole_at = expectWholeWorldDrawn(outage);
        EXPECT_GE(whole_at, back_at);
        EXPECT_LT(whole_at - back_at, 2 * max_path_hold_milliseconds) << outage.client->process->output();
        expectPacedRetries(outage.client->process->output(), sweepPath("spawn prefab"));
    }

    // The reloaded room of the third session is asked for again once its reset ends.
    ASSERT_TRUE(runs[2]->client);
    ASSERT_TRUE(runs[2]->client->process->waitForOutput("chunk retry id=(0,0,0)", 240000))
        << runs[2]->client->process->output();

    expectEachSessionOutlivesItsFault(runs, cases);
    expectCleanExit(*broken.client, "with two paths broken");
    const std::vector<std::string> avatar = requestPaths(*runs[0]->world->content);
    EXPECT_LT(nthRequest(avatar, sweepPath("entity mesh"), 1), nthRequest(avatar, sweepPath("avatar prefab"), 3))
        << ::testing::PrintToString(avatar);
    EXPECT_EQ(pathHolds(runs[0]->client->process->output(), sweepPath("avatar prefab")).size(), 3u);
    expectPacedRetries(runs[0]->client->process->output(), sweepPath("avatar prefab"));
    const std::vector<std::string> entity = requestPaths(*runs[1]->world->content);
    EXPECT_LT(nthRequest(entity, sweepPath("late chunk"), 1), nthRequest(entity, sweepPath("entity mesh"), 2))
        << ::testing::PrintToString(entity);
    // The room came back after one failed try and an answer, or a few more if the retry
    // met the rest of the reset.
    const std::vector<std::string> reloaded = requestPaths(*runs[2]->world->content);
    EXPECT_LE(std::count(reloaded.begin(), reloaded.end(), sweepPath("spawn prefab")), 5)
        << ::testing::PrintToString(reloaded);
}

// The time-outs logged from message `from` on, before the first message that starts with
// `until` (all of them when none does).
std::size_t timeOutsBetween(const std::string& output, std::size_t from, const std::string& until) {
    const std::size_t end = static_cast<std::size_t>(firstMessage(output, until));
    std::size_t count = 0;
    for (const TimedOutRequest& request : timedOutRequests(logMessages(output))) {
        count += request.message >= from && request.message < end ? 1 : 0;
    }
    return count;
}

// The chunk 1_0_1, which the game server held back, was named when the log held `named_after`
// messages: it is asked for once, before more than one further time-out (only of
// `silent_paths`, or a check's), and loads.
void expectNamedChunkComesWithinOneTimeOut(FaultRun& run, std::size_t named_after,
                                           const std::vector<std::string>& silent_paths) {
    ClientRun& client = *run.client;
    const auto timedOutMeanwhile = [&](const std::string& out) {
        return timeOutsBetween(out, named_after, "chunk loaded (1,0,1)");
    };
    waitForLog(client, [&](const std::string& out) {
        return hasMessage(out, "chunk loaded (1,0,1)") || timedOutMeanwhile(out) > 1;
    });
    const std::string out = client.process->output();
    EXPECT_LE(timedOutMeanwhile(out), 1u) << out;
    ASSERT_TRUE(hasMessage(out, "chunk loaded (1,0,1)")) << out;
    for (const TimedOutRequest& request : timedOutRequests(logMessages(out))) {
        EXPECT_TRUE(request.path.empty() ||
                    std::find(silent_paths.begin(), silent_paths.end(), request.path) != silent_paths.end())
            << request.path;
    }
    const std::vector<std::string> after = requestPaths(*run.world->content);
    EXPECT_EQ(std::count(after.begin(), after.end(), "/chunk/1_0_1"), 1) << ::testing::PrintToString(after);
}

// Three paths silent for good in the full world (--fault-only: every other path is served):
// the chunk beside the room and the two statue chunks beyond it.
// - At start-up, before the first frame, a time-out holds only its own path: each of them is
//   asked for in turn and times out (the server, asked for its index after the second, answers),
//   and start-up goes on without them: the room, every other chunk and the player's avatar
//   come, and only the silent chunks' three statues are missing.
// - Mid-session, once all three are known to be silent (each has timed out, and a retry of one
//   of them has timed out again), the game server names a chunk it held back. Retries of
//   known-silent paths wait behind new content and never make the quiet longer than their
//   own cost, so the chunk is asked for before more than one further time-out (a retry may
//   be under way when it is named) and loads.
TEST(ContentFaultSweep, PathsSilentForGoodHoldBackNothingElse) {
    const std::vector<std::string> silent_paths = {sweepPath("empty chunk"), sweepPath("one-statue chunk"),
                                                   sweepPath("two-statue chunk")};
    const std::vector<std::string> silent_for_good = {"--fault-from", silent_paths[1], "--fault-from",
                                                      silent_paths[2], "--fault-only"};
    // The room's three instances, the fourth statue and the avatar.
    const SweepWorld without_statues = {{}, {}, full_world_instances - 3};
    std::vector<std::string> served = {"bootstrap complete"};
    for (const char* id : {"(-1,0,-1)", "(0,0,-1)", "(1,0,-1)", "(-1,0,0)", "(0,0,0)", "(1,0,1)"}) {
        served.push_back(std::string("chunk loaded ") + id);
    }
    const std::vector<SweepCase> cases = {
        {"empty chunk", "silent", 0, served, silent_for_good, {}, without_statues},
    };
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    FaultRun named("empty chunk", "silent", 0, silent_for_good, {"--withhold-chunk", "1_0_1"},
                   without_statues);
    ASSERT_TRUE(named.client) << "its servers did not start";

    {
        SCOPED_TRACE(named.name());
        ClientRun& client = *named.client;
        ASSERT_TRUE(waitForLog(client, [&](const std::string& out) {
            std::set<std::string> seen;
            for (const TimedOutRequest& request : timedOutRequests(logMessages(out))) {
                if (seen.size() == silent_paths.size() && seen.contains(request.path)) {
                    return true;
                }
                if (!request.path.empty()) {
                    seen.insert(request.path);
                }
            }
            return false;
        })) << client.process->output();
        const std::size_t named_after = logMessages(client.process->output()).size();
        const std::vector<std::string> before = requestPaths(*named.world->content);
        EXPECT_EQ(std::count(before.begin(), before.end(), "/chunk/1_0_1"), 0);
        ASSERT_EQ(kill(named.game->process->pid(), SIGUSR2), 0);
        expectNamedChunkComesWithinOneTimeOut(named, named_after, silent_paths);
        const std::string out = client.process->output();
        Obd obd(client.obd_port);
        ASSERT_TRUE(obd.connected());
        EXPECT_EQ(sceneInstances(obd), without_statues.instances) << out;
    }

    expectEachSessionOutlivesItsFault(runs, cases);
    expectCleanExit(*named.client, "with three paths silent");
    for (FaultRun* run : {runs.front().get(), &named}) {
        SCOPED_TRACE(run->name());
        const std::string out = run->client->process->output();
        EXPECT_FALSE(hasMessage(out, "world not ready")) << out;
        for (const std::string& path : silent_paths) {
            const std::string slug = path.substr(path.rfind('/') + 1);
            EXPECT_FALSE(fs::exists(run->run_dir + "/cache/chunk/" + slug + ".chunk")) << slug;
        }
    }
}

// The full world's chunks around the room's, in its manifest's order: what the game server can
// hold back from the first manifest and name mid-session, each a real fetch.
const std::vector<std::string> chunks_around_the_room = {"-1_0_-1", "0_0_-1", "1_0_-1", "-1_0_0",
                                                         "1_0_0",   "-1_0_1", "0_0_1",  "1_0_1"};

// The log's name of a chunk, "(x,y,z)", from its slug "x_y_z".
std::string chunkId(const std::string& slug) {
    std::string id = slug;
    std::replace(id.begin(), id.end(), '_', ',');
    return "(" + id + ")";
}

// Where each message that starts with `prefix` lies among the messages, from `from` on.
std::vector<std::size_t> messagesFrom(const std::vector<std::string>& messages, std::size_t from,
                                      const std::string& prefix) {
    std::vector<std::size_t> found;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].rfind(prefix, 0) == 0) {
            found.push_back(i);
        }
    }
    return found;
}

// A time-out that follows another with no answer between has the client ask the content server
// for its index before its next fetch: any answer says the paths are silent, not the server, and
// nothing waits beyond each path's own hold and the quiet; none is an outage. And once a frame's
// fetches have taken its budget, it begins no more content: slow answers come a frame at a time,
// with the debug port served between. The sessions go side by side in the full world.
// - Start-up: the player spawns in the empty chunk 0_0_-1, whose neighbours 1_0_-1 and -1_0_0
//   are silent for good. Before the first frame a time-out holds only its own path: the second
//   is asked for at once, the check right after it is answered, and the rest of the world comes.
// - Mid-session: the late manifest's three chunks are silent for good. After the second time-out
//   the game server names a chunk it held back; the check is answered, so the chunk goes when
//   the quiet ends, nearest the player first, and loads, rather than wait out an outage.
// - Chunks held back and named once the world without them is drawn, while the server
//   - goes silent for the first two of them and the check after them, then serves again:
//     nothing but the check is asked for until the outage's hold is over, the check is asked
//     first then, and the chunks follow it;
//   - answers everything slowly from the first of eight on: each frame begins one, the debug
//     port is served between, and none of them is logged as failed or skipped;
//   - does both with eight: what the outage kept back comes the same way once it is over.
TEST(ContentFaultSweep, TheServerIsAskedWhetherItIsThereAndSlowContentGoesAFrameAtATime) {
    const SweepWorld full_world = {{}, {}, full_world_instances};
    const std::string unreachable = "content server unreachable ";
    const std::string slow = "stall-3000"; // far beyond a frame's budget
    const std::vector<std::string> beside_spawn = {sweepPath("chunk beside the moved spawn"), "/chunk/-1_0_0"};
    const std::vector<std::string> late_paths = {sweepPath("late chunk"), "/chunk/21_0_20", "/chunk/22_0_20"};

    std::vector<std::string> start_up_lines = {"bootstrap complete"};
    for (const std::string slug : {"-1_0_-1", "0_0_-1", "0_0_0", "1_0_0", "-1_0_1", "0_0_1", "1_0_1"}) {
        start_up_lines.push_back("chunk loaded " + chunkId(slug));
    }
    std::vector<SweepCase> cases = {
        {"chunk beside the moved spawn", "silent", 0, start_up_lines,
         {"--fault-from", beside_spawn[1], "--fault-only"}, {"--spawn", "32,1.65,-32"}, full_world},
        {"late chunk", "silent", 0, {"chunk loaded (1,0,1)"},
         {"--fault-from", late_paths[1], "--fault-from", late_paths[2], "--fault-only"},
         {"--late-manifest", "1", "--withhold-chunk", "1_0_1"}, full_world},
    };
    struct Named {
        std::string kind; // the first of them, whose request the fault begins at
        std::vector<std::string> slugs;
        int drawn_before; // the scene's instances without them
        bool outage;      // silent for the first two and the check after them
        bool slow;        // every answer from then on is slow
    };
    const std::vector<Named> named = {
        // Without the empty chunk and the two statues of 0_0_1.
        {"empty chunk", {"1_0_0", "0_0_1"}, full_world_instances - 2, true, false},
        // The room's three instances and the avatar.
        {"first chunk", chunks_around_the_room, 4, false, true},
        {"first chunk", chunks_around_the_room, 4, true, true},
    };
    const std::size_t first_named = cases.size();
    for (const Named& n : named) {
        SweepCase c{.kind = n.kind, .mode = n.outage ? "silent" : slow, .count = n.outage ? 3 : 0,
                    .lines = {}, .content_extra = {}, .game_extra = {}, .world = full_world};
        EXPECT_EQ(sweepPath(n.kind), "/chunk/" + n.slugs.front());
        for (const std::string& slug : n.slugs) {
            c.lines.push_back("chunk loaded " + chunkId(slug));
            // One word: a slug such as -1_0_-1 would pass for an option of its own.
            c.game_extra.push_back("--withhold-chunk=" + slug);
            if (slug != n.slugs.front()) {
                c.content_extra.insert(c.content_extra.end(), {"--fault-from", "/chunk/" + slug});
            }
        }
        if (n.outage && n.slow) {
            c.content_extra.insert(c.content_extra.end(), {"--fault-then", slow});
        }
        cases.push_back(c);
    }
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    for (const std::unique_ptr<FaultRun>& run : runs) {
        ASSERT_TRUE(run->client) << run->name() << ": its servers did not start";
    }

    // Each held-back set is named once the world without it is drawn (the avatar made) and a
    // debug client is being answered.
    std::vector<std::unique_ptr<DebugPortPoller>> pollers;
    std::vector<std::size_t> named_at;       // messages logged before the manifest was asked for
    std::vector<std::size_t> requests_before; // requests the content server had seen by then
    for (std::size_t i = 0; i < named.size(); ++i) {
        FaultRun& run = *runs[first_named + i];
        SCOPED_TRACE(run.name());
        ClientRun& client = *run.client;
        ASSERT_TRUE(client.ready()) << client.process->output();
        {
            Obd obd(client.obd_port, 120000);
            ASSERT_EQ(awaitSceneInstances(obd, named[i].drawn_before),
                      "instances count=" + std::to_string(named[i].drawn_before))
                << client.process->output();
        }
        pollers.push_back(std::make_unique<DebugPortPoller>(client.obd_port, "query scene instances"));
        ASSERT_TRUE(pollers.back()->connected());
        const std::int64_t deadline = test_support::monotonicMilliseconds() + 240000;
        while (pollers.back()->replies().empty() && test_support::monotonicMilliseconds() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(pollers.back()->replies().empty());
        named_at.push_back(logMessages(client.process->output()).size());
        requests_before.push_back(requestPaths(*run.world->content).size());
        ASSERT_EQ(kill(run.game->process->pid(), SIGUSR2), 0);
    }

    // Two of the late chunks have timed out: the game server names the chunk it held back.
    FaultRun& late = *runs[1];
    std::size_t late_named_at = 0;
    {
        SCOPED_TRACE(late.name());
        ASSERT_TRUE(waitForLog(*late.client, [](const std::string& out) { return timedOutCount(out) >= 2; }))
            << late.client->process->output();
        late_named_at = logMessages(late.client->process->output()).size();
        const std::vector<std::string> before = requestPaths(*late.world->content);
        EXPECT_EQ(std::count(before.begin(), before.end(), "/chunk/1_0_1"), 0);
        ASSERT_EQ(kill(late.game->process->pid(), SIGUSR2), 0);
    }

    {
        // Start-up: the two neighbours timed out in turn, the check went right after the second
        // and was answered, and the rest of the world came before the renderer started. Once
        // frames run, a retry of a known-silent path times out again: no check follows it.
        FaultRun& run = *runs[0];
        SCOPED_TRACE(run.name());
        ClientRun& client = *run.client;
        ASSERT_TRUE(waitForLog(client, [](const std::string& out) { return timedOutCount(out) >= 3; }))
            << client.process->output();
        const std::string out = client.process->output();
        const std::vector<TimedOutRequest> timed_out = timedOutRequests(logMessages(out));
        ASSERT_GE(timed_out.size(), 3u) << out;
        EXPECT_EQ(timed_out[0].path, beside_spawn[0]) << out;
        EXPECT_EQ(timed_out[1].path, beside_spawn[1]) << out;
        EXPECT_LT(static_cast<std::ptrdiff_t>(timed_out[1].message), firstMessage(out, "bootstrap complete")) << out;
        const std::ptrdiff_t renderer = firstMessage(out, "vulkan renderer initialized");
        for (const std::string& line : start_up_lines) {
            EXPECT_LT(firstMessage(out, line), renderer) << line << "\n" << out;
        }
        {
            // The player stands where the game server put it, at the loaded world's edge.
            Obd obd(client.obd_port, 120000);
            std::map<std::string, double> pose = cameraFields(obd.command("query camera")[0]);
            EXPECT_NEAR(pose["pos_x"], 32.0, 0.0005);
            EXPECT_NEAR(pose["pos_z"], -32.0, 0.0005);
        }
        const std::vector<std::string> paths = requestPaths(*run.world->content);
        const std::ptrdiff_t second = nthRequest(paths, beside_spawn[1], 1);
        ASSERT_LT(second + 1, static_cast<std::ptrdiff_t>(paths.size())) << ::testing::PrintToString(paths);
        EXPECT_LT(nthRequest(paths, beside_spawn[0], 1), second) << ::testing::PrintToString(paths);
        EXPECT_EQ(paths[static_cast<std::size_t>(second) + 1], "/content/index") << ::testing::PrintToString(paths);
        EXPECT_EQ(nthRequest(paths, "/content/index", 2), second + 1) << ::testing::PrintToString(paths);
    }

    {
        // The named chunk was asked for before more than one further time-out (a check of a
        // server that answers is no time-out), and loaded.
        SCOPED_TRACE(late.name());
        // Not held by an outage: the check after the second time-out was answered.
        expectNamedChunkComesWithinOneTimeOut(late, late_named_at, late_paths);
        EXPECT_FALSE(hasMessage(late.client->process->output(), unreachable));
    }

    for (std::size_t i = 0; i < named.size(); ++i) {
        const Named& n = named[i];
        FaultRun& run = *runs[first_named + i];
        SCOPED_TRACE(run.name());
        ClientRun& client = *run.client;
        ASSERT_TRUE(waitForLog(client, [&](const std::string& out) {
            return std::all_of(n.slugs.begin(), n.slugs.end(), [&](const std::string& slug) {
                return hasMessage(out, "chunk loaded " + chunkId(slug));
            });
        })) << client.process->output();
        pollers[i]->stop();
        const std::string out = client.process->output();
        const std::vector<std::string> messages = logMessages(out);
        const std::vector<std::string> paths = requestPaths(*run.world->content);
        // Where the chunks begin to come: the manifest, or the first try after the outage.
        std::size_t from = named_at[i];
        if (n.outage) {
            // Two named chunks timed out, then the check did: three in a row, the server's.
            std::vector<TimedOutRequest> timed_out;
            for (const TimedOutRequest& request : timedOutRequests(messages)) {
                if (request.message >= named_at[i]) {
                    timed_out.push_back(request);
                }
            }
            ASSERT_EQ(timed_out.size(), 3u) << out;
            for (std::size_t t = 0; t < 2; ++t) {
                EXPECT_NE(std::find(n.slugs.begin(), n.slugs.end(), timed_out[t].path.substr(7)), n.slugs.end())
                    << timed_out[t].path;
            }
            EXPECT_NE(timed_out[0].path, timed_out[1].path);
            const std::size_t check = timed_out[2].message;
            EXPECT_EQ(timed_out[2].path, "") << out;
            ASSERT_LT(check + 1, messages.size());
            EXPECT_EQ(messages[check + 1].rfind("content server unreachable failures=3 hold_ms=", 0), 0u) << out;
            EXPECT_EQ(countMessages(out, unreachable), 1u) << out;
            EXPECT_GE(unreachableHold(out), 9 * request_idle_milliseconds) << out;
            // Nothing was fetched during the hold: no time-out or failed fetch before the
            // first try after it.
            const std::vector<std::size_t> tries = messagesFrom(messages, check + 2, "chunk retry id=");
            ASSERT_FALSE(tries.empty()) << out;
            from = tries.front();
            for (std::size_t m = check + 2; m < from; ++m) {
                EXPECT_EQ(messages[m].rfind("content fetch failed", 0), std::string::npos) << messages[m];
                EXPECT_EQ(messages[m].rfind("http timeout", 0), std::string::npos) << messages[m];
            }
            // The server saw the two chunks and the check unanswered, then the check that
            // ended the hold first of all, and every named chunk after it. One answer ended
            // the outage: no other check.
            ASSERT_GE(paths.size(), requests_before[i] + 4) << ::testing::PrintToString(paths);
            const std::vector<std::string> outage(paths.begin() + static_cast<std::ptrdiff_t>(requests_before[i]),
                                                  paths.begin() + static_cast<std::ptrdiff_t>(requests_before[i]) + 4);
            EXPECT_EQ(outage, (std::vector<std::string>{timed_out[0].path, timed_out[1].path, "/content/index",
                                                         "/content/index"}))
                << ::testing::PrintToString(paths);
            EXPECT_EQ(std::count(paths.begin(), paths.end(), "/content/index"), 3) << ::testing::PrintToString(paths);
            for (const std::string& slug : n.slugs) {
                const auto last = std::find(paths.rbegin(), paths.rend(), "/chunk/" + slug);
                EXPECT_GT(paths.rend() - last, static_cast<std::ptrdiff_t>(requests_before[i]) + 4) << slug;
                EXPECT_GT(static_cast<std::size_t>(firstMessage(out, "chunk loaded " + chunkId(slug))), check) << slug;
            }
        }
        // From then on nothing failed, or was logged as skipped: what a frame kept back
        // waited for a later one.
        for (std::size_t m = from; m < messages.size(); ++m) {
            for (const char* failed : {"chunk skipped", "content fetch failed", "http timeout"}) {
                EXPECT_NE(messages[m].rfind(failed, 0), 0u) << messages[m] << "\n" << out;
            }
        }
        if (n.slow) {
            // Each slow chunk began in a frame of its own, after the one that read the
            // manifest took the first: the debug port was served between any two of them.
            const std::vector<std::size_t> tries = messagesFrom(messages, from, "chunk retry id=");
            std::set<std::string> tried;
            for (const std::size_t t : tries) {
                EXPECT_TRUE(tried.insert(messages[t]).second) << messages[t];
            }
            EXPECT_GE(tried.size(), n.slugs.size() - 1) << out;
            for (std::size_t t = 0; t + 1 < tries.size(); ++t) {
                EXPECT_GE(debugCommandsBetween(messages, tries[t], tries[t + 1]), 1)
                    << messages[tries[t]] << " and " << messages[tries[t + 1]]
                    << " with no debug command served between\n" << out;
            }
            for (const std::string& reply : pollers[i]->replies()) {
                EXPECT_EQ(reply.rfind("instances count=", 0), 0u) << reply;
            }
        }
    }

    expectEachSessionOutlivesItsFault(runs, cases);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(runs[i]->name());
        const std::string out = runs[i]->client->process->output();
        EXPECT_FALSE(hasMessage(out, "world not ready")) << out;
        EXPECT_FALSE(hasMessage(out, unreachable)) << out;
    }
    // Retries of known-silent paths ask for no check: only the welcome's index and the one
    // check at start-up.
    const std::vector<std::string> start_up = requestPaths(*runs[0]->world->content);
    EXPECT_EQ(std::count(start_up.begin(), start_up.end(), "/content/index"), 2)
        << ::testing::PrintToString(start_up);
}

// A crowd of dynamic entities takes the scene's room while the room's own chunk cannot be
// fetched (reset until the crowd is in); once the server serves it again, the chunk finds no
// room. It is left out whole, logged once per try, and waits for room under a hold that
// doubles, as a chunk with no free slot does, while the session draws on and quits cleanly
// when its close button is pressed. (A single reset at start-up is not enough: its retry may
// come in the first frame, before the first spawn record.)
TEST(ContentFaultSweep, AChunkWithNoRoomInTheSceneWaitsForIt) {
    // The scene's sixteen instances: the avatar, four statues and as many entities as fit.
    const SweepWorld crowded = {{}, {"--delta-rate", "30", "--crowd", "12"}, 16};
    const std::string no_room = "chunk skipped id=(0,0,0) err=ArenaFull";
    const std::vector<SweepCase> cases = {{"room chunk", "reset", 0, {no_room}, {"--fault-only"}, {}, crowded}};
    std::vector<std::unique_ptr<FaultRun>> runs = startSweep(cases);
    FaultRun& run = *runs.front();
    ASSERT_TRUE(run.client) << "its servers did not start";
    ClientRun& client = *run.client;
    {
        SCOPED_TRACE("the crowd comes in");
        expectWholeWorldDrawn(run);
    }
    const std::string port = std::to_string(run.world->content->port());
    run.world->content.reset();
    run.world->content = std::make_unique<ContentServer>(
        source_dir, std::vector<std::string>{"--root", run.world->worldDir(), "--port", port});
    ASSERT_NE(run.world->content->port(), 0);
    ASSERT_TRUE(client.process->waitForOutput(no_room, 240000)) << client.process->output();
    // A minute of the log's clock from the first skip.
    const long first = messageSeconds(client.process->output(), no_room).front();
    ASSERT_TRUE(waitForLog(client, [&](const std::string& out) {
        const std::vector<long> stamps = messageSeconds(out, "");
        return !stamps.empty() && stamps.back() > first + 60;
    })) << client.process->output();
    expectEachSessionOutlivesItsFault(runs, cases);
    const std::string out = client.process->output();
    EXPECT_EQ(endingLines(out), std::vector<std::string>{}) << out;
    // Tried again a few times in that minute (1, 2, 4, 8, 16, 30 s apart), never every frame.
    const std::vector<long> skipped = messageSeconds(out, no_room);
    const long first_minute = std::count_if(skipped.begin(), skipped.end(),
                                            [&](long at) { return at <= first + 60; });
    EXPECT_GE(first_minute, 3) << out;
    EXPECT_LE(first_minute, 8) << out;
    // One line per try: from the try that first found no room, each try that the session
    // made found none again.
    const std::vector<std::string> messages = logMessages(out);
    const auto first_skip = std::find(messages.begin(), messages.end(), no_room);
    const auto first_try = std::find(std::make_reverse_iterator(first_skip), messages.rend(),
                                     "chunk retry id=(0,0,0)");
    ASSERT_NE(first_try, messages.rend()) << out;
    EXPECT_EQ(std::count(first_try.base() - 1, messages.end(), "chunk retry id=(0,0,0)"),
              std::count(first_skip, messages.end(), no_room))
        << out;
}

// ---- Every failure that ends the client says why ----

// Each way a test can make the client fail, the sessions side by side: each ends with status
// 1 and one line that names the failed step and the error's name, and no other such line; a
// running session's comes before its shut-down line. Where two failures share a line (a
// connection closed before or after the welcome), what the log shows before it tells them
// apart.
TEST(EndToEnd, EveryFailureThatEndsTheClientNamesItsStepOnce) {
    DemoWorld world;
    DemoWorld other_key({"--other-signing-key"});
    // Only the player's own avatar asks for the sparse world's avatar prefab, once the session
    // runs: served with a byte changed, it fails its hash there.
    DemoWorld bad_avatar({"--sparse"});
    {
        const std::string path = bad_avatar.worldDir() + "/prefab/avatar";
        std::string bytes = fileText(path);
        ASSERT_FALSE(bytes.empty());
        bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Every chunk empty: the world loads and has nothing to draw.
    DemoWorld empty({"--empty"});
    for (const DemoWorld* served : {&world, &other_key, &bad_avatar, &empty}) {
        ASSERT_EQ(served->public_key.size(), 64u);
        ASSERT_NE(served->content->port(), 0);
    }
    // A debug port another program listens on while the sessions run.
    const struct Listener {
        int fd = test_support::listenLoopback();
        ~Listener() { close(fd); }
    } holder;
    ASSERT_GE(holder.fd, 0);
    const std::string held_port = std::to_string(test_support::localPort(holder.fd));
    // A display number above those the test servers pick, with no server behind it.
    int vacant = 1000;
    while (test_support::pathExists("/tmp/.X11-unix/X" + std::to_string(vacant))) {
        ++vacant;
    }

    struct Case {
        std::string name;
        std::string line; // the start of the line that names the failure
        const DemoWorld* world;
        std::optional<std::vector<std::string>> game_args; // none: nobody at the server port
        std::vector<std::string> environment = {};
        std::vector<std::string> arguments = {}; // after the usual ones, so they win
        std::string shader = {};                 // left out, or replaced by `shader_text`
        std::string shader_text = {};
        std::string subdirectory = {}; // where in the run directory the executable lies
        std::vector<std::string> before = {}; // messages logged before the line
        std::vector<std::string> absent = {}; // messages never logged
        bool running = false; // it ends a running session
        bool loader_speaks = false; // the Vulkan loader's complaint on standard error
    };
    const std::vector<Case> cases = {
        {.name = "vertex shader missing",
         .line = "start-up failed step=vertex-shader err=FileOpenFailed file=mesh_vertex.spv",
         .world = &world, .game_args = std::vector<std::string>{}, .shader = "mesh_vertex.spv"},
        {.name = "pixel shader missing",
         .line = "start-up failed step=pixel-shader err=FileOpenFailed file=mesh_pixel.spv",
         .world = &world, .game_args = std::vector<std::string>{}, .shader = "mesh_pixel.spv"},
        {.name = "pixel shader not SPIR-V",
         .line = "start-up failed step=pixel-shader err=InvalidShader file=mesh_pixel.spv",
         .world = &world, .game_args = std::vector<std::string>{}, .shader = "mesh_pixel.spv",
         .shader_text = "#version 450\nvoid main() {}\n"},
        {.name = "pixel shader is the vertex shader",
         .line = "start-up failed step=pixel-shader err=InvalidShader file=mesh_pixel.spv",
         .world = &world, .game_args = std::vector<std::string>{}, .shader = "mesh_pixel.spv",
         .shader_text = fileText(binary_dir + "/mesh_vertex.spv")},
        {.name = "no Vulkan driver",
         .line = "start-up failed step=vulkan-device err=InvalidRendererContext", .world = &world,
         .game_args = std::vector<std::string>{},
         .environment = {"VK_ICD_FILENAMES=/nonexistent/icd.json"}, .loader_speaks = true},
        {.name = "debug port out of range",
         .line = "start-up failed step=parameters err=InvalidObdPort param=obd-port",
         .world = &world, .game_args = std::nullopt, .arguments = {"--obd-port=70000"}},
        {.name = "server port 0",
         .line = "start-up failed step=parameters err=InvalidServerUrl param=server-url",
         .world = &world, .game_args = std::nullopt, .arguments = {"--server-url=127.0.0.1:0"}},
        {.name = "setting refused",
         .line = "start-up failed step=settings err=InvalidAccessKey setting=CLIENT_ACCESS_KEY",
         .world = &world, .game_args = std::nullopt,
         .environment = {"CLIENT_ACCESS_KEY=" + std::string(65, 'k')}},
        {.name = "no X display", .line = "start-up failed step=display err=DisplayOpenFailed",
         .world = &world, .game_args = std::nullopt,
         .environment = {"DISPLAY=:" + std::to_string(vacant)}},
        {.name = "debug port taken",
         .line = "start-up failed step=debug-port err=BindFailed port=" + held_port,
         .world = &world, .game_args = std::nullopt, .arguments = {"--obd-port=" + held_port}},
        {.name = "unknown host",
         .line = "start-up failed step=host err=HostResolveFailed",
         .world = &world, .game_args = std::nullopt,
         // A label over 63 bytes: refused by the resolver without a query leaving the machine.
         .arguments = {"--server-url=" + std::string(64, 'a') + ".invalid:27500"}},
        // The client finds its cache beside the executable, by a path of at most 260 bytes.
        {.name = "executable's path too long",
         .line = "start-up failed step=cache-directory err=PathTooLong", .world = &world,
         .game_args = std::nullopt,
         .subdirectory = "/" + std::string(150, 'd') + "/" + std::string(150, 'd')},
        {.name = "no game server",
         .line = "start-up failed step=game-connection err=ConnectFailed",
         .world = &world, .game_args = std::nullopt},
        {.name = "hello refused, closed before the welcome",
         .line = "start-up failed step=game-connection err=TcpDisconnected",
         .world = &world, .game_args = std::vector<std::string>{"--access-key", "another-key"},
         .absent = {"welcome token="}},
        {.name = "closed after the welcome, before the first chunk",
         .line = "start-up failed step=game-connection err=TcpDisconnected",
         .world = &world, .game_args = std::vector<std::string>{"--close-after-welcome"},
         .before = {"welcome token="}, .absent = {"chunk loaded "}},
        {.name = "index signed by another key",
         .line = "start-up failed step=content-index err=WorldNotReady",
         .world = &other_key, .game_args = std::vector<std::string>{},
         .before = {"content.index verification failed"}, .absent = {"welcome token="}},
        {.name = "empty scene", .line = "start-up failed step=empty-scene err=InvalidMesh",
         .world = &empty, .game_args = std::vector<std::string>{},
         .before = {"chunk loaded (1,0,1)", "bootstrap complete"}},
        {.name = "avatar prefab fails its hash",
         .line = "frame failed step=avatar err=AvatarPrefabHashFailed", .world = &bad_avatar,
         .game_args = std::vector<std::string>{}, .running = true},
        {.name = "connection lost with every chunk unloaded",
         .line = "frame failed step=game-connection err=TcpDisconnected", .world = &world,
         .game_args =
             std::vector<std::string>{"--unload-everything-after", "0", "--close-after-unload"},
         .before = {"chunk unloaded (1,0,1)"}, .running = true},
    };

    struct Session {
        std::unique_ptr<GameServer> game;
        std::string run_dir;
        std::unique_ptr<ClientRun> client;
    };
    std::vector<Session> sessions;
    for (const Case& c : cases) {
        Session session;
        std::uint16_t port = freeLoopbackPort();
        if (c.game_args) {
            session.game = std::make_unique<GameServer>(*c.world, c.world->url(), *c.game_args);
            ASSERT_NE(session.game->tcp_port, 0) << c.name;
            port = session.game->tcp_port;
        }
        session.run_dir = makeTempDir("e2e-ending");
        const std::string directory = session.run_dir + c.subdirectory;
        fs::create_directories(directory);
        if (!c.shader_text.empty()) {
            std::ofstream(directory + "/" + c.shader, std::ios::binary) << c.shader_text;
        }
        session.client = std::make_unique<ClientRun>(
            directory, port, clientEnvironment(*c.world, c.environment), c.shader,
            std::vector<std::string>{}, c.arguments);
        sessions.push_back(std::move(session));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        BackgroundProcess& process = *sessions[i].client->process;
        EXPECT_EQ(process.waitExit(240000), 1);
        const std::string out = process.output();
        const std::vector<std::string> ending = endingLines(out);
        EXPECT_EQ(ending.size(), 1u) << out;
        const std::string named = ending.empty() ? "" : ending.front();
        EXPECT_EQ(named.rfind(c.line, 0), 0u) << out;
        const std::vector<std::string> messages = logMessages(out);
        const auto line = std::find(messages.begin(), messages.end(), named);
        const auto shutdown = std::find(messages.begin(), messages.end(), "client shutdown");
        for (const std::string& earlier : c.before) {
            EXPECT_LT(firstMessage(out, earlier), line - messages.begin()) << earlier << "\n" << out;
        }
        for (const std::string& never : c.absent) {
            EXPECT_FALSE(hasMessage(out, never)) << never << "\n" << out;
        }
        if (c.running) {
            EXPECT_NE(shutdown, messages.end()) << out;
            EXPECT_TRUE(line < shutdown) << out;
        } else {
            EXPECT_EQ(shutdown, messages.end()) << out;
        }
        EXPECT_EQ(process.errors().find("Validation"), std::string::npos) << process.errors();
        if (!c.loader_speaks) {
            EXPECT_EQ(process.errors(), "");
        }
        fs::remove_all(sessions[i].run_dir);
    }
}

// At run time the executable needs only the Vulkan loader, libxcb, libxcb-randr, libc and
// libm.
TEST(EndToEnd, ExecutableNeedsOnlyItsLibraries) {
    const test_support::ChildRun run = test_support::execChild(
        "/usr/bin/readelf", {"readelf", "-d", binary_dir + "/linux_client"});
    ASSERT_EQ(run.exit_code, 0);
    const std::set<std::string> allowed = {"libvulkan.so.1", "libxcb.so.1", "libxcb-randr.so.0",
                                           "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
    std::set<std::string> needed;
    const std::regex entry("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]");
    for (const std::string& line : lines(run.output)) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) {
            needed.insert(match[1]);
        }
    }
    EXPECT_FALSE(needed.empty());
    for (const std::string& library : needed) {
        EXPECT_TRUE(allowed.contains(library)) << library;
    }
    for (const char* shader : {"mesh_vertex.spv", "mesh_pixel.spv"}) {
        EXPECT_TRUE(fs::exists(binary_dir + "/" + shader)) << shader;
    }
}

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
