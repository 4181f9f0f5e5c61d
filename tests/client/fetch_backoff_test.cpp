// Content holds: a path that failed is asked for again, by whoever needs it, only once its
// hold ends; each hold is as long as the failure cost the frame allows; the whole server is
// held only while requests go unanswered; what failed at start-up is asked for again there.
#include "client/fetch_backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "client/runtime_chunks.hpp"
#include "client/runtime_content.hpp"
#include "client/runtime_session.hpp"
#include "client/runtime_update.hpp"
#include "client/content_serving.hpp"
#include "client/session_support.hpp"
#include "lib/string.hpp"

namespace {

namespace rt = client::runtime;
namespace fb = client::fetch_backoff;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::FakeClock;
using runtime_harness::LogCapture;
using runtime_harness::streamBytes;
using session_support::second;
using session_support::SessionFixture;
using Strings = std::vector<std::string>;

constexpr std::int64_t millisecond = second / 1000;
static_assert(FakeClock::frequency == second);

// ---- The holds alone ----

// The holds of a running client (frames are drawn) unless `started` says it is still
// starting up.
struct Clocked {
    FakeClock clock;
    fb::Holds holds;
    explicit Clocked(bool started = true) {
        fb::initialize(holds, clock.table());
        if (started) {
            fb::beginFrame(holds);
        }
    }

