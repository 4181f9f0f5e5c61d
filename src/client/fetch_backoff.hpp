// Holds on content fetches, kept per path: a path whose fetch failed is asked for again, by
// whoever needs it, only once its hold ends, and each hold is paced by what the failure cost
// the frame. Content is fetched inside the frame, so a failure that returns at once (a
// reset, a refusal, an error status) costs nothing and is soon tried again, while one that
// waited for its time-out froze the window and must buy that time back before the next try.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace client::fetch_backoff {

// A path's first hold; each further failure in a row doubles it, up to the cap, so a failure
// that costs nothing is tried again within the cap however long it has been failing, and the
// content comes within about that long of the server serving it again.
inline constexpr std::uint32_t first_hold_milliseconds = 1000;
inline constexpr std::uint32_t max_quick_hold_milliseconds = 30000;
// What a failure cost the frame is waited out before the next try: once after a first
// failure (one hiccup gets a second chance soon), this many times over after a second in a
// row, so retrying a silent path keeps the window frozen at most a tenth of the time.
inline constexpr std::uint32_t repeat_cost_factor = 9;
// Paths remembered at once: more than can be waited for at once (every owed chunk, the
// avatar and every entity's mesh), so a full table forgets a hold that has ended.
inline constexpr std::size_t max_held_paths = 64;

// The clock the holds read themselves: start-up steps the runtime with one frozen frame
// time, and a failure's cost is only known once its request has returned.
struct Clock {
    std::int64_t (*read)(void* user_data);
    void* user_data;
    std::int64_t frequency; // ticks per second
};

// How a failure came about, for what it says of the server.
enum class Failure : std::uint8_t {
    unanswered, // no answer: time-out, reset, refused connection, failed handshake
    refused,    // an error status: the server is there, the path is not
    content,    // an answer, or content already at hand, that could not be used
};

struct PathHold {
    std::int64_t retry_at;   // clock reading from which the path may be asked for again
    std::uint32_t path;      // pathKey of the path
    std::uint32_t failures;  // failures in a row
    std::uint32_t hold_milliseconds;
    bool active;
    // The last failure lay in content that arrived: the next answer is no success yet, so
    // content that keeps failing is paced like any other failure.
    bool content;
};

struct Holds {
    Clock clock;
    std::array<PathHold, max_held_paths> paths;
    // The whole server, held while time-outs follow one another with no answer between: a
    // first stays the path's own affair, a second holds requests for what it cost, and every
    // further one adds nine times its cost, so a silent server freezes the window a tenth of
    // the time, not all of it. An answer of any kind ends it.
    std::int64_t server_retry_at;
    std::uint32_t server_failures; // time-outs since the last answer
    // Whether the hold also keeps back paths that have not failed. A hold that a path's
    // first failure started says the server itself is silent; one that a path already known
    // to fail started may only be that path's trouble, so content newly wanted still goes
    // and, if the server answers it, ends the hold.
    bool server_holds_new_paths;
};

void initialize(Holds& holds, Clock clock);
// Every hold ends (the clock stays): a welcome names the content server afresh.
void clear(Holds& holds);
std::int64_t now(const Holds& holds);
// The key of a path (or of anything else a requester waits for), never 0.
std::uint32_t pathKey(std::span<const std::uint8_t> path);

// Neither the path nor, for it, the server is held.
bool mayFetch(const Holds& holds, std::uint32_t path);
// The server answered the path with its content: the path's hold ends, unless its content
// failed last time (see PathHold::content).
void recordAnswer(Holds& holds, std::uint32_t path);
// A failure at `path` that began at clock reading `started` (a request's start; now for one
// that needed none): the path is held, and an unanswered request may hold the whole server
// (logged). Gives the path's hold in milliseconds.
std::uint32_t recordFailure(Holds& holds, std::uint32_t path, std::int64_t started,
                            Failure failure);

} // namespace client::fetch_backoff
