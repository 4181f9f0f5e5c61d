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
    // The server-wide hold's probe: while every unreachable failure since the last success
    // was at one path (`failed_path`, a hash of it), a request for another path may go from
    // `probe_at`, a first hold into the hold. One path that fails where nothing else is asked
    // for must not keep the whole server held once something else is wanted.
    std::int64_t probe_at;
    std::uint32_t failed_path;
    bool one_path;
    // The server-wide hold: consecutive clock readings at which it let fetches go, up to 3.
    std::uint8_t free_frames;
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
// The server-wide hold lets a request go, or lets a probe of another path than the one that
// failed go (see probe_at).
bool mayProbe(const Backoff& server);
// As mayProbe for a request of the path whose hash is `path`: a probe never goes to the
// path that failed.
bool mayFetchPath(const Backoff& server, std::uint32_t path);
// May a requester whose own hold is `own` try now? One with no failure of its own goes as
// soon as the server-wide hold lets a request (or a probe) go. One that has failed goes once
// its own hold is over and the server-wide hold has let fetches go for a whole frame, if its
// failure is the oldest among the failed requesters ready to try (`first_turn`, see
// takeTurn), else a frame later. So when the server-wide hold ends, what it merely kept back
// goes first and then the failed requester that waited longest: requesters that keep
// failing, each holding the server in turn, cannot starve the rest.
bool mayTry(const Backoff& own, const Backoff& server, std::int64_t first_turn);
// Lowers `first_turn` (start from the largest reading) to the failure of a requester that
// has failed and whose own hold is over, for mayTry.
void takeTurn(std::int64_t& first_turn, const Backoff& own);
// The server answered: any hold ends and the next failure starts from the first hold.
void recordSuccess(Backoff& backoff);
// The server could not be reached at the path whose hash is `path`: holds fetches for the
// next hold (logged).
void recordUnreachable(Backoff& backoff, std::uint32_t path);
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
