// Per-path content holds, paced by what each failure cost the frame.
#include "client/fetch_backoff.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/content/chunk_entity_encoding.hpp"
#include "lib/telemetry.hpp"

namespace client::fetch_backoff {

namespace {

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Milliseconds between two clock readings, 0 when time ran backwards, saturating.
std::uint32_t millisecondsBetween(const Holds& holds, std::int64_t from, std::int64_t to) {
    if (to <= from || holds.clock.frequency <= 0) {
        return 0;
    }
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(to, from, &elapsed)) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    const std::int64_t whole = elapsed / holds.clock.frequency;
    const auto part = static_cast<std::int64_t>(
        static_cast<__int128>(elapsed % holds.clock.frequency) * 1000 / holds.clock.frequency);
    if (whole >= std::numeric_limits<std::uint32_t>::max() / 1000) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(whole * 1000 + part);
}

// The clock reading `milliseconds` after `from`, saturating however large the frequency.
std::int64_t readingAfter(const Holds& holds, std::int64_t from, std::uint32_t milliseconds) {
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(milliseconds),
                               std::max<std::int64_t>(holds.clock.frequency, 0), &scaled)) {
        return never;
    }
    std::int64_t later = 0;
    if (__builtin_add_overflow(from, scaled / 1000, &later)) {
        return never;
    }
    return later;
}

// The hold of the `failures`-th failure in a row that returned at once (from 1): a second,
// doubling, up to the cap.
std::uint32_t quickHold(std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 5);
    return std::min(first_hold_milliseconds << doublings, max_quick_hold_milliseconds);
}

std::uint32_t timesCost(std::uint32_t factor, std::uint32_t cost_milliseconds) {
    std::uint32_t product = 0;
    if (__builtin_mul_overflow(factor, cost_milliseconds, &product)) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return product;
}

// A failure that froze the window: it buys that time back before anything else is fetched.
bool frozeWindow(std::uint32_t cost_milliseconds) {
    return timesCost(repeat_cost_factor, cost_milliseconds) >= first_hold_milliseconds;
}

// A hold that ended longer ago than the longest quick hold: the path has not been failing
// in a row since, so a failure now starts a new run and an answer ends it.
bool stale(const Holds& holds, const PathHold& entry, std::int64_t now) {
    return now > readingAfter(holds, entry.retry_at, max_quick_hold_milliseconds);
}

// The path's active entry, or null; for a const or a mutable table alike.
template <typename Table>
auto findPath(Table& holds, std::uint32_t path) -> decltype(holds.paths.data()) {
    for (auto& entry : holds.paths) {
        if (entry.active && entry.path == path) {
            return &entry;
        }
    }
    return nullptr;
}

// The clock reading from which the path's own failures let it go: its hold, and the silent
// budget while it is known to be silent.
std::int64_t pathFreeAt(const Holds& holds, const PathHold& entry) {
    return entry.silent ? std::max(entry.retry_at, holds.silent_retry_at) : entry.retry_at;
}

// The clock reading from which the path may go, whatever holds it back.
std::int64_t freeAt(const Holds& holds, const PathHold* entry) {
    return entry == nullptr ? holds.quiet_until
                            : std::max(holds.quiet_until, pathFreeAt(holds, *entry));
}

// The server answered: the quiet, its run of time-outs and any check that was due end.
void serverAnswered(Holds& holds) {
    holds.timeouts_in_row = 0;
    holds.quiet_until = 0;
    holds.check_due = false;
    for (PathHold& entry : holds.paths) {
        entry.in_run = false;
    }
}

// One more time-out in a row with no answer between (saturating).
void countTimeOut(Holds& holds) {
    holds.timeouts_in_row = std::min(holds.timeouts_in_row, std::numeric_limits<std::uint32_t>::max() - 1) + 1;
}

// Nothing is fetched until `until`, and known-silent paths go a second after what that kept
// back, even if an answer ends the quiet early.
void quietUntil(Holds& holds, std::int64_t until) {
    holds.quiet_until = std::max(holds.quiet_until, until);
    holds.silent_retry_at = std::max(holds.silent_retry_at,
                                     readingAfter(holds, holds.quiet_until, first_hold_milliseconds));
}