    // A failure at `path` whose request took `cost_ms`; gives the path's hold.
    std::uint32_t fail(std::uint32_t path, fb::Failure failure, std::int64_t cost_ms = 0) {
        const std::int64_t started = clock.now;
        clock.now += cost_ms * millisecond;
        return fb::recordFailure(holds, path, started, failure);
    }
    bool mayFetchAt(std::uint32_t path, std::int64_t at) { return fb::mayFetchAt(holds, path, at); }
};

constexpr std::uint32_t path_a = 101;
constexpr std::uint32_t path_b = 102;
constexpr std::uint32_t path_c = 103;
constexpr std::uint32_t path_new = 104;

// A path failing again and again while the rest of the server is served: what returns at once
// doubles from a second up to 30 s and holds nothing else; a failure that froze the window (a
// time-out, or an error status as slow) holds the path at least its cost once and nine times
// it after a second in a row, and holds every other fetch for what it froze, so the window
// never freezes twice back to back. A path known to be silent goes a second after what that
// kept back.
TEST(ContentHold, EachHoldIsPacedByWhatItsFailureCostTheFrame) {
    struct Row {
        std::string what;
        fb::Failure failure;
        std::vector<std::int64_t> costs_ms;
        std::vector<std::uint32_t> holds_ms;
    };
    const std::vector<std::int64_t> at_once(8, 0);
    const std::vector<std::uint32_t> doubling = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    const std::vector<Row> rows = {
        {"an error status", fb::Failure::refused, at_once, doubling},
        {"a reset", fb::Failure::unanswered, at_once, doubling},
        {"content that cannot be used", fb::Failure::content, at_once, doubling},
        {"a silent path", fb::Failure::unanswered, {10000, 10000, 10000}, {11000, 90000, 90000}},
        {"a trickle to the request bound", fb::Failure::unanswered, {30000, 30000}, {31000, 270000}},
        {"a hiccup, then quick failures", fb::Failure::unanswered, {10000, 50, 50}, {11000, 2000, 4000}},
        {"quick failures, then a time-out", fb::Failure::unanswered, {0, 0, 3000}, {1000, 2000, 27000}},
        // An error status that took as long as a time-out froze the window as long.
        {"a slow error status", fb::Failure::refused, {20000, 20000, 20000}, {20000, 180000, 180000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Clocked c;
        for (std::size_t i = 0; i < row.costs_ms.size(); ++i) {
            SCOPED_TRACE(i);
            const std::uint32_t hold = c.fail(path_a, row.failure, row.costs_ms[i]);
            EXPECT_EQ(hold, row.holds_ms[i]);
            const std::int64_t retry_at = c.clock.now + hold * millisecond;
            EXPECT_FALSE(c.mayFetchAt(path_a, retry_at - 1));
            EXPECT_TRUE(c.mayFetchAt(path_a, retry_at));
            const bool timed_out = row.costs_ms[i] >= 1000;
            const std::int64_t others_free = c.clock.now + (timed_out ? row.costs_ms[i] * millisecond : 0);
            EXPECT_EQ(c.mayFetchAt(path_c, others_free - 1), !timed_out);
            EXPECT_TRUE(c.mayFetchAt(path_c, others_free));
            c.clock.now = others_free;
            fb::recordAnswer(c.holds, path_b); // the rest of the server is served
            c.clock.now = retry_at;
        }
    }
}

// An error status or a body ends the path's hold, so its next failure starts again from a
// second; content that arrived but could not be used is no success, so its next failure
// doubles.
TEST(ContentHold, AnAnswerEndsAPathsHoldUnlessItsContentFailed) {
    Clocked c;
    EXPECT_EQ(c.fail(path_a, fb::Failure::refused), 1000u);
    c.clock.now += second;
    fb::recordAnswer(c.holds, path_a);
    EXPECT_EQ(c.fail(path_a, fb::Failure::refused), 1000u);

    EXPECT_EQ(c.fail(path_b, fb::Failure::content), 1000u);
    c.clock.now += second;
    fb::recordAnswer(c.holds, path_b);
    EXPECT_TRUE(fb::mayFetch(c.holds, path_b));
    EXPECT_EQ(c.fail(path_b, fb::Failure::content), 2000u);
}

// A time-out of a path not known to be silent that follows another with no answer between
// asks the server, once the quiet ends, whether it is there. An answer of any kind leaves each
// path its own hold and the rest free (an error status as slow as a time-out holds the rest
// for as long, as any such failure does); no answer holds everything for nine times the
// check's cost (logged), forgets the paths whose time-outs were the server's, and asks again
// first when it ends.
TEST(ContentHold, ASilentServerIsToldFromSilentPathsByAskingIt) {
    struct Row {
        std::string what;
        fb::CheckAnswer answer;
        std::int64_t cost_ms;
        std::int64_t rest_held_ms; // how long a path never asked for waits after the check
    };
    const std::vector<Row> rows = {
        {"the index", fb::CheckAnswer::content, 0, 0},
        {"the index, slowly", fb::CheckAnswer::content, 4000, 0},
        {"an error status at once", fb::CheckAnswer::error_status, 0, 0},
        {"an error status as slow as a time-out", fb::CheckAnswer::error_status, 10000, 10000},
        {"nothing", fb::CheckAnswer::none, 10000, 90000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Clocked c;
        LogCapture log;
        c.fail(path_a, fb::Failure::unanswered, 10000);
        EXPECT_FALSE(fb::checkDue(c.holds));
        c.clock.now += 10 * second;
        ASSERT_TRUE(fb::mayFetch(c.holds, path_b));
        c.fail(path_b, fb::Failure::unanswered, 10000);
        // Asked once the quiet after the second time-out ends, and before anything else.
        EXPECT_FALSE(fb::checkDue(c.holds));
        EXPECT_FALSE(fb::mayFetch(c.holds, path_new));
        c.clock.now += 10 * second;
        ASSERT_TRUE(fb::checkDue(c.holds));
        EXPECT_EQ(log.lines(), Strings{});

        const std::int64_t started = c.clock.now;
        c.clock.now += row.cost_ms * millisecond;
        fb::recordCheck(c.holds, started, row.answer);
        const std::int64_t rest_free = c.clock.now + row.rest_held_ms * millisecond;
        EXPECT_FALSE(fb::checkDue(c.holds));
        if (row.rest_held_ms > 0) {
            EXPECT_FALSE(c.mayFetchAt(path_new, rest_free - 1));
        }
        EXPECT_TRUE(c.mayFetchAt(path_new, rest_free));
        if (row.answer != fb::CheckAnswer::none) {
            EXPECT_EQ(log.lines(), Strings{});
            // The paths stay known to be silent: their retries share the silent budget.
            EXPECT_TRUE(fb::knownSilent(c.holds, path_a));
            EXPECT_TRUE(fb::knownSilent(c.holds, path_b));
            // A further time-out begins a new run: the server is not asked again at once.
            c.clock.now = rest_free;
            c.fail(path_c, fb::Failure::unanswered, 10000);
            c.clock.now += 10 * second;
            EXPECT_FALSE(fb::checkDue(c.holds));
            continue;
        }
        EXPECT_EQ(log.lines(), Strings{"content server unreachable failures=3 hold_ms=90000"});
        for (const std::uint32_t path : {path_a, path_b, path_new}) {
            EXPECT_FALSE(c.mayFetchAt(path, rest_free - 1)) << path;
            // Their time-outs were the server's: they go again like new content.
            EXPECT_FALSE(fb::knownSilent(c.holds, path)) << path;
        }
        c.clock.now = rest_free;
        ASSERT_TRUE(fb::checkDue(c.holds));
        // Still silent: held again, logged again, asked first again.
        c.clock.now += 10 * second;
        fb::recordCheck(c.holds, rest_free, fb::CheckAnswer::none);
        EXPECT_EQ(log.lines(), Strings{"content server unreachable failures=4 hold_ms=90000"});
        c.clock.now += 90 * second;
        ASSERT_TRUE(fb::checkDue(c.holds));
        // The first answer ends the outage: everything goes at once.
        fb::recordCheck(c.holds, c.clock.now, fb::CheckAnswer::error_status);
        for (const std::uint32_t path : {path_a, path_b, path_new}) {
            EXPECT_TRUE(fb::mayFetch(c.holds, path)) << path;
        }
        EXPECT_FALSE(fb::checkDue(c.holds));
        EXPECT_EQ(log.lines(), Strings{});
    }
}

// A server that stops taking connections after going silent: each check is refused at once,
// and is asked again like any path failing at once, a second later, doubling up to 30 s.
TEST(ContentHold, ChecksRefusedAtOnceAreAskedAgainLessAndLessOften) {
    Clocked c;
    LogCapture log;
    c.fail(path_a, fb::Failure::unanswered, 10000);
    c.clock.now += 10 * second;
    c.fail(path_b, fb::Failure::unanswered, 10000);
    c.clock.now += 10 * second;
    Strings expected;
    for (const std::uint32_t hold : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        ASSERT_TRUE(fb::checkDue(c.holds));
        fb::recordCheck(c.holds, c.clock.now, fb::CheckAnswer::none);
        expected.push_back("content server unreachable failures=" + std::to_string(expected.size() + 3) +
                           " hold_ms=" + std::to_string(hold));
        EXPECT_FALSE(c.mayFetchAt(path_new, c.clock.now + hold * millisecond - 1));
        c.clock.now += hold * millisecond;
    }
    EXPECT_EQ(log.lines(), expected);
}

// Only time-outs in a row with no answer between make the server worth asking: an error status
// between them is an answer, and failures that return at once (resets, refused connections),
// however many, neither count nor hold anything else.
TEST(ContentHold, OnlyTimeOutsInARowAskTheServer) {
    struct Row {
        std::string what;
        std::vector<std::pair<fb::Failure, std::int64_t>> failures; // kind and cost in ms
        bool check_due;
    };
    const auto timeout = std::pair{fb::Failure::unanswered, std::int64_t{10000}};
    const std::vector<Row> rows = {
        {"two time-outs", {timeout, timeout}, true},
        {"an error status between", {timeout, {fb::Failure::refused, 0}, timeout}, false},
        {"content that could not be used between", {timeout, {fb::Failure::content, 0}, timeout}, true},
        {"resets and one time-out", {{fb::Failure::unanswered, 1}, {fb::Failure::unanswered, 1},
                                     {fb::Failure::unanswered, 1}, timeout}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Clocked c;
        std::uint32_t path = 200;
        for (const auto& [failure, cost_ms] : row.failures) {
            c.fail(path++, failure, cost_ms);
            // Whatever the failure held the rest for has passed.
            c.clock.now += cost_ms * millisecond + second;
            EXPECT_TRUE(fb::mayFetch(c.holds, 300));
        }
        EXPECT_EQ(fb::checkDue(c.holds), row.check_due);
    }
}

// Before the first frame nothing is drawn: a time-out holds its own path and nothing else (a
// retry of a silent path, or a check answered slowly with an error status, too), so start-up
// goes on with the rest at once; the server is asked right after a second time-out in a row,
// and only no answer to that holds everything.
TEST(ContentHold, BeforeTheFirstFrameATimeOutHoldsOnlyItsPath) {
    Clocked c(false);
    LogCapture log;
    EXPECT_EQ(c.fail(path_a, fb::Failure::unanswered, 10000), 10000u);
    EXPECT_TRUE(fb::mayFetch(c.holds, path_new));
    EXPECT_FALSE(fb::mayFetch(c.holds, path_a));
    c.fail(path_b, fb::Failure::unanswered, 10000);
    EXPECT_TRUE(fb::mayFetch(c.holds, path_new));
    ASSERT_TRUE(fb::checkDue(c.holds));
    std::int64_t started = c.clock.now;
    c.clock.now += 10 * second;
    fb::recordCheck(c.holds, started, fb::CheckAnswer::error_status);
    EXPECT_TRUE(fb::mayFetch(c.holds, path_new));
    // Path A's retry times out again: the other silent path keeps only its own hold.
    c.clock.now += 10 * second;
    ASSERT_TRUE(fb::mayFetch(c.holds, path_a));
    c.fail(path_a, fb::Failure::unanswered, 10000);
    EXPECT_TRUE(fb::mayFetch(c.holds, path_new));
    EXPECT_TRUE(fb::mayFetch(c.holds, path_b));
    // Two more time-outs in a row, not of known-silent paths: the server is asked again.
    c.fail(path_c, fb::Failure::unanswered, 10000);
    EXPECT_FALSE(fb::checkDue(c.holds));
    c.fail(106, fb::Failure::unanswered, 10000);
    ASSERT_TRUE(fb::checkDue(c.holds));
    started = c.clock.now;
    c.clock.now += 10 * second;
    fb::recordCheck(c.holds, started, fb::CheckAnswer::none);
    EXPECT_EQ(log.lines(), Strings{"content server unreachable failures=3 hold_ms=90000"});
    EXPECT_FALSE(fb::mayFetch(c.holds, path_new));
    EXPECT_TRUE(c.mayFetchAt(path_new, c.clock.now + 90 * second));
}

// A frame's fetches have a budget: once they have taken a quarter of a second, the frame
// begins no new content; the next frame has its own. Start-up has none.
TEST(ContentHold, AFramesFetchesHaveABudget) {
    Clocked starting(false);
    starting.clock.now += 60 * second;
    fb::noteFetch(starting.holds, 0);
    EXPECT_FALSE(fb::frameBudgetSpent(starting.holds));

    Clocked c;
    const auto fetch = [&](std::int64_t ms) {
        const std::int64_t started = c.clock.now;
        c.clock.now += ms * millisecond;
        fb::noteFetch(c.holds, started);
    };
    fetch(100);
    fetch(149);
    EXPECT_FALSE(fb::frameBudgetSpent(c.holds));
    fetch(1);
    EXPECT_TRUE(fb::frameBudgetSpent(c.holds));
    fb::beginFrame(c.holds);
    EXPECT_FALSE(fb::frameBudgetSpent(c.holds));
    fetch(4000);
    EXPECT_TRUE(fb::frameBudgetSpent(c.holds));
    // A welcome ends every hold, not the frame's spending nor the frames themselves.
    fb::clear(c.holds);
    EXPECT_TRUE(fb::frameBudgetSpent(c.holds));
}

// Paths known to be silent share one budget, whatever else happens: however many there are
// and however long they stay silent, together they keep the window frozen about a tenth of
// the time, each gets its turn, no two time-outs come back to back, and content not known to
// be silent is never held longer than one time-out's cost.
TEST(ContentHold, SilentPathsShareOneBudget) {
    for (const std::int64_t cost_ms : {10000, 30000}) {
        SCOPED_TRACE(cost_ms);
        Clocked c;
        LogCapture log;
        const std::int64_t cost = cost_ms * millisecond;
        const std::vector<std::uint32_t> silent = {path_a, path_b, path_c};
        // Each goes silent once while the rest of the server answers.
        for (const std::uint32_t path : silent) {
            c.fail(path, fb::Failure::unanswered, cost_ms);
            c.clock.now += cost;
            fb::recordAnswer(c.holds, 900);
        }
        // Twenty minutes of frames a tenth of a second apart, each asking for the silent paths
        // in the same order (the first always first); content not known to be silent is asked
        // for too, and answered.
        const std::int64_t start = c.clock.now;
        std::int64_t frozen = 0;
        std::int64_t last_timeout_end = -1;
        std::int64_t longest_new_wait = 0;
        std::int64_t new_waiting_since = start;
        std::vector<int> turns(silent.size(), 0);
        std::uint32_t fresh = 1000;
        while (c.clock.now < start + 1200 * second) {
            if (fb::mayFetch(c.holds, fresh)) {
                fb::recordAnswer(c.holds, fresh++);
                // Held, not frozen: counted from the end of the last time-out.
                longest_new_wait = std::max(
                    longest_new_wait, c.clock.now - std::max(new_waiting_since, last_timeout_end));
                new_waiting_since = c.clock.now;
            }
            for (std::size_t i = 0; i < silent.size(); ++i) {
                if (fb::mayFetch(c.holds, silent[i])) {
                    EXPECT_GT(c.clock.now, last_timeout_end) << "two time-outs back to back";
                    c.fail(silent[i], fb::Failure::unanswered, cost_ms);
                    frozen += cost;
                    last_timeout_end = c.clock.now;
                    ++turns[i];
                }
            }
            c.clock.now += second / 10;
        }
        const std::int64_t elapsed = c.clock.now - start;
        EXPECT_LE(frozen, elapsed / 10 + cost);
        EXPECT_GE(frozen, elapsed / 10 - 2 * cost);
        for (std::size_t i = 0; i < silent.size(); ++i) {
            EXPECT_GE(turns[i], static_cast<int>(elapsed / (10 * cost) / silent.size()) - 1) << i;
        }
        EXPECT_LE(longest_new_wait, cost + second / 10);
        // None of this looked like a silent server.
        EXPECT_EQ(log.lines(), Strings{});
    }

    // Paths that went silent and are no longer asked for (chunks that left the horizon,
    // entities gone) take no turns: the one still wanted is tried once per budget.
    Clocked c;
    for (std::uint32_t path = 1; path <= 20; ++path) {
        c.fail(path, fb::Failure::unanswered, 10000);
        c.clock.now += 10 * second;
        fb::recordAnswer(c.holds, 900);
    }
    const std::int64_t start = c.clock.now;
    int tries = 0;
    for (; c.clock.now < start + 3600 * second; c.clock.now += second / 10) {
        if (fb::mayFetch(c.holds, 20)) {
            c.fail(20, fb::Failure::unanswered, 10000);
            ++tries;
        }
    }
    EXPECT_GE(tries, 3600 / 101 - 1);
}

// A full table forgets a hold that has ended, one that knows nothing silent first, else the
// one that ends first, counting what holds a silent path back besides its own hold; a hold
// beyond the clock's range lasts for good rather than overflow.
TEST(ContentHold, AFullTableForgetsAHoldThatHasEnded) {
    for (const bool one_ended : {true, false}) {
        SCOPED_TRACE(one_ended ? "one ended" : "none ended");
        Clocked c;
        constexpr std::uint32_t last = fb::max_held_paths;
        for (std::uint32_t path = 1; path <= last; ++path) {
            // The middle path's hold (a second) ends first; the others hold 2 s.
            if (path != last / 2) {
                c.fail(path, fb::Failure::refused);
            }
            c.fail(path, fb::Failure::refused);
        }
        c.clock.now += one_ended ? second : 0;
        c.fail(last + 1, fb::Failure::refused);
        for (std::uint32_t path = 1; path <= last + 1; ++path) {
            EXPECT_EQ(fb::mayFetch(c.holds, path), path == last / 2) << path;
        }
    }

    {
        // Two silent paths; the second's retry times out again, so neither goes for 90 s,
        // though the first one's own hold ended long ago. 62 paths refused six times in a row
        // hold 30 s. Twenty seconds before the silent paths may go, with every other hold
        // over, a new failure forgets one of those, not a silent path.
        Clocked c;
        constexpr std::uint32_t first_silent = 1000;
        constexpr std::uint32_t second_silent = 1001;
        for (const std::uint32_t path : {first_silent, second_silent}) {
            c.fail(path, fb::Failure::unanswered, 10000);
            c.clock.now += 10 * second;
            fb::recordAnswer(c.holds, 900);
        }
        c.clock.now += 10 * second;
        ASSERT_TRUE(fb::mayFetch(c.holds, second_silent));
        c.fail(second_silent, fb::Failure::unanswered, 10000);
        const std::int64_t silent_free = c.clock.now + 90 * second;
        for (std::uint32_t path = 1; path + 1 < fb::max_held_paths; ++path) {
            for (int i = 0; i < 6; ++i) {
                c.fail(path, fb::Failure::refused);
            }
        }
        c.clock.now = silent_free - 20 * second;
        c.fail(fb::max_held_paths, fb::Failure::refused);
        EXPECT_FALSE(fb::mayFetch(c.holds, first_silent));
        EXPECT_TRUE(c.mayFetchAt(first_silent, silent_free));
        EXPECT_FALSE(fb::mayFetch(c.holds, second_silent));
        EXPECT_FALSE(fb::mayFetch(c.holds, fb::max_held_paths));
    }

    FakeClock clock;
    fb::Holds holds;
    fb::initialize(holds, {&FakeClock::read, &clock, std::numeric_limits<std::int64_t>::max()});
    clock.now = 1;
    fb::recordFailure(holds, path_a, clock.now, fb::Failure::refused);
    clock.now = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_FALSE(fb::mayFetch(holds, path_a));
}

// ---- Holds in the running client ----

// Every line logged since it was made or last cleared, kept for counting.
struct KeptLog {
    LogCapture capture;
    Strings all;
    std::size_t count(const std::string& part) {
        for (std::string& line : capture.lines()) {
            all.push_back(std::move(line));
        }
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    void clear() {
        capture.lines();
        all.clear();
    }
};

constexpr std::int64_t frame_step = second / 20;

struct Session : SessionFixture {
    rt::FrameOutput update(std::int64_t counter) {
        rt::FrameOutput out{};
        const auto result =
            rt::update(context, client::render::coordinate::default_coordinate_context, frame(counter), out);
        EXPECT_TRUE(result) << lib::errorName(result.error());
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return out;
    }
    // Frames `step` apart from `from` until the clock reaches `to` (a stalled request moves
    // the clock on as the real one would): `before(counter)` runs ahead of each.
    template <typename Before>
    void run(std::int64_t from, std::int64_t to, Before before, std::int64_t step = frame_step) {
        for (std::int64_t counter = from; clock.now < to; counter = std::max(counter + step, clock.now)) {
            before(counter);
            update(counter);
        }
    }
    // When each request for `path` started, by the clock.
    std::vector<std::int64_t> asked(const std::string& path) const {
        std::vector<std::int64_t> at;
        for (const runtime_harness::HttpRequest& request : http.requests) {
            if (request.path == path) {
                at.push_back(request.at);
            }
        }
        return at;
    }
    // Started, and the first frame has made the avatar.
    void startDrawing() {
        bootstrap();
        update(clock.now);
    }
    // Serves the seven chunks that horizon_load_ring names, each with chunk B's body; gives
    // their slugs.
    Strings serveRing() {
        const Strings ring = {"1_0_0", "2_0_0", "-1_0_0", "0_0_1", "0_0_-1", "1_0_1", "-1_0_-1"};
        for (const std::string& slug : ring) {
            http.serve("/chunk/" + slug, b["chunk_b"]);
        }
        return ring;
    }
    bool entityDrawn() const { return context.entity_table.slots[1].has_instance; }
    bool chunkBLoaded() const { return rt::findLoadedChunk(context.chunk_state, {1, 0, 0}) != nullptr; }
};

// A path that keeps failing at once is asked for about once per hold in all, however many
// need it (here the avatar and an entity whose spawn record comes every second both wear its
// mesh), and ever more rarely up to 30 s; a silent one waits out its freeze, then nine times
// it. Once the path heals, everything that waited for it comes within its hold.
TEST(ContentHold, EveryoneWhoNeedsAFailedPathWaitsForItsOneHold) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "refused");
        Session f;
        f.bootstrap();
        const std::string path = "/mesh/avatar";
        if (silent) {
            f.http.stall(path);
            f.http.stall_ticks = 10 * second;
        } else {
            f.http.fail(path);
        }
        const auto spawn = [&](std::int64_t counter) {
            if (counter % second == 0) {
                f.pushDatagram("delta_spawn_other");
            }
        };
        f.run(0, 400 * second, spawn);
        const std::vector<std::int64_t> at = f.asked(path);
        ASSERT_GE(at.size(), 3u);
        if (!silent) {
            // 1, 2, 4, 8, 16, then 30 s apart (a frame or two later, as frames fall).
            for (std::size_t i = 1; i < at.size(); ++i) {
                const std::int64_t hold = std::min<std::int64_t>(1000 << std::min<std::size_t>(i - 1, 5), 30000);
                EXPECT_GE(at[i] - at[i - 1], hold * millisecond) << i;
                EXPECT_LE(at[i] - at[i - 1], hold * millisecond + 2 * frame_step) << i;
            }
            EXPECT_EQ(std::count_if(at.begin(), at.end(), [&](std::int64_t t) { return t < at[0] + 60 * second; }), 6);
        } else {
            // 10 s frozen, 10 s drawn, 10 s frozen, then at least 90 s drawn each time: at
            // most a tenth of the time frozen in the long run.
            EXPECT_GE(at[1] - at[0], 20 * second);
            for (std::size_t i = 2; i < at.size(); ++i) {
                EXPECT_GE(at[i] - at[i - 1], 100 * second) << i;
            }
            const std::int64_t frozen = static_cast<std::int64_t>(at.size()) * 10 * second;
            EXPECT_LE(frozen - 20 * second, (f.clock.now - at[0] - 20 * second) / 10 + 10 * second);
        }
        EXPECT_FALSE(f.context.has_avatar_instance);
        EXPECT_FALSE(f.entityDrawn());

        // Healed: the avatar comes with the path's next try, the entity with it or its next
        // spawn record.
        f.http.failing.clear();
        f.http.stalled.clear();
        const std::int64_t healed = f.clock.now;
        std::int64_t avatar_at = -1;
        std::int64_t entity_at = -1;
        f.run(healed, healed + 100 * second, [&](std::int64_t counter) {
            spawn(counter);
            if (avatar_at < 0 && f.context.has_avatar_instance) {
                avatar_at = counter;
            }
            if (entity_at < 0 && f.entityDrawn()) {
                entity_at = counter;
            }
        });
        ASSERT_GE(avatar_at, 0);
        ASSERT_GE(entity_at, 0);
        EXPECT_LE(avatar_at, healed + (silent ? 91 : 31) * second);
        EXPECT_LE(entity_at, avatar_at + second + frame_step);
        EXPECT_EQ(f.asked(path).size(), at.size() + 1);
    }
}

// After an outage of refused connections, however long, what it held back arrives within
// about 30 s of the server serving again, without the player moving: the chunk a manifest
// named during it, the avatar and the entity still spawned. During it each path is asked
// for at most once in 30 s once its hold has grown.
TEST(ContentHold, AfterAnOutageOfAnyLengthEverythingComesWithinThirtySeconds) {
    Session f;
    f.bootstrap();
    f.http.unreachable = true;
    const auto before = [&](std::int64_t counter) {
        if (counter % second == 0) {
            f.pushDatagram("delta_spawn_other");
        }
        if (counter == 2 * second) {
            f.stream.push(streamBytes(f.b["horizon_load_b"]));
        }
    };
    f.run(second, 600 * second, before, second / 10);
    std::size_t late = 0;
    for (const runtime_harness::HttpRequest& request : f.http.requests) {
        late += request.at >= 300 * second ? 1 : 0;
    }
    // The avatar's prefab, the entity's mesh and chunk B, each at most every 30 s over the
    // last five minutes.
    EXPECT_LE(late, 3u * 11u);
    EXPECT_FALSE(f.chunkBLoaded());
    EXPECT_FALSE(f.context.has_avatar_instance);

    f.http.unreachable = false;
    const std::int64_t back = f.clock.now;
    std::int64_t whole_at = -1;
    f.run(back, back + 60 * second, [&](std::int64_t counter) {
        before(counter);
        if (whole_at < 0 && f.chunkBLoaded() && f.context.has_avatar_instance && f.entityDrawn()) {
            whole_at = counter;
        }
    }, second / 10);
    ASSERT_GE(whole_at, 0);
    EXPECT_LE(whole_at - back, 32 * second);
    EXPECT_EQ(f.context.owed_chunks.count, 0u);
}

// While the server answers, broken paths hold back only what needs them, however many: a
// chunk named meanwhile is asked for at once when they fail at once, and within one time-out
// when they are silent.
TEST(ContentHold, BrokenPathsHoldBackOnlyWhatNeedsThem) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "reset");
        Session f;
        f.bootstrap();
        f.http.hiccup("/mesh/avatar", 1000);
        f.http.hiccup("/chunk/5_0_5", 1000);
        f.http.stall_ticks = silent ? 10 * second : 0;
        std::int64_t named_at = -1;
        std::int64_t loaded_at = -1;
        f.run(second, 200 * second, [&](std::int64_t counter) {
            if (counter == second) {
                f.stream.push(streamBytes(f.b["horizon_load_far"]));
            }
            if (counter % second == 0) {
                f.pushDatagram("delta_spawn_other");
            }
            if (named_at < 0 && counter >= 30 * second) {
                named_at = counter;
                f.stream.push(streamBytes(f.b["horizon_load_b"]));
            }
            if (named_at >= 0 && loaded_at < 0 && f.chunkBLoaded()) {
                loaded_at = counter;
            }
        });
        ASSERT_GE(loaded_at, 0);
        EXPECT_LE(loaded_at - named_at, silent ? 11 * second : 3 * frame_step);
        EXPECT_GE(f.asked("/chunk/5_0_5").size(), 2u);
        EXPECT_FALSE(f.context.has_avatar_instance);
    }
}

