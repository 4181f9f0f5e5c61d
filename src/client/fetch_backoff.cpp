// Per-path content holds, paced by what each failure cost the frame.
#include "client/fetch_backoff.hpp"

#include <algorithm>
#include <limits>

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
    const std::int64_t part = elapsed % holds.clock.frequency * 1000 / holds.clock.frequency;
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

std::uint32_t timesCost(std::uint32_t factor, std::uint32_t cost_milliseconds) {
    std::uint32_t product = 0;
    if (__builtin_mul_overflow(factor, cost_milliseconds, &product)) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return product;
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

// The server answered: its hold and its run of time-outs end.
void serverAnswered(Holds& holds) {
    holds.server_failures = 0;
    holds.server_retry_at = 0;
    holds.server_holds_new_paths = false;
}

// The path's entry, else a free one, else the one whose hold ended longest ago (the table
// holds more paths than can be waited for at once, so one has ended), else ends first.
PathHold& takePath(Holds& holds, std::uint32_t path) {
    if (PathHold* known = findPath(holds, path)) {
        return *known;
    }
    PathHold* chosen = &holds.paths[0];
    for (PathHold& entry : holds.paths) {
        if (!entry.active) {
            chosen = &entry;
            break;
        }
        if (entry.retry_at < chosen->retry_at) {
            chosen = &entry;
        }
    }
    *chosen = PathHold{.retry_at = 0, .path = path, .failures = 0, .hold_milliseconds = 0,
                       .active = true, .content = false};
    return *chosen;
}

} // namespace

void initialize(Holds& holds, Clock clock) {
    holds = Holds{};
    holds.clock = clock;
}

void clear(Holds& holds) { initialize(holds, holds.clock); }

std::int64_t now(const Holds& holds) { return holds.clock.read(holds.clock.user_data); }

std::uint32_t pathKey(std::span<const std::uint8_t> path) {
    const std::uint32_t key = common::content::chunk_entity_encoding::hashBytes(path);
    return key != 0 ? key : 1;
}

bool mayFetch(const Holds& holds, std::uint32_t path) {
    const PathHold* entry = findPath(holds, path);
    const std::int64_t server_retry_at =
        entry != nullptr || holds.server_holds_new_paths ? holds.server_retry_at : 0;
    const std::int64_t retry_at = std::max(server_retry_at, entry ? entry->retry_at : 0);
    return retry_at == 0 || now(holds) >= retry_at;
}

void recordAnswer(Holds& holds, std::uint32_t path) {
    serverAnswered(holds);
    if (PathHold* entry = findPath(holds, path);
        entry != nullptr && (!entry->content || stale(holds, *entry, now(holds)))) {
        entry->active = false;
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
    const std::uint32_t doublings = std::min<std::uint32_t>(entry.failures - 1, 5);
    std::uint32_t hold = std::min(first_hold_milliseconds << doublings, max_quick_hold_milliseconds);
    hold = std::max(hold, timesCost(entry.failures == 1 ? 1 : repeat_cost_factor, cost));
    entry.hold_milliseconds = hold;
    entry.retry_at = readingAfter(holds, ended, hold);

    // Unanswered requests that return at once (resets, refused connections) cost the frame
    // nothing and say nothing of what the next request will cost: they leave the count alone.
    const bool costly = timesCost(repeat_cost_factor, cost) >= first_hold_milliseconds;
    if (failure == Failure::unanswered && costly && ++holds.server_failures >= 2) {
        // Each time-out adds to the hold that earlier ones left, so a request that a hold let
        // go (content not yet known to fail) is paid for as well.
        const std::uint32_t added =
            timesCost(holds.server_failures == 2 ? 1 : repeat_cost_factor, cost);
        holds.server_retry_at = readingAfter(holds, std::max(holds.server_retry_at, ended), added);
        holds.server_holds_new_paths = entry.failures == 1;
        // The path that failed tries after what the server's hold kept back has gone, so it
        // cannot take the first request after every hold and starve the rest.
        entry.retry_at = std::max(
            entry.retry_at, readingAfter(holds, holds.server_retry_at, first_hold_milliseconds));
        lib::telemetry::logf<"content server unreachable failures={d} hold_ms={d}">(
            holds.server_failures, millisecondsBetween(holds, ended, holds.server_retry_at));
    } else if (failure == Failure::refused) {
        serverAnswered(holds);
    }
    return hold;
}

} // namespace client::fetch_backoff
