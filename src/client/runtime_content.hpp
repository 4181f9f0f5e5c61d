// The client context's content fetches (meshes, materials, prefabs) with their checks
// against the content index and expected hashes, and the mesh object cache that turns a
// mesh id into a scene object once for the life of the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// The signed content index: every content server has it, so asking for it also tells
// whether the server is there at all.
inline constexpr std::string_view content_index_path = "/content/index";

// The context's HTTP transport behind the content holds (fetch_backoff): a GET of a path
// that is held gives nothing without reaching the server; one that brings a body ends the
// path's hold, one that fails starts its next (logged). When the holds say the server must be
// asked whether it is there, that check goes first. Each GET is noted in last_fetch, and its
// time in the frame's budget.
// Every chunk, prefab, mesh and material fetch goes through it; the welcome's content-index
// fetch does not.
chunk_loader::HttpTransport heldContentTransport(ClientContext& context);

// The frame may begin another piece of content (a chunk, an entity, the avatar): its fetches
// have not yet taken the frame's budget. What is already begun is completed regardless.
bool fetchBudgetLeft(const ClientContext& context);

// The keys of the paths of a mesh, a prefab and a chunk (fetch_backoff::pathKey).
std::uint32_t meshPathKey(std::uint16_t mesh_id);
std::uint32_t prefabPathKey(std::uint16_t prefab_id);
std::uint32_t chunkPathKey(common::spatial::chunk::ChunkID chunk_id);

// A requester's try at its content: begun by forgetting the last fetch, and when it failed,
// waitAfterFailedTry gives the path it now waits for. A fetch that gave nothing already
// holds its path; an answer that could not be used holds the path that brought it; a try
// that asked for nothing (a cached file that does not parse) holds `own_path`. So a failure
// of any kind doubles its hold, and whatever waits for one path goes when it goes.
void beginContentTry(ClientContext& context);
std::uint32_t waitAfterFailedTry(ClientContext& context, std::uint32_t own_path);
// A failure of the requester's own (no room for it) holds its own path: gives `path`.
std::uint32_t holdPath(ClientContext& context, std::uint32_t path);
// What a failed check blames when it is not the latest fetch's answer: the file at `path`
// (a mesh found unusable after its materials were fetched), or the requester itself, whose
// own expectation failed (a chunk's prefab hash, a prefab's mesh hash), so that a stale
// reference holds back no one else who shares the file.
void blameFile(ClientContext& context, std::uint32_t path);
void blameRequester(ClientContext& context);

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