// A failure that needs no request, a chunk that finds every slot taken or no room in the
// scene for its instances, is tried ever more rarely like any other (from the disk cache,
// doubling up to 30 s), logged only per try, never ends the session, and the chunk loads at
// the first try after room comes.
TEST(ContentHold, AFailureThatNeedsNoRequestDoublesItsHold) {
    using common::spatial::chunk::ChunkID;
    namespace scene = client::render::scene;
    struct Row {
        std::string what;
        std::string chunk; // the last chunk's file
        std::int16_t before; // chunks loaded ahead of it
        bool fill_scene;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"every slot taken", "chunk/no_entities", 9, false, "chunk skipped id=(9,0,0) err=ChunkSlotsFull"},
        {"no room in the scene", "chunk/one_entity", 0, true, "chunk skipped id=(9,0,0) err=ArenaFull"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runtime_harness::RuntimeFixture f;
        f.http.serve("/prefab/spawn", content_serving::runtimeFile("prefab/two_meshes"));
        f.http.serve("/mesh/room", content_serving::runtimeFile("mesh/one_part"));
        f.http.serve("/material/red", content_serving::runtimeFile("material/red"));
        const auto owe = [&](ChunkID id, const std::string& name) {
            f.http.serve("/chunk/" + std::to_string(id.x) + "_0_0", content_serving::runtimeFile(name));
            rt::oweChunk(f.context, id, content_serving::bodyHash(name));
            ASSERT_TRUE(rt::requestChunkLoad(f.context, id, content_serving::bodyHash(name)));
        };
        for (std::int16_t x = 0; x < row.before; ++x) {
            owe({x, 0, 0}, "chunk/no_entities");
        }
        if (row.fill_scene) {
            // Held by no one: only the chunk's own instances are checked here.
            const auto object = rt::ensureMeshObjectCached(f.context, f.memory.scratch, 1, std::nullopt);
            ASSERT_TRUE(object);
            while (f.context.scene.instances.count < scene::max_instances) {
                ASSERT_TRUE(scene::addInstance(f.context.scene, *object, lib::math::matrix4::identity()));
            }
        }
        owe({9, 0, 0}, row.chunk);
        for (int i = 0; i <= row.before; ++i) {
            ASSERT_TRUE(rt::processUploadQueue(f.context, f.memory.scratch));
        }
        ASSERT_EQ(f.context.chunk_state.loaded_count, static_cast<std::uint32_t>(row.before));
        LogCapture log;
        std::vector<std::int64_t> tried;
        const auto frame = [&] {
            ASSERT_TRUE(rt::retryOwedChunks(f.context, f.memory.scratch));
            ASSERT_TRUE(rt::processUploadQueue(f.context, f.memory.scratch));
            const Strings lines = log.lines();
            for (const std::string& line : lines) {
                if (line == "chunk retry id=(9,0,0)") {
                    tried.push_back(f.clock.now);
                } else if (line != "chunk loaded (9,0,0)") {
                    EXPECT_EQ(line, row.line);
                }
            }
        };
        for (f.clock.now = 0; f.clock.now < 120 * second; f.clock.now += frame_step) {
            frame();
        }
        // 1, 2, 4, 8, 16, 30, 30 ... seconds apart; the chunk itself was fetched once.
        ASSERT_GE(tried.size(), 6u);
        EXPECT_LE(tried.size(), 9u);
        for (std::size_t i = 1; i < tried.size(); ++i) {
            const std::int64_t hold = std::min<std::int64_t>(1000 << std::min<std::size_t>(i - 1, 5), 30000);
            EXPECT_GE(tried[i] - tried[i - 1], hold * millisecond) << i;
        }
        EXPECT_EQ(f.http.requestCount("/chunk/9_0_0"), 1u);

        // Room comes: the chunk loads at its next try, within the longest hold.
        if (row.fill_scene) {
            std::array<bool, scene::max_instances> marks{};
            marks.fill(true);
            std::array<std::uint32_t, scene::max_instances> old_to_new{};
            rt::removeMarkedInstances(f.context.scene, marks, old_to_new);
        } else {
            rt::unloadChunk(f.context.object_cache, f.context.chunk_state, f.context.upload_queue_state,
                            f.context.scene, {0, 0, 0}, f.context.avatar_instance_index,
                            f.context.has_avatar_instance, f.context.entity_table);
            log.lines();
        }
        const std::int64_t room_at = f.clock.now;
        while (rt::findLoadedChunk(f.context.chunk_state, {9, 0, 0}) == nullptr && f.clock.now < room_at + 60 * second) {
            f.clock.now += frame_step;
            frame();
        }
        EXPECT_NE(rt::findLoadedChunk(f.context.chunk_state, {9, 0, 0}), nullptr);
        EXPECT_LE(f.clock.now - room_at, 30 * second + frame_step);
        EXPECT_EQ(f.context.owed_chunks.count, 0u);
    }
}