// The path's entry, else a free one, else one whose hold has ended (the table holds more
// paths than can be waited for at once), preferring one that knows nothing silent, the
// longest ended first; only with none ended, the one that ends first.
PathHold& takePath(Holds& holds, std::uint32_t path) {
    if (PathHold* known = findPath(holds, path)) {
        return *known;
    }
    const std::int64_t at = now(holds);
    // Lower is forgotten first: ended and not silent, ended and silent, running.
    const auto rank = [&](const PathHold& entry) {
        const std::int64_t end = pathFreeAt(holds, entry);
        return std::pair{end > at ? 2 : entry.silent ? 1 : 0, end};
    };
    PathHold* chosen = nullptr;
    for (PathHold& entry : holds.paths) {
        if (!entry.active) {
            chosen = &entry;
            break;
        }
        if (chosen == nullptr || rank(entry) < rank(*chosen)) {
            chosen = &entry;
        }
    }
    // The failure that makes the entry was asked for just now.
    *chosen = PathHold{.retry_at = 0, .asked_at = at, .timed_out_at = 0, .path = path,
                       .failures = 0, .active = true, .content = false, .silent = false,
                       .in_run = false};
    return *chosen;
}

} // namespace

void initialize(Holds& holds, Clock clock) {
    holds = Holds{};
    holds.clock = clock;
}

void clear(Holds& holds) {
    const bool frames_begun = holds.frames_begun;
    const std::int64_t frame_fetch_ticks = holds.frame_fetch_ticks;
    initialize(holds, holds.clock);
    holds.frames_begun = frames_begun;
    holds.frame_fetch_ticks = frame_fetch_ticks;
}

void beginFrame(Holds& holds) {
    holds.frames_begun = true;
    holds.frame_fetch_ticks = 0;
}

void noteFetch(Holds& holds, std::int64_t started) {
    const std::int64_t spent = now(holds) - started;
    if (spent > 0 && __builtin_add_overflow(holds.frame_fetch_ticks, spent, &holds.frame_fetch_ticks)) {
        holds.frame_fetch_ticks = never;
    }
}

bool frameBudgetSpent(const Holds& holds) {
    return holds.frames_begun &&
           millisecondsBetween(holds, 0, holds.frame_fetch_ticks) >= frame_fetch_budget_milliseconds;
}

std::int64_t now(const Holds& holds) { return holds.clock.read(holds.clock.user_data); }

std::uint32_t pathKey(std::span<const std::uint8_t> path) {
    const std::uint32_t key = common::content::chunk_entity_encoding::hashBytes(path);
    return key != 0 ? key : 1;
}

bool mayFetch(Holds& holds, std::uint32_t path) { return mayFetchAt(holds, path, now(holds)); }

bool mayFetchAt(Holds& holds, std::uint32_t path, std::int64_t at) {
    PathHold* entry = findPath(holds, path);
    if (entry != nullptr) {
        entry->asked_at = at;
    }
    // A reading of 0 is no hold, whatever the clock says.
    if (const std::int64_t free_at = freeAt(holds, entry); free_at != 0 && at < free_at) {
        return false;
    }
    if (entry == nullptr || !entry->silent) {
        return true;
    }
    // The silent paths take turns: one still wanted, free too, that timed out before this one
    // goes first.
    const std::int64_t wanted_since = at - readingAfter(holds, 0, wanted_milliseconds);
    return std::none_of(holds.paths.begin(), holds.paths.end(), [&](const PathHold& other) {
        return other.active && other.silent && &other != entry && other.asked_at >= wanted_since &&
               other.timed_out_at < entry->timed_out_at && at >= pathFreeAt(holds, other);
    });
}

bool knownSilent(const Holds& holds, std::uint32_t path) {
    const PathHold* entry = findPath(holds, path);
    return entry != nullptr && entry->silent;
}

bool checkDue(const Holds& holds) {
    return holds.check_due && now(holds) >= holds.quiet_until;
}

