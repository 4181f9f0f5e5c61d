// The content-fetch hold: started by unreachable failures, doubled while they repeat,
// ended by a success.
#include "client/fetch_backoff.hpp"

#include <algorithm>
#include <limits>

#include "lib/telemetry.hpp"

namespace client::fetch_backoff {

namespace {

// free_frames once a hold has let fetches go for a whole frame, when the failed requester
// that waited longest may go; a frame later the others may go as well.
constexpr std::uint8_t settled_frames = 2;
constexpr std::uint8_t yielded_frames = 3;

// The clock reading `milliseconds` after the latest one, saturating however large the
// frequency.
std::int64_t clockAfter(const Backoff& backoff, std::uint32_t milliseconds) {
    constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(milliseconds),
                               std::max<std::int64_t>(backoff.frequency, 0), &scaled)) {
        return never;
    }
    std::int64_t later = 0;
    if (__builtin_add_overflow(backoff.now, scaled / 1000, &later)) {
        return never;
    }
    return later;
}

} // namespace

void initialize(Backoff& backoff) {
    backoff = Backoff{};
    backoff.free_frames = yielded_frames;
}

void setClock(Backoff& backoff, std::int64_t counter, std::int64_t frequency) {
    backoff.now = counter;
    backoff.frequency = frequency;
    if (backoff.holding && !backoff.hold_started && counter > backoff.failure_clock) {
        backoff.retry_at = clockAfter(backoff, backoff.hold_milliseconds);
        backoff.probe_at = clockAfter(backoff, first_hold_milliseconds);
        backoff.hold_started = true;
    }
    backoff.free_frames =
        mayFetch(backoff) ? std::min<std::uint8_t>(backoff.free_frames + 1, yielded_frames) : 0;
}

bool mayFetch(const Backoff& backoff) {
    return !backoff.holding || (backoff.hold_started && backoff.now >= backoff.retry_at);
}

bool mayProbe(const Backoff& server) {
    return mayFetch(server) ||
           (server.one_path && server.hold_started && server.now >= server.probe_at);
}

bool mayFetchPath(const Backoff& server, std::uint32_t path) {
    return mayFetch(server) || (mayProbe(server) && path != server.failed_path);
}

bool mayTry(const Backoff& own, const Backoff& server, std::int64_t first_turn) {
    if (!own.holding) {
        return mayProbe(server);
    }
    const bool first = own.failure_clock <= first_turn;
    return mayFetch(own) && mayFetch(server) &&
           server.free_frames >= (first ? settled_frames : yielded_frames);
}

void takeTurn(std::int64_t& first_turn, const Backoff& own) {
    if (own.holding && mayFetch(own)) {
        first_turn = std::min(first_turn, own.failure_clock);
    }
}

void recordSuccess(Backoff& backoff) {
    const std::int64_t now = backoff.now;
    const std::int64_t frequency = backoff.frequency;
    initialize(backoff);
    backoff.now = now;
    backoff.frequency = frequency;
}

void setClockAfter(Backoff& backoff, const Backoff& server) {
    if (mayFetch(server)) {
        setClock(backoff, server.now, server.frequency);
        return;
    }
    backoff.now = server.now;
    backoff.frequency = server.frequency;
}

namespace {

void hold(Backoff& backoff, bool doubled) {
    if (backoff.failures == 0) {
        backoff.hold_milliseconds = first_hold_milliseconds;
    } else if (doubled) {
        backoff.hold_milliseconds = std::min(backoff.hold_milliseconds * 2, max_hold_milliseconds);
    }
    if (backoff.failures < std::numeric_limits<std::uint32_t>::max()) {
        ++backoff.failures;
    }
    backoff.holding = true;
    backoff.hold_started = false;
    backoff.failure_clock = backoff.now;
}

} // namespace

void recordFailure(Backoff& backoff, std::uint64_t answers) {
    hold(backoff, answers != backoff.answers);
    backoff.answers = answers;
}

void recordUnreachable(Backoff& backoff, std::uint32_t path) {
    if (backoff.failures == 0) {
        backoff.failed_path = path;
        backoff.one_path = true;
    } else if (path != backoff.failed_path) {
        backoff.one_path = false;
    }
    hold(backoff, true);
    backoff.free_frames = 0;
    lib::telemetry::logf<"content server unreachable failures={d} hold_ms={d}">(
        backoff.failures, backoff.hold_milliseconds);
}

} // namespace client::fetch_backoff