// A failure is blamed on what failed it, so a chunk that is broken in itself holds back no
// other chunk that shares its files: a prefab hash the chunk expected wrongly holds the
// chunk, not the prefab; a mesh found unusable after its material was fetched holds the
// mesh, not the material.
TEST(ContentHold, AFailureIsBlamedOnWhatFailedIt) {
    using content_serving::bodyHash;
    using content_serving::runtimeFile;
    runtime_harness::RuntimeFixture f;
    f.http.serve("/chunk/0_0_0", runtimeFile("chunk/wrong_prefab_hash"));
    f.http.serve("/chunk/1_0_0", runtimeFile("chunk/one_entity"));
    f.http.serve("/prefab/spawn", runtimeFile("prefab/two_meshes"));
    f.http.serve("/mesh/room", runtimeFile("mesh/one_part"));
    f.http.serve("/material/red", runtimeFile("material/red"));
    for (const auto& [x, name] : {std::pair{0, "chunk/wrong_prefab_hash"}, std::pair{1, "chunk/one_entity"}}) {
        const common::spatial::chunk::ChunkID id{static_cast<std::int16_t>(x), 0, 0};
        rt::oweChunk(f.context, id, bodyHash(name));
        ASSERT_TRUE(rt::requestChunkLoad(f.context, id, bodyHash(name)));
        ASSERT_TRUE(rt::processUploadQueue(f.context, f.memory.scratch));
    }
    EXPECT_TRUE(rt::findLoadedChunk(f.context.chunk_state, {1, 0, 0}));
    ASSERT_EQ(f.context.owed_chunks.count, 1u);
    EXPECT_EQ(f.context.owed_chunks.entries[0].waits_for, rt::chunkPathKey({0, 0, 0}));

    const auto free = [&](const char* path) {
        return fb::mayFetch(f.context.content_holds, fb::pathKey(lib::string::asBytes(path)));
    };
    f.http.serve("/mesh/avatar", runtimeFile("mesh/part_without_vertices"));
    rt::beginContentTry(f.context);
    ASSERT_FALSE(rt::ensureMeshObjectCached(f.context, f.memory.scratch, 3, std::nullopt));
    EXPECT_EQ(rt::waitAfterFailedTry(f.context, 0), rt::meshPathKey(3));
    EXPECT_FALSE(free("/mesh/avatar"));
    EXPECT_TRUE(free("/material/red"));

    // No room left in the material table is the requester's own affair.
    while (f.context.scene.materials.count + 1 < client::render::scene::max_material_bindings) {
        ASSERT_TRUE(rt::loadMaterialToScene(f.context, runtimeFile("material/red")));
    }
    f.http.serve("/mesh/framed_mirror", runtimeFile("mesh/two_materials"));
    f.http.serve("/material/blue", runtimeFile("material/blue"));
    rt::beginContentTry(f.context);
    ASSERT_EQ(rt::ensureMeshObjectCached(f.context, f.memory.scratch, 2, std::nullopt).error(),
              lib::Error::MaterialLoadFailed);
    constexpr std::uint32_t own_path = 77;
    EXPECT_EQ(rt::waitAfterFailedTry(f.context, own_path), own_path);
    for (const char* path : {"/mesh/framed_mirror", "/material/red", "/material/blue"}) {
        EXPECT_TRUE(free(path)) << path;
    }
}

