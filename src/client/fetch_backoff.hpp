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
// A time-out froze the window for its cost. That cost is waited out once after a path's first
// time-out (one hiccup gets a second chance soon), and this many times over after a second in
// a row, so waiting on silence keeps the window frozen at most a tenth of the time.
inline constexpr std::uint32_t repeat_cost_factor = 9;
// A path asked for within this long is still wanted by someone: requesters ask for what they
// wait for every frame, an entity at each of its spawn records.
inline constexpr std::uint32_t wanted_milliseconds = 5000;
// Once a frame's fetches have taken this long, the frame begins no further content of its own:
// what it keeps back goes in the frames after it, so slow answers freeze the window for one
// piece of content at a time, not for all a manifest names.
inline constexpr std::uint32_t frame_fetch_budget_milliseconds = 250;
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
    std::int64_t asked_at;   // when someone last asked whether it may be fetched
    std::int64_t timed_out_at; // when its last time-out ended
    std::uint32_t path;      // pathKey of the path
    std::uint32_t failures;  // failures in a row
    bool active;
    // The last failure lay in content that arrived: the next answer is no success yet, so
    // content that keeps failing is paced like any other failure.
    bool content;
    // The path timed out and has not answered since: its retries share the silent budget.
    bool silent;
    // Its time-out is one of those in a row since the server last answered: if the server
    // turns out to be silent, the time-out was the server's, not the path's.
    bool in_run;
};

// Three kinds of hold, each for its own reason:
// - a path's own, paced by what its failures cost (PathHold);
// - the quiet after a failure that froze the window (a time-out, or an answer that came as
//   slowly): once frames are drawn, nothing is fetched for as long again, so the window never
//   freezes twice back to back. Before the first frame nothing is drawn, so there is no quiet;
// - the silent budget, shared by every path known to be silent: after one of them times out
//   again, none is retried for nine times that cost, so however many there are, together they
//   keep the window frozen about a tenth of the time. They never lengthen the quiet beyond
//   their own cost, they go a second after it ends, behind everything else it kept back, and
//   they take turns: the one still wanted that timed out longest ago goes first.
// Silent paths are told from a silent server by asking it: when a time-out of a path not
// known to be silent follows another with no answer between, the server is asked, once the
// quiet ends and before anything else, for a path it always has. Any answer says it is there
// and the paths keep only their own holds. No answer is an outage: every fetch waits nine
// times what the check cost, the time-outs in a row are taken as the server's (those paths
// are forgotten, to go again like new content), and the check is asked first again.
struct Holds {
    Clock clock;
    std::array<PathHold, max_held_paths> paths;
    std::int64_t quiet_until;
    std::uint32_t timeouts_in_row; // time-outs not of known-silent paths since the last answer
    std::int64_t silent_retry_at;
    bool check_due;     // the server is asked whether it is there before any other fetch
    bool frames_begun;  // the first frame has run: the quiet and the frame's budget apply
    std::int64_t frame_fetch_ticks; // what this frame's fetches have taken so far
};

void initialize(Holds& holds, Clock clock);
// Every hold ends (the clock, whether frames are drawn and what this frame spent stay): a
// welcome names the content server afresh.
void clear(Holds& holds);
// A frame begins: its fetches have taken nothing yet.
void beginFrame(Holds& holds);
// A fetch that began at clock reading `started` has returned: the frame spent it.
void noteFetch(Holds& holds, std::int64_t started);
// This frame's fetches have taken its budget: it begins no new content (never before the
// first frame).
bool frameBudgetSpent(const Holds& holds);
std::int64_t now(const Holds& holds);
// The key of a path (or of anything else a requester waits for), never 0.
std::uint32_t pathKey(std::span<const std::uint8_t> path);

// No hold keeps the path back. Asking notes that the path is still wanted, so that a silent
// path nobody asks for any more takes no turn from the others.
bool mayFetch(Holds& holds, std::uint32_t path);
// The same at clock reading `at`: a requester that weighs several paths against each other
// judges them all at one reading, so a hold that ends meanwhile frees them all at once.
bool mayFetchAt(Holds& holds, std::uint32_t path, std::int64_t at);
// The path timed out and has not answered since.
bool knownSilent(const Holds& holds, std::uint32_t path);
// The server must be asked whether it is there before the next fetch: a time-out followed
// another with no answer between, or an outage has ended, and the quiet is over.
bool checkDue(const Holds& holds);
// What the server said to the check.
enum class CheckAnswer : std::uint8_t {
    none,         // nothing: time-out, reset, refused connection, failed handshake
    error_status, // an error status, or a response that could not be read
    content,
};
// The check that began at clock reading `started` got an answer of any kind: the server is
// there, and nothing but the paths' own holds remains (and the quiet, if an error status came
// as slowly as a time-out). Or none: an outage, logged, in which everything waits nine times
// the check's cost, and at least as long as a path failing as often at once would, and the
// check goes first again.
void recordCheck(Holds& holds, std::int64_t started, CheckAnswer answer);
// The server answered the path with its content: the quiet ends, the path is no longer
// silent, and its hold ends unless its content failed last time (see PathHold::content).
void recordAnswer(Holds& holds, std::uint32_t path);
// A failure at `path` that began at clock reading `started` (a request's start; now for one
// that needed none): the path is held, and a failure that froze the window holds every
// fetch for as long again. Gives how long the path is now held, in milliseconds.
std::uint32_t recordFailure(Holds& holds, std::uint32_t path, std::int64_t started,
                            Failure failure);

} // namespace client::fetch_backoff
