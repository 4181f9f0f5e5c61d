// The skip rule of the chunk road.
#include "client/chunk_load_result.hpp"

namespace client::chunk_load_result {

bool isSkippable(lib::Error err) {
    switch (err) {
    case lib::Error::ChunkEnqueueFailed:
    case lib::Error::ChunkFetchFailed:
    case lib::Error::ChunkHashFailed:
    case lib::Error::MeshFetchFailed:
    case lib::Error::MeshHashFailed:
    case lib::Error::MeshParseFailed:
    case lib::Error::MaterialFetchFailed:
    case lib::Error::MaterialHashFailed:
    case lib::Error::MaterialLoadFailed:
    case lib::Error::PrefabFetchFailed:
    case lib::Error::PrefabHashFailed:
    case lib::Error::ChunkSlotsFull:
    case lib::Error::ChunkInstancesFull:
        return true;
    default:
        return false;
    }
}

} // namespace client::chunk_load_result