// A failure long ago is not one in a row with the next: a path whose content failed once,
// then served for ten minutes, meets one time-out, which holds it for its cost, not nine
// times it.
TEST(ContentHold, AFailureLongAgoIsNotInARowWithTheNextOne) {
    Session f;
    f.bootstrap();
    f.update(0);
    const runtime_harness::Bytes prefab = f.http.bodies.at("/prefab/spawn");
    f.http.serve("/prefab/spawn", {}); // an empty answer: content that cannot be used
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    f.update(second);
    ASSERT_FALSE(f.chunkBLoaded());
    f.http.serve("/prefab/spawn", prefab);
    f.run(second, 600 * second, [](std::int64_t) {}, second / 2);
    ASSERT_TRUE(f.chunkBLoaded());

    f.stream.push(streamBytes(f.b["horizon_unload_b"]));
    f.update(f.clock.now + 1);
    f.http.stall_ticks = 10 * second;
    f.http.hiccup("/prefab/spawn");
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    const std::int64_t named_at = f.clock.now;
    f.run(named_at, named_at + 100 * second, [](std::int64_t) {});
    ASSERT_TRUE(f.chunkBLoaded());
    const std::vector<std::int64_t> at = f.asked("/prefab/spawn");
    ASSERT_GE(at.size(), 2u);
    EXPECT_LE(at.back() - at[at.size() - 2], 21 * second); // 10 s frozen, then 10 s held
}

// No room left in the material table for the avatar's content is a lack of room, which the
// avatar waits out as it does a full instance table: the session goes on, and the avatar
// asks again under a hold of its own, not every frame.
TEST(ContentHold, NoRoomForTheAvatarsMaterialsIsWaitedOut) {
    Session f;
    f.bootstrap();
    f.http.fail("/prefab/avatar");
    f.update(0);
    ASSERT_FALSE(f.context.has_avatar_instance);
    while (f.context.scene.materials.count < client::render::scene::max_material_bindings) {
        ASSERT_TRUE(rt::loadMaterialToScene(f.context, f.b["material_red"]));
    }
    f.http.failing.clear();
    LogCapture log;
    f.run(second / 20, 10 * second, [](std::int64_t) {});
    const Strings lines = log.lines();
    const auto tries = std::count(lines.begin(), lines.end(),
                                  "avatar instance failed prefab=3 err=MaterialLoadFailed");
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 4); // at 1, 2, 4 and 8 s
    EXPECT_FALSE(f.context.has_avatar_instance);
}

// A welcome names the content server afresh: every hold ends and whatever waited is asked
// for again at once; the welcome's own content index is never held.
TEST(ContentHold, AWelcomeEndsEveryHold) {
    Session f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: mesh 3 stays uncached
    f.update(0);
    f.http.fail("/mesh/avatar");
    f.http.fail("/chunk/1_0_0");
    f.pushDatagram("delta_spawn_other");
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    f.update(second);
    EXPECT_EQ(f.http.requestCount("/mesh/avatar"), 1u);
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), 1u);
    f.http.failing.clear();
    f.stream.push(streamBytes(f.b["welcome"]));
    f.pushDatagram("delta_spawn_other");
    f.update(second + 1);
    f.update(second + 2);
    f.update(second + 3);
    EXPECT_EQ(f.http.requestCount("/content/index"), 2u);
    EXPECT_TRUE(f.chunkBLoaded());
    EXPECT_TRUE(f.entityDrawn());
}

// Holds keep fetches back, nothing else: an entity whose mesh is cached is made while the
// server is held.
TEST(ContentHold, AnEntityWhoseMeshIsCachedIsMadeDuringAHold) {
    Session f;
    f.bootstrap();
    f.update(0);
    ASSERT_TRUE(f.context.has_avatar_instance); // the avatar's mesh 3 is cached
    f.http.unreachable = true;
    f.http.stall_ticks = 10 * second;
    f.stream.push(streamBytes(f.b["horizon_load_far"]));
    f.update(second);
    ASSERT_FALSE(fb::mayFetch(f.context.content_holds, fb::pathKey(lib::string::asBytes("/new"))));
    f.pushDatagram("delta_spawn_other"); // an entity wearing mesh 3
    f.update(f.clock.now + 1);
    EXPECT_TRUE(f.entityDrawn());
}

// Content that arrives but does not match the signed index is not a server's passing
// trouble: for the avatar it still ends the session, and names the avatar as the step.
TEST(ContentHold, TheAvatarsMismatchedContentStillEndsTheSession) {
    const std::vector<std::pair<std::string, lib::Error>> cases = {
        {"/mesh/avatar", lib::Error::MeshHashFailed},
        {"/material/blue", lib::Error::MaterialHashFailed},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        Session f;
        f.bootstrap();
        runtime_harness::Bytes tampered = f.http.bodies.at(path);
        tampered.back() ^= 1;
        f.http.serve(path, tampered);
        rt::FrameOutput out{};
        const auto result =
            rt::update(f.context, client::render::coordinate::default_coordinate_context, f.frame(second), out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(f.context.failed_step, "avatar");
    }
}

// The avatar is made in the first frame, before any entity. One that waits for its content
// keeps that place: a crowd leaves the scene's last instance to it, however often the
// entities left out are spawned again, and the avatar takes it once its content comes.
TEST(ContentHold, AWaitingAvatarKeepsItsPlaceBesideACrowd) {
    constexpr std::uint32_t max_instances = client::render::scene::max_instances;
    Session f;
    f.bootstrap();
    f.http.fail("/prefab/avatar");
    f.pushDatagram("delta_crowd");
    f.update(1 * second);
    ASSERT_FALSE(f.context.has_avatar_instance);
    EXPECT_EQ(f.context.scene.instances.count, max_instances - 1);
    f.http.failing.clear();
    std::int64_t counter = 1 * second;
    for (int frame = 1; frame <= 5 * 60 && !f.context.has_avatar_instance; ++frame) {
        if (frame % 30 == 0) {
            f.pushDatagram("delta_crowd");
        }
        ASSERT_TRUE(f.update(counter += second / 60).frame_draws);
    }
    EXPECT_TRUE(f.context.has_avatar_instance);
    EXPECT_EQ(f.context.scene.instances.count, max_instances);
}

// ---- Owed chunks ----

// A chunk that failed, at its own file or at the prefab it places, is asked for again once
// that path's hold ends (from the disk cache when the download reached it) and loads once
// it can; a chunk a later manifest unloads is not asked for again.
TEST(ContentHold, AFailedChunkIsAskedForAgainUntilItLoadsOrLeaves) {
    for (const std::string path : {"/chunk/1_0_0", "/prefab/spawn"}) {
        SCOPED_TRACE(path);
        Session f;
        f.bootstrap();
        f.update(0);
        f.http.fail(path);
        f.stream.push(streamBytes(f.b["horizon_load_b"]));
        const std::size_t earlier = f.asked(path).size(); // chunk A's prefab
        LogCapture log;
        f.run(second, 6 * second, [](std::int64_t) {});
        const std::vector<std::int64_t> at = f.asked(path);
        ASSERT_EQ(at.size() - earlier, 3u);
        EXPECT_GE(at[earlier + 1] - at[earlier], second);
        EXPECT_GE(at[earlier + 2] - at[earlier + 1], 2 * second);
        const Strings lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "chunk retry id=(1,0,0)"), 2);

        f.http.failing.clear();
        f.run(6 * second, 12 * second, [](std::int64_t) {});
        EXPECT_TRUE(f.chunkBLoaded());
        EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), path == "/chunk/1_0_0" ? 4u : 1u);
        EXPECT_EQ(f.context.owed_chunks.count, 0u);
    }

    Session f;
    f.bootstrap();
    f.update(0);
    f.http.fail("/chunk/1_0_0");
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    f.update(1 * second);
    f.stream.push(streamBytes(f.b["horizon_unload_b"]));
    f.run(1 * second + 1, 20 * second, [](std::int64_t) {});
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), 1u);
    EXPECT_EQ(f.context.owed_chunks.count, 0u);
}

