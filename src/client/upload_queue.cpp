// The upload queue's empty state.
#include "client/upload_queue.hpp"

namespace client::upload_queue {

void initialize(UploadQueue& queue) {
    // Entries beyond the counts are kept zero, so clear both queues whole.
    for (DecodedChunk& chunk : queue.pending) {
        chunk = DecodedChunk{};
    }
    for (DecodedChunk& chunk : queue.ready) {
        chunk = DecodedChunk{};
    }
    queue.pending_count = 0;
    queue.ready_count = 0;
}

} // namespace client::upload_queue
