// The back end of logging: a fixed ring of records that any thread fills without
// waiting, and a drain thread that prints each record as one line on the sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.hpp"
#include "lib/linux/pthread.hpp"

namespace lib::linux::telemetry {

inline constexpr bool enabled = true;

enum class EventKind : std::uint16_t { log = 0, metric = 1, trace = 2 };

inline constexpr std::size_t capacity = 4096;
inline constexpr std::size_t mask = 0xFFF;
static_assert(mask == capacity - 1 && (capacity & mask) == 0);
inline constexpr std::size_t max_payload_length = 128;

struct Record {
    std::int64_t timestamp; // monotonic nanoseconds when the record was made
    EventKind kind;
    std::uint16_t _pad;
    std::uint32_t payload_length; // 0 to 128
    std::uint8_t payload[max_payload_length]; // zero past payload_length
};
static_assert(sizeof(Record) == 144);

struct alignas(64) Slot {
    // 0 while empty, else the sequence number of the record held; stored last when the
    // record is published, so a reader that sees its number sees the whole record.
    std::atomic<std::size_t> sequence{0};
    std::uint8_t _pad_seq[56]{};
    Record record{};
};
static_assert(sizeof(Slot) == 256 && offsetof(Slot, record) == 64);

// A counter alone on its cache line, so producers and the drain do not share one.
struct alignas(64) Counter {
    std::atomic<std::size_t> value{0};
};

extern Slot slots[capacity];
extern Counter write_sequence; // the last sequence number handed out; the first is 1
extern Counter read_sequence;  // the last sequence number printed (written by the drain)
extern Counter dropped_count;  // records that found the ring full

struct State {
    pthread::pthread_t thread_handle;  // 0 while no drain thread runs
    std::int64_t performance_frequency; // counter ticks per second; 1 until started
    std::int32_t sink_handle;           // descriptor the lines go to; -1 for none
    pthread::pthread_cond_t wake_condition;
    pthread::pthread_mutex_t wake_lock;
    bool shutting_down; // read by the drain thread, so accessed atomically
    bool owns_handle;   // close sink_handle at shut-down
};

extern State state;

// Producer side, any thread: reserve, fill, publish, wake. A record that finds the ring
// full is counted and dropped; it never holds up the records after it.
void record(EventKind kind, std::span<const std::uint8_t> payload);
void wakeDrainThread();
std::int64_t readCounter();

// Sink 1 (standard output), not owned; then the drain thread. ThreadCreationFailed when
// the thread cannot be started.
[[nodiscard]]
Result<void> initializeLogToStdout();
[[nodiscard]]
Result<void> spawnDrainThread();
void* drainThreadProc(void* argument);

// Prints every published record in sequence order, stopping at the first that is not
// yet published.
void drainAvailable();
void drainRemaining();
void emitRecord(const Record& record);
void emitLogRecord(const Record& record);
// Whole seconds of |counter| at performance_frequency, as decimal.
std::size_t writeTimestamp(std::span<std::uint8_t> buffer, std::size_t offset,
                           std::int64_t counter);
void writeToSink(std::span<const std::uint8_t> bytes);
void emitDropSummary();

// Stops the drain thread, prints what is left and the drop count, releases the sink.
void shutdown();
void shutdownImpl();

} // namespace lib::linux::telemetry