void recordCheck(Holds& holds, std::int64_t started, CheckAnswer answer) {
    const std::int64_t ended = now(holds);
    const std::uint32_t cost = millisecondsBetween(holds, started, ended);
    if (answer != CheckAnswer::none) {
        serverAnswered(holds);
        // A body is no failure, however slow; an error status as slow as a time-out froze the
        // window like any other.
        if (answer == CheckAnswer::error_status && holds.frames_begun && frozeWindow(cost)) {
            quietUntil(holds, readingAfter(holds, ended, cost));
        }
        return;
    }
    countTimeOut(holds);
    // The check follows two time-outs: from the third in a row on, each is a check's.
    const std::uint32_t hold = std::max(quickHold(std::max<std::uint32_t>(holds.timeouts_in_row, 2) - 2),
                                        timesCost(repeat_cost_factor, cost));
    quietUntil(holds, readingAfter(holds, ended, hold));
    lib::telemetry::logf<"content server unreachable failures={d} hold_ms={d}">(
        holds.timeouts_in_row, millisecondsBetween(holds, ended, holds.quiet_until));
    // The time-outs in a row were the server's: their paths are not known to be silent, and
    // go like new content once it answers.
    for (PathHold& entry : holds.paths) {
        if (entry.in_run) {
            entry = PathHold{};
        }
    }
}

void recordAnswer(Holds& holds, std::uint32_t path) {
    serverAnswered(holds);
    if (PathHold* entry = findPath(holds, path)) {
        entry->silent = false;
        if (!entry->content || stale(holds, *entry, now(holds))) {
            entry->active = false;
        }
    }
}

std::uint32_t recordFailure(Holds& holds, std::uint32_t path, std::int64_t started,
                            Failure failure) {
    const std::int64_t ended = now(holds);
    const std::uint32_t cost = millisecondsBetween(holds, started, ended);
    PathHold& entry = takePath(holds, path);
    if (stale(holds, entry, ended)) {
        entry.failures = 0;
    }
    entry.failures = std::min(entry.failures, std::numeric_limits<std::uint32_t>::max() - 1) + 1;
    entry.content = failure == Failure::content;
    std::uint32_t hold = quickHold(entry.failures);
    // A failure that froze the window (a time-out, or an answer that came as slowly) buys
    // that time back before the path or anything else is asked for again; failures that
    // return at once (resets, refused connections, a prompt error status) cost nothing.
    const bool froze = frozeWindow(cost);
    const bool timed_out = froze && failure == Failure::unanswered;
    if (froze) {
        hold = std::max(hold, timesCost(entry.failures == 1 ? 1 : repeat_cost_factor, cost));
    }
    entry.retry_at = readingAfter(holds, ended, hold);
    if (timed_out) {
        entry.timed_out_at = ended;
    }

    // Before the first frame nothing is drawn: a failure holds its own path, not the rest.
    const auto quiet = [&](std::uint32_t milliseconds) {
        if (holds.frames_begun) {
            quietUntil(holds, readingAfter(holds, ended, milliseconds));
        }
    };
    if (timed_out && entry.silent) {
        // A retry of a path known to be silent spends the budget of them all and holds the
        // rest only for what it froze; before the first frame it holds only its own path.
        if (holds.frames_begun) {
            holds.silent_retry_at = readingAfter(holds, ended, timesCost(repeat_cost_factor, cost));
            holds.quiet_until = std::max(holds.quiet_until, readingAfter(holds, ended, cost));
        }
    } else if (timed_out) {
        entry.silent = true;
        entry.in_run = true;
        countTimeOut(holds);
        // A second time-out with no answer between: is it the paths or the server?
        holds.check_due = holds.check_due || holds.timeouts_in_row >= 2;
        quiet(cost);
    } else if (failure == Failure::refused) {
        serverAnswered(holds);
        entry.silent = false;
        if (froze) {
            quiet(cost);
        }
    }
    // What keeps the path back, which the silent budget or the quiet may make longer.
    return millisecondsBetween(holds, ended, freeAt(holds, &entry));
}

} // namespace client::fetch_backoff
