// The client context's content fetches (meshes, materials, prefabs) with their checks
// against the content index and expected hashes, and the mesh object cache that turns a
// mesh id into a scene object once for the life of the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/runtime.hpp"
#include "lib/error.hpp"
#include "lib/memory/arena.hpp"

namespace client::runtime {

// Working storage of one cache miss, taken from the scratch arena for the call: the mesh
// file, the check parse, one material file and the material indices, then the mesh
// loader's own parse.
inline constexpr std::size_t mesh_miss_buffer_bytes = 262144;
inline constexpr std::size_t material_fetch_buffer_bytes = 4096;
inline constexpr std::size_t prefab_fetch_buffer_bytes = 16384;

// The context's HTTP transport behind the content-fetch hold (fetch_backoff): while a hold
// lasts a GET gives nothing without reaching the server (and content_fetch_held says so);
// a GET that brings a body ends the hold, one that cannot reach the server starts the next,
// and every answer, a body or an error status, is counted in content_answers. Every chunk,
// prefab, mesh and material fetch goes through it; the welcome's content-index fetch does
// not.
chunk_loader::HttpTransport heldContentTransport(ClientContext& context);

// The body length at the front of output. MeshFetchFailed ("mesh fetch failed id=") for no
// body; MeshHashFailed ("mesh hash mismatch id=") when the content index has an entry for
// the mesh and the blob hash differs. The material fetch works the same way.
[[nodiscard]]
lib::Result<std::size_t> fetchMeshFromCdn(ClientContext& context, std::uint16_t mesh_id,
                                          std::span<std::uint8_t> output);
[[nodiscard]]
lib::Result<std::size_t> fetchMaterialFromCdn(ClientContext& context, std::uint16_t material_id,
                                              std::span<std::uint8_t> output);
// Not checked against the index; a failure is the caller's fetch_error.
[[nodiscard]]
lib::Result<std::size_t> fetchPrefabFromCdn(ClientContext& context, std::uint16_t prefab_id,
                                            std::span<std::uint8_t> output,
                                            lib::Error fetch_error);

// The blob hash against an expected hash (0 is compared like any value); MeshHashFailed,
// logged as a hash mismatch for "GAME" data or as not mesh bytes otherwise.
[[nodiscard]]
lib::Result<void> validateMeshHash(std::span<const std::uint8_t> data, std::uint16_t mesh_id,
                                   std::uint32_t expected_hash);
// An expected hash of 0 is unchecked; a mismatch is the caller's hash_error.
[[nodiscard]]
lib::Result<void> validatePrefabHash(std::span<const std::uint8_t> data,
                                     std::uint32_t expected_hash, lib::Error hash_error);

// The material's index in the scene, or MaterialLoadFailed ("material load failed len=").
[[nodiscard]]
lib::Result<std::uint32_t> loadMaterialToScene(ClientContext& context,
                                               std::span<const std::uint8_t> bytes);

// The mesh's scene object index. A hit raises the entry's reference count and fetches
// nothing; a miss fetches, checks and parses the mesh, fetches one material per part and
// appends the object, with its working storage (about 430 KB) from `scratch`. A failed miss
// leaves the cache, the scene's material count, objects and vertices and the persistent
// arena as they were, so a retried failure cannot fill the material table. Without an
// expected hash (a dynamic entity's mesh: deltas carry none) only the index checks the mesh.
[[nodiscard]]
lib::Result<std::uint32_t> ensureMeshObjectCached(ClientContext& context,
                                                  lib::memory::arena::Arena& scratch,
                                                  std::uint16_t mesh_id,
                                                  std::optional<std::uint32_t> expected_hash);

} // namespace client::runtime
