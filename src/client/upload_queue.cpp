// The upload queue's empty state.
#include "client/upload_queue.hpp"

#include <cstring>

namespace client::upload_queue {

void initialize(UploadQueue& queue) {
    // Entries beyond the counts are kept zero, so clear both queues whole.
    std::memset(static_cast<void*>(queue.pending.data()), 0, sizeof queue.pending);
    std::memset(static_cast<void*>(queue.ready.data()), 0, sizeof queue.ready);
    queue.pending_count = 0;
    queue.ready_count = 0;
}

} // namespace client::upload_queue