// The owed table is kept in the order chunks were last tried: a retried chunk goes behind
// the rest, so a full table gives up, of the chunks farthest from the player, the one untried
// longest, not the one just tried. Asking again for an owed chunk takes its newer hash and
// keeps its place; a chunk that loads or leaves is settled wherever it stands.
TEST(ContentHold, AFullOwedTableGivesUpTheChunkUntriedLongest) {
    using common::spatial::chunk::ChunkID;
    Session f;
    f.bootstrap();
    // All as far from the player (in chunk 0_0_0) as each other.
    const auto id = [](int x) { return ChunkID{static_cast<std::int16_t>(x), 0, 40}; };
    const auto xs = [&] {
        std::vector<int> out;
        for (std::uint32_t i = 0; i < f.context.owed_chunks.count; ++i) {
            out.push_back(f.context.owed_chunks.entries[i].chunk_id.x);
        }
        return out;
    };
    for (int x = 0; x <= static_cast<int>(rt::max_owed_chunks); ++x) {
        rt::oweChunk(f.context, id(x), 100 + x);
    }
    rt::oweChunk(f.context, id(5), 7);
    rt::settleOwedChunk(f.context, id(9));
    std::vector<int> expected;
    for (int x = 1; x <= static_cast<int>(rt::max_owed_chunks); ++x) {
        if (x != 9) {
            expected.push_back(x);
        }
    }
    EXPECT_EQ(xs(), expected);
    EXPECT_EQ(f.context.owed_chunks.entries[4].expected_hash, 7u);
    rt::oweChunk(f.context, {0, 0, 0}, 1); // chunk A is loaded: nothing is owed for it
    EXPECT_EQ(f.context.owed_chunks.count, rt::max_owed_chunks - 1);

    // The front chunk alone is free to try: it is tried and goes to the back, so the next
    // chunk owed gives up the one behind it.
    for (std::uint32_t i = 0; i < f.context.owed_chunks.count; ++i) {
        f.context.owed_chunks.entries[i].waits_for = fb::pathKey(lib::string::asBytes("/held"));
    }
    fb::recordFailure(f.context.content_holds, fb::pathKey(lib::string::asBytes("/held")),
                      f.clock.now, fb::Failure::refused);
    f.context.owed_chunks.entries[0].waits_for = 0;
    ASSERT_TRUE(rt::retryOwedChunks(f.context, f.memory.scratch));
    rt::oweChunk(f.context, id(38), 1);
    rt::oweChunk(f.context, id(39), 1);
    const std::vector<int> after = xs();
    EXPECT_EQ(std::count(after.begin(), after.end(), 1), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), 2), 0);
    EXPECT_EQ(after.back(), 39);
}

// A full owed table gives up the chunk farthest from the player, and takes no newcomer farther
// than all it holds: chunks near the player that a slow server's frames kept back, never tried,
// are not lost to a manifest of far ones.
TEST(ContentHold, AFullOwedTableGivesUpTheFarthestChunk) {
    using common::spatial::chunk::ChunkID;
    {
        // A newcomer nearer than the farthest takes its place.
        Session f;
        f.bootstrap();
        for (int x = 9; x <= 40; ++x) {
            rt::oweChunk(f.context, ChunkID{static_cast<std::int16_t>(x), 0, 0}, 1);
        }
        rt::oweChunk(f.context, ChunkID{2, 0, 0}, 1);
        std::vector<int> xs;
        for (std::uint32_t i = 0; i < f.context.owed_chunks.count; ++i) {
            xs.push_back(f.context.owed_chunks.entries[i].chunk_id.x);
        }
        std::vector<int> expected;
        for (int x = 9; x < 40; ++x) {
            expected.push_back(x);
        }
        expected.push_back(2);
        EXPECT_EQ(xs, expected);
    }
    Session f;
    f.startDrawing();
    const Strings ring = f.serveRing();
    f.http.answer_ticks = 300 * millisecond; // each frame begins one chunk
    f.stream.push(streamBytes(f.b["horizon_load_ring"]));
    f.update(f.clock.now + frame_step);
    // Thirty-two far chunks, each failing at once, and one farther still.
    for (int x = 20; x <= 52; ++x) {
        rt::oweChunk(f.context, ChunkID{static_cast<std::int16_t>(x), 0, 20}, 1);
    }
    std::vector<int> far;
    for (std::uint32_t i = 0; i < f.context.owed_chunks.count; ++i) {
        far.push_back(f.context.owed_chunks.entries[i].chunk_id.x >= 20 ? 1 : 0);
    }
    EXPECT_EQ(std::count(far.begin(), far.end(), 1), static_cast<long>(rt::max_owed_chunks - ring.size()));
    f.run(f.clock.now, f.clock.now + 120 * second, [](std::int64_t) {});
    for (const std::string& slug : ring) {
        EXPECT_EQ(f.http.requestCount("/chunk/" + slug), 1u) << slug;
    }
    EXPECT_EQ(f.context.chunk_state.loaded_count, 1u + ring.size());
    EXPECT_EQ(f.http.requestCount("/chunk/52_0_20"), 0u);
}

// A hold that ends while the owed chunks are weighed frees them all at once: the clock is
// read once a pass, so a later chunk is never judged free while an earlier, nearer one was
// judged held. Here the clock moves on at every reading, and the quiet ends just after the
// pass begins.
TEST(ContentHold, AHoldEndingDuringAPassFreesEveryOwedChunkAtOnce) {
    struct Ticking {
        std::int64_t now = 0;
        static std::int64_t read(void* user_data) { return static_cast<Ticking*>(user_data)->now++; }
    };
    Session f;
    f.bootstrap();
    Ticking clock{f.clock.now};
    f.context.content_holds.clock = {&Ticking::read, &clock, FakeClock::frequency};
    rt::oweChunk(f.context, {7, 0, 5}, 1); // far, and never tried
    rt::oweChunk(f.context, {1, 0, 0}, 1); // near, kept back by the quiet alone
    f.context.owed_chunks.entries[f.context.owed_chunks.count - 1].waits_for = fb::pathKey(lib::string::asBytes("/held"));
    std::swap(f.context.owed_chunks.entries[f.context.owed_chunks.count - 1],
              f.context.owed_chunks.entries[f.context.owed_chunks.count - 2]);
    f.context.content_holds.quiet_until = clock.now + 1;
    const std::size_t before = f.http.requests.size();
    ASSERT_TRUE(rt::retryOwedChunks(f.context, f.memory.scratch));
    EXPECT_EQ(f.http.requests.size(), before);
    ASSERT_TRUE(rt::retryOwedChunks(f.context, f.memory.scratch));
    std::vector<std::string> asked;
    for (std::size_t i = before; i < f.http.requests.size(); ++i) {
        asked.push_back(f.http.requests[i].path);
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "/chunk/1_0_0");
}

// Every answer of the server is correct but slow, and a manifest names seven chunks: each frame
// begins one piece of content (a chunk, or the application of one already fetched) and
// completes it, then keeps the rest for the frames after it, so the window and the debug port
// are served between any two. The kept-back chunks go nearest the player first without
// anything new from the game server, and none of it is logged as a failure.
TEST(ContentHold, SlowAnswersFetchOnePieceOfContentAFrame) {
    for (const bool after_outage : {false, true}) {
        SCOPED_TRACE(after_outage ? "after a silent outage" : "named while served");
        Session f;
        f.startDrawing();
        const Strings ring = f.serveRing();
        KeptLog log;
        f.stream.push(streamBytes(f.b["horizon_load_ring"]));
        if (after_outage) {
            // The manifest comes while the server is silent, and everything fails under it.
            f.http.unreachable = true;
            f.http.stall_ticks = 10 * second;
            f.run(f.clock.now, f.clock.now + 200 * second, [](std::int64_t) {});
            ASSERT_GE(log.count("content server unreachable"), 1u);
            ASSERT_EQ(f.context.chunk_state.loaded_count, 1u);
            f.http.unreachable = false;
            log.clear();
        }
        f.http.answer_ticks = 4 * second;
        std::vector<std::string> loaded;
        const std::int64_t start = f.clock.now;
        for (std::int64_t counter = start; f.clock.now < start + 900 * second && loaded.size() < ring.size();
             counter = std::max(counter + frame_step, f.clock.now)) {
            const std::size_t asked = f.http.requests.size();
            const std::size_t checks = f.http.requestCount("/content/index");
            const std::uint32_t chunks_before = f.context.chunk_state.loaded_count;
            f.update(counter);
            std::size_t chunks_asked = 0;
            for (std::size_t i = asked; i < f.http.requests.size(); ++i) {
                chunks_asked += f.http.requests[i].path.rfind("/chunk/", 0) == 0 ? 1 : 0;
            }
            EXPECT_LE(chunks_asked, 1u);
            // A chunk fetched in one frame is applied in one of its own, or at once when retried;
            // the server may be asked first whether it is there.
            EXPECT_LE(f.http.requests.size() - asked - (f.http.requestCount("/content/index") - checks), 2u);
            EXPECT_LE(f.context.chunk_state.loaded_count, chunks_before + 1);
            for (std::uint32_t c = chunks_before; c < f.context.chunk_state.loaded_count; ++c) {
                const common::spatial::chunk::ChunkID id = f.context.chunk_state.loaded[c].chunk_id;
                loaded.push_back(std::to_string(id.x) + "_" + std::to_string(id.y) + "_" + std::to_string(id.z));
            }
        }
        ASSERT_EQ(loaded.size(), ring.size()) << ::testing::PrintToString(loaded);
        // The farther chunk, named second, went after every nearer one.
        EXPECT_EQ(loaded.back(), "2_0_0");
        EXPECT_EQ(log.count("chunk skipped"), 0u);
        EXPECT_EQ(log.count("fetch failed"), 0u);
        EXPECT_EQ(f.context.owed_chunks.count, 0u);
    }
}

