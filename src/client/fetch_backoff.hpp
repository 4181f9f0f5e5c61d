// Holding content fetches back while the content server cannot be reached, so that a
// silent or trickling server costs one request's time-out and not one per asset.
#pragma once

#include <cstdint>

namespace client::fetch_backoff {

// The first hold after a failure; each further failure in a row doubles it, up to the cap.
// One failed request can hold the frame for a whole request bound (30 s), so the cap lies
// well above that: a server that stays dead then freezes the client for a small share of
// the time, not half of it.
inline constexpr std::uint32_t first_hold_milliseconds = 1000;
inline constexpr std::uint32_t max_hold_milliseconds = 300000;

struct Backoff {
    std::int64_t now;           // the latest clock reading (performance counter)
    std::int64_t frequency;     // its ticks per second
    std::int64_t failure_clock; // the reading current when the last failure was recorded
    std::int64_t retry_at;      // once the hold has started: fetches go again from here
    std::uint32_t hold_milliseconds; // the current hold
    std::uint32_t failures;          // failures since the last success
    // A requester's hold: the server's answer count when its last failure was recorded
    // (recordFailure).
    std::uint64_t answers;
    bool holding;
    // A hold starts at the first clock reading taken after its failure ended, so the time
    // the failed request itself took is not counted against it.
    bool hold_started;
};

// No hold, no failures.
void initialize(Backoff& backoff);
// Takes the frame's clock reading and starts a pending hold when the reading is newer
// than the failure's.
void setClock(Backoff& backoff, std::int64_t counter, std::int64_t frequency);
// False while a hold lasts.
bool mayFetch(const Backoff& backoff);
// The server answered: any hold ends and the next failure starts from the first hold.
void recordSuccess(Backoff& backoff);
// The server could not be reached: holds fetches for the next hold (logged).
void recordUnreachable(Backoff& backoff);
// One requester's own fetch failed, whatever the cause: its next try waits for its next
// hold (nothing is logged here). `answers` counts the content server's answers so far. The
// hold doubles only when the server has answered since the requester's last failure (this
// failure's own error status included): a path that fails while the server serves others
// is paced ever more slowly, but an outage, which fails every path alike, does not lengthen
// the requester's own wait, so it is asked for soon after the server comes back.
void recordFailure(Backoff& backoff, std::uint64_t answers);
// As setClock for a requester's own hold, which starts only once the server-wide hold
// `server` (already given this frame's clock) lets fetches go: a path whose failure also
// held the whole server retries after the others have had their turn, so one broken path
// cannot keep the server held.
void setClockAfter(Backoff& backoff, const Backoff& server);

} // namespace client::fetch_backoff
