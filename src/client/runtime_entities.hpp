// Scene instances of the dynamic entities, and palette tints shared by entities and the
// player's avatar.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/error.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/memory/arena.hpp"

namespace client::runtime {

using lib::Error;
using lib::Result;

struct ClientContext;

// Once per frame: reclaim emptied slots' instances, then give every active slot other
// than the player's an instance that follows its pose. Mesh misses take their working
// storage from `scratch`. An entity whose instance cannot be made (its mesh cannot be had,
// the instance or material table is full) is logged, left out and marked, and not tried
// again before a spawn record for its slot; an entity whose mesh must be fetched waits while
// what failed its mesh's last fetch is held. The sync itself goes on and succeeds.
[[nodiscard]]
Result<void> syncDynamicEntityInstances(ClientContext& context, lib::memory::arena::Arena& scratch);
void reclaimInactiveDynamicInstances(ClientContext& context);
// True while an entity without an instance wears the mesh.
bool meshWanted(const ClientContext& context, std::uint16_t mesh_id);
[[nodiscard]]
Result<void> tintInstance(ClientContext& context, std::uint32_t instance_index,
                          std::uint8_t color_index);
// Adds a scene instance; a failed add leaves none behind.
[[nodiscard]]
Result<std::uint32_t> addInstanceOrNothing(ClientContext& context, std::uint32_t object,
                                           const lib::math::matrix4::Matrix4& matrix);
// Tints the instance; a failure is logged ("appearance tint failed") and the instance keeps
// its colour.
void tintOrLog(ClientContext& context, std::uint32_t entity_id, std::uint32_t instance_index,
               std::uint8_t color_index);
std::optional<std::uint8_t> lookupAppearance(const ClientContext& context, std::uint32_t entity_id);
// A colour index outside the palette takes entry 0 (logged once per context).
[[nodiscard]]
Result<std::uint32_t> ensurePaletteMaterial(ClientContext& context, std::uint8_t color_index);

} // namespace client::runtime