// A frame whose fetches have taken its budget begins neither the avatar nor an entity: both
// wait for a later frame, not for a hold, and come with it.
TEST(ContentHold, AFrameWhoseBudgetIsSpentBeginsNoEntityOrAvatar) {
    Session f;
    f.http.fail("/mesh/avatar"); // worn by the avatar and the entity alike
    f.startDrawing();
    f.pushDatagram("delta_spawn_other");
    f.update(f.clock.now + frame_step);
    ASSERT_FALSE(f.context.has_avatar_instance);
    ASSERT_FALSE(f.entityDrawn());
    f.http.failing.clear();
    f.clock.now += 120 * second;
    f.serveRing();
    f.http.answer_ticks = 300 * millisecond;
    f.stream.push(streamBytes(f.b["horizon_load_ring"]));
    f.pushDatagram("delta_spawn_other");
    const std::size_t before = f.http.requestCount("/mesh/avatar") + f.http.requestCount("/prefab/avatar");
    f.update(f.clock.now);
    EXPECT_EQ(f.http.requestCount("/mesh/avatar") + f.http.requestCount("/prefab/avatar"), before);
    f.run(f.clock.now, f.clock.now + 60 * second, [](std::int64_t) {});
    EXPECT_TRUE(f.context.has_avatar_instance);
    EXPECT_TRUE(f.entityDrawn());
}

// The check is a fetch like any other: what it took counts towards the frame's budget, so the
// frame that asks it begins at most the one chunk that asked.
TEST(ContentHold, TheCheckSpendsTheFramesBudget) {
    Session f;
    f.startDrawing();
    f.serveRing();
    f.http.stall_ticks = 10 * second;
    f.http.stall("/chunk/5_0_5");
    f.http.stall("/chunk/6_0_5");
    f.stream.push(streamBytes(f.b["horizon_load_far"]));
    f.run(f.clock.now, f.clock.now + 25 * second, [](std::int64_t) {});
    ASSERT_TRUE(fb::checkDue(f.context.content_holds) || f.clock.now < f.context.content_holds.quiet_until);
    // Every answer takes 100 ms: a chunk and its prefab leave room for another chunk in the
    // frame, the check with them does not.
    f.http.answer_ticks = 100 * millisecond;
    f.stream.push(streamBytes(f.b["horizon_load_ring"]));
    const std::int64_t start = f.clock.now;
    for (std::int64_t counter = start; f.http.requestCount("/content/index") < 2 && f.clock.now < start + 60 * second;
         counter = std::max(counter + frame_step, f.clock.now)) {
        const std::size_t asked = f.http.requests.size();
        f.update(counter);
        if (f.http.requestCount("/content/index") == 2) {
            std::size_t chunks = 0;
            for (std::size_t i = asked; i < f.http.requests.size(); ++i) {
                chunks += f.http.requests[i].path.rfind("/chunk/", 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(chunks, 1u);
        }
    }
    EXPECT_EQ(f.http.requestCount("/content/index"), 2u);
}

// Silent paths are told from a silent server by asking it. Three chunk paths go silent at once
// while the rest is served: after the second time-out the content index is asked for, answers,
// and a chunk named meanwhile goes as soon as the quiet ends, with no outage. With the whole
// server silent, the check gets no answer: nothing but the check is asked until the outage
// ends, and when the server answers it again everything that waited goes at once.
TEST(ContentHold, ASilentServerIsAskedAboutBeforeEverythingIsHeld) {
    for (const bool whole_server : {false, true}) {
        SCOPED_TRACE(whole_server ? "the whole server silent" : "three paths silent");
        Session f;
        f.startDrawing();
        KeptLog log;
        f.http.stall_ticks = 10 * second;
        if (whole_server) {
            f.http.unreachable = true;
        } else {
            for (const std::string path : {"/chunk/5_0_5", "/chunk/6_0_5", "/chunk/7_0_5"}) {
                f.http.stall(path);
            }
        }
        const std::size_t before = f.http.requests.size();
        f.stream.push(streamBytes(f.b["horizon_load_far"]));
        std::int64_t named_at = -1;
        // Named during the quiet after the second time-out.
        f.run(f.clock.now, f.clock.now + 60 * second, [&](std::int64_t counter) {
            if (named_at < 0 && f.http.requestCount() >= before + 2) {
                f.stream.push(streamBytes(f.b["horizon_load_b"]));
                named_at = counter;
            }
        });
        ASSERT_GE(named_at, 0);
        Strings asked;
        for (std::size_t i = before; i < f.http.requests.size(); ++i) {
            asked.push_back(f.http.requests[i].path);
        }
        ASSERT_GE(asked.size(), 3u) << ::testing::PrintToString(asked);
        EXPECT_EQ(asked[2], "/content/index") << ::testing::PrintToString(asked);
        if (!whole_server) {
            // Answered: chunk B went next, the check is not asked again, and no outage.
            EXPECT_EQ(asked[3], "/chunk/1_0_0") << ::testing::PrintToString(asked);
            EXPECT_TRUE(f.chunkBLoaded());
            EXPECT_EQ(f.http.requestCount("/content/index"), 2u); // the welcome's and the check
            EXPECT_EQ(log.count("content server unreachable"), 0u);
            continue;
        }
        EXPECT_EQ(log.count("content server unreachable"), 1u);
        EXPECT_EQ(log.count("content server unreachable failures=3 hold_ms=90000"), 1u);
        // Minutes of outage: the check alone is asked, once per hold.
        const std::size_t outage_from = f.http.requests.size();
        f.run(f.clock.now, f.clock.now + 300 * second, [](std::int64_t) {});
        for (std::size_t i = outage_from; i < f.http.requests.size(); ++i) {
            EXPECT_EQ(f.http.requests[i].path, "/content/index") << i;
            if (i > outage_from) {
                EXPECT_GE(f.http.requests[i].at - f.http.requests[i - 1].at, 100 * second) << i;
            }
        }
        EXPECT_GE(f.http.requests.size() - outage_from, 2u);
        // Serving again: the next check answers, and what waited comes with it, the chunks that
        // timed out at the start of the outage as new content, not one silent turn at a time
        // (the server lacks them: each is asked for once and fails at once).
        f.http.unreachable = false;
        const std::int64_t back = f.clock.now;
        const auto askedSince = [&](const std::string& path) {
            const std::vector<std::int64_t> at = f.asked(path);
            return std::count_if(at.begin(), at.end(), [&](std::int64_t t) { return t >= back; });
        };
        std::int64_t whole_at = -1;
        f.run(back, back + 200 * second, [&](std::int64_t counter) {
            if (whole_at < 0 && f.chunkBLoaded() && askedSince("/chunk/5_0_5") > 0 &&
                askedSince("/chunk/6_0_5") > 0 && askedSince("/chunk/7_0_5") > 0) {
                whole_at = counter;
            }
        });
        ASSERT_GE(whole_at, 0);
        // Within the outage's hold and a frame.
        EXPECT_LE(whole_at - back, 91 * second);
    }
}

// A check answered with an error status only after as long as a time-out froze the window like
// any such failure: nothing else is fetched for as long again.
TEST(ContentHold, ASlowErrorStatusToTheCheckBuysItsFreezeBack) {
    Session f;
    f.startDrawing();
    f.http.stall_ticks = 10 * second;
    for (const std::string path : {"/chunk/5_0_5", "/chunk/6_0_5", "/chunk/7_0_5"}) {
        f.http.stall(path);
    }
    const std::size_t before = f.http.requests.size();
    f.stream.push(streamBytes(f.b["horizon_load_far"]));
    f.run(f.clock.now, f.clock.now + 60 * second, [&](std::int64_t) {
        if (f.http.requestCount() == before + 2) { // from the check on: a 404 after 10 s
            f.http.answer_ticks = 10 * second;
            f.http.fail("/content/index");
        }
    });
    std::size_t check = before;
    while (check < f.http.requests.size() && f.http.requests[check].path != "/content/index") {
        ++check;
    }
    ASSERT_LT(check + 1, f.http.requests.size());
    // The check's own 10 s, then 10 s of quiet.
    EXPECT_GE(f.http.requests[check + 1].at - f.http.requests[check].at, 20 * second);
}

// ---- Start-up ----

// Steps the bootstrap as start-up does, each step sleeping a millisecond while the frame
// input's clock stays still, until it completes: the steps it took, or -1 (a failed step, or
// not complete within start-up's 30000).
int bootstrapSteps(SessionFixture& f) {
    bool welcomed = false;
    for (int steps = 0; steps < 30000; ++steps) {
        if (rt::sessionBootstrapComplete(f.context, welcomed)) {
            return steps;
        }
        const auto step = rt::advanceSessionBootstrap(f.context, f.frame(0), welcomed);
        EXPECT_TRUE(step) << lib::errorName(step.error());
        if (!step) {
            return -1;
        }
        f.clock.now += millisecond;
    }
    return -1;
}

// One failed request at start-up, for the chunk or any content it places, by reset or by
// time-out, costs one hold: start-up asks again and the world arrives. Until then start-up
// is not complete, so the scene is not judged empty.
TEST(ContentHold, AHiccupAtStartUpIsAskedForAgainThere) {
    for (const std::string path : {"/chunk/0_0_0", "/prefab/spawn", "/mesh/room", "/material/red"}) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(path + (silent ? " silent" : " reset"));
            SessionFixture f;
            f.http.hiccup(path);
            f.http.stall_ticks = silent ? 10 * second : 0;
            f.stream.push(streamBytes(f.b["welcome"]));
            f.stream.push(streamBytes(f.b["horizon_load_a"]));
            const int steps = bootstrapSteps(f);
            ASSERT_GE(steps, 0);
            // One hold of sleeping steps: a second, or the time-out's own 10 s and the second
            // by which a path known to be silent goes after the rest.
            EXPECT_LE(steps, silent ? 11100 : 1100);
            ASSERT_TRUE(rt::drainPendingUploads(f.context, f.memory.scratch));
            EXPECT_FALSE(f.context.scene.vertices.empty());
            EXPECT_EQ(f.http.requestCount(path), 2u);
        }
    }
}

// Chunks silent for good leave start-up to the rest, whichever the manifest names first.
// Before the first frame nothing is drawn, so a time-out holds only its own path and start-up
// goes on at once; after a second time-out in a row the server is asked whether it is there,
// and its answer holds nothing back.
TEST(ContentHold, SilentChunksLeaveStartUpToTheRest) {
    struct Row {
        std::string what;
        std::vector<std::string> manifests;
        std::vector<std::string> silent;
    };
    const std::vector<Row> rows = {
        {"the room first", {"horizon_load_a", "horizon_load_far"}, {"/chunk/5_0_5", "/chunk/6_0_5", "/chunk/7_0_5"}},
        {"silent chunks first", {"horizon_load_far", "horizon_load_a"}, {"/chunk/5_0_5", "/chunk/6_0_5", "/chunk/7_0_5"}},
        {"two silent chunks first", {"horizon_load_far", "horizon_load_a"}, {"/chunk/5_0_5", "/chunk/6_0_5"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SessionFixture f;
        for (const std::string& path : row.silent) {
            f.http.stall(path);
        }
        f.http.stall_ticks = 10 * second;
        f.stream.push(streamBytes(f.b["welcome"]));
        // Both manifests in one read, so that every chunk is asked for in the same step.
        f.stream.push(streamBytes(session_support::join({f.b[row.manifests[0]], f.b[row.manifests[1]]})));
        LogCapture log;
        const int steps = bootstrapSteps(f);
        ASSERT_GE(steps, 0);
        EXPECT_NE(rt::findLoadedChunk(f.context.chunk_state, {0, 0, 0}), nullptr);
        // No quiet to sleep through: a few steps.
        EXPECT_LE(steps, 10);
        EXPECT_EQ(f.http.requestCount("/prefab/spawn"), 1u);
        // The welcome's index, and one check per two time-outs in a row.
        EXPECT_EQ(f.http.requestCount("/content/index"), 1u + row.silent.size() / 2);
        // No silent chunk is asked for again while fetched chunks wait to be applied.
        for (const std::string& path : row.silent) {
            EXPECT_EQ(f.http.requestCount(path), 1u) << path;
        }
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("unreachable"), std::string::npos) << line;
        }
    }
}

// At start-up a far chunk is silent for good and the room's chunk misses once: the far chunk's
// retry, which times out again, holds nothing but itself, so the room comes after one hold.
TEST(ContentHold, BeforeTheFirstFrameASilentRetryHoldsOnlyItsPath) {
    SessionFixture f;
    f.http.stall("/chunk/5_0_5");
    f.http.hiccup("/chunk/0_0_0");
    f.http.stall_ticks = 10 * second;
    f.stream.push(streamBytes(f.b["welcome"]));
    f.stream.push(streamBytes(session_support::join({f.b["horizon_load_far"], f.b["horizon_load_a"]})));
    EXPECT_GE(bootstrapSteps(f), 0);
    EXPECT_EQ(f.http.requestCount("/chunk/0_0_0"), 2u);
}

// The owed chunks that may go go in order: content not known to be silent before a silent
// path's turn, however far, then the nearest to the player. So what a hold kept back goes
// first when it ends, even if fetches earlier in the frame used up the second by which
// silent paths wait for it.
TEST(ContentHold, OwedChunksGoNotSilentFirstThenNearest) {
    Session f;
    f.bootstrap();
    const std::uint32_t silent = rt::chunkPathKey({1, 0, 0});
    fb::recordFailure(f.context.content_holds, silent, f.clock.now, fb::Failure::unanswered);
    f.clock.now += 10 * second;
    fb::recordFailure(f.context.content_holds, silent, f.clock.now - 10 * second, fb::Failure::unanswered);
    fb::recordAnswer(f.context.content_holds, 900);
    f.clock.now += 100 * second;
    for (const common::spatial::chunk::ChunkID id :
         std::vector<common::spatial::chunk::ChunkID>{{1, 0, 0}, {7, 0, 5}, {5, 0, 5}}) {
        rt::oweChunk(f.context, id, 1);
    }
    ASSERT_TRUE(fb::mayFetch(f.context.content_holds, silent));
    const std::size_t before = f.http.requests.size();
    ASSERT_TRUE(rt::retryOwedChunks(f.context, f.memory.scratch));
    std::vector<std::string> asked;
    for (std::size_t i = before; i < f.http.requests.size(); ++i) {
        if (f.http.requests[i].path.rfind("/chunk/", 0) == 0) {
            asked.push_back(f.http.requests[i].path);
        }
    }
    EXPECT_EQ(asked, (Strings{"/chunk/5_0_5", "/chunk/7_0_5", "/chunk/1_0_0"}));
}

// Chunks already fetched are content that answered: they are applied, one a frame, before a
// known-silent chunk's turn can freeze the window.
TEST(ContentHold, FetchedChunksGoInBeforeASilentPathsTurn) {
    Session f;
    f.startDrawing();
    const common::spatial::chunk::ChunkID silent_id{5, 0, 5};
    const std::uint32_t silent = rt::chunkPathKey(silent_id);
    f.http.stall("/chunk/5_0_5");
    f.http.stall_ticks = 10 * second;
    rt::oweChunk(f.context, silent_id, 1);
    fb::recordFailure(f.context.content_holds, silent, f.clock.now - 10 * second, fb::Failure::unanswered);
    fb::recordAnswer(f.context.content_holds, 900);
    f.clock.now += 100 * second;
    const Strings ring = f.serveRing();
    f.stream.push(streamBytes(f.b["horizon_load_ring"]));
    std::uint32_t loaded_when_asked = 0;
    f.run(f.clock.now, f.clock.now + 60 * second, [&](std::int64_t) {
        if (loaded_when_asked == 0 && f.http.requestCount("/chunk/5_0_5") > 0) {
            loaded_when_asked = f.context.chunk_state.loaded_count;
        }
    });
    ASSERT_GT(f.http.requestCount("/chunk/5_0_5"), 0u);
    EXPECT_EQ(loaded_when_asked, 1u + ring.size());
}

// A loaded chunk with nothing to draw does not complete start-up while content is still
// owed; with nothing owed it does (and start-up then finds the scene empty).
TEST(ContentHold, AnEmptySceneWaitsForWhatIsOwedToIt) {
    SessionFixture f;
    f.context.chunk_state.loaded[0] = {};
    f.context.chunk_state.loaded[0].active = true;
    f.context.chunk_state.loaded_count = 1;
    ASSERT_TRUE(f.context.scene.vertices.empty());
    rt::oweChunk(f.context, {1, 0, 0}, 5);
    EXPECT_FALSE(rt::sessionBootstrapComplete(f.context, true));
    rt::settleOwedChunk(f.context, {1, 0, 0});
    EXPECT_TRUE(rt::sessionBootstrapComplete(f.context, true));
    EXPECT_FALSE(rt::sessionBootstrapComplete(f.context, false));
}

// A failed bootstrap step names where it failed.
TEST(ContentHold, AFailedBootstrapStepNamesTheContentIndex) {
    SessionFixture f;
    f.http.serve("/content/index.sig", f.b["index_sig_other_key"]);
    f.stream.push(streamBytes(f.b["welcome"]));
    bool welcomed = false;
    lib::Result<void> step;
    for (int i = 0; i < 3 && step; ++i) {
        step = rt::advanceSessionBootstrap(f.context, f.frame(0), welcomed);
    }
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), lib::Error::WorldNotReady);
    EXPECT_EQ(f.context.failed_step, "content-index");
}

} // namespace
