// Dynamic entities as scene instances: made, moved, tinted and reclaimed.
#include "client/runtime_entities.hpp"

#include <array>

#include "client/chunk_load_result.hpp"
#include "client/dynamic_entities.hpp"
#include "client/runtime.hpp"
#include "client/runtime_chunks.hpp"
#include "client/runtime_content.hpp"
#include "common/simulation/color.hpp"
#include "lib/debug.hpp"
#include "lib/telemetry.hpp"

namespace client::runtime {

using lib::telemetry::logf;

void reclaimInactiveDynamicInstances(ClientContext& context) {
    constexpr std::size_t count = render::scene::max_instances;
    std::array<bool, count> marks{};
    bool any = false;
    for (dynamic_entities::Slot& slot : context.entity_table.slots) {
        const bool reclaim = slot.lifecycle == dynamic_entities::Lifecycle::inactive ||
                             slot.instance_stale;
        if (!slot.has_instance || !reclaim) {
            continue;
        }
        if (slot.instance_index < count) {
            marks[slot.instance_index] = true;
            any = true;
        }
        slot.has_instance = false;
        slot.instance_stale = false;
    }
    if (!any) {
        return;
    }
    std::array<std::uint32_t, count> old_to_new{};
    removeMarkedInstances(context.scene, marks, old_to_new);
    if (context.has_avatar_instance && context.avatar_instance_index < count) {
        context.avatar_instance_index = old_to_new[context.avatar_instance_index];
    }
    for (dynamic_entities::Slot& slot : context.entity_table.slots) {
        if (slot.has_instance && slot.instance_index < count) {
            slot.instance_index = old_to_new[slot.instance_index];
        }
    }
    for (std::uint32_t i = 0; i < context.chunk_state.loaded_count; ++i) {
        LoadedChunk& chunk = context.chunk_state.loaded[i];
        if (!chunk.active) {
            continue;
        }
        for (std::uint32_t j = 0; j < chunk.instance_count; ++j) {
            if (chunk.instances[j].instance_index < count) {
                chunk.instances[j].instance_index = old_to_new[chunk.instances[j].instance_index];
            }
        }
    }
    context.pending_gpu_upload = true;
}

namespace {

// The slot's instance, tinted with the entity's colour when one is known. Everything else
// that can fail comes before the instance is added, and a failed add is taken back, so a
// failure leaves no instance behind; a failed mesh miss has already given back what it
// took (ensureMeshObjectCached).
[[nodiscard]] Result<std::uint32_t> makeEntityInstance(ClientContext& context,
                                                       lib::memory::arena::Arena& scratch,
                                                       const dynamic_entities::Slot& slot) {
    // The player's avatar, waiting for its content, keeps the scene's last free instance:
    // once made in the first frame, before any entity, it must not lose its place to them
    // because its server failed it for a while.
    const bool avatar_waits = context.avatar_prefab_id != 0 && !context.has_avatar_instance;
    if (avatar_waits && context.scene.instances.count + 1 >= render::scene::max_instances) {
        return std::unexpected(Error::ArenaFull);
    }
    const std::uint16_t mesh_id = dynamic_entities::objectHandleForSlot(slot);
    // Deltas carry no mesh hash: the signed index alone checks a fetched mesh.
    const Result<std::uint32_t> object = ensureMeshObjectCached(context, scratch, mesh_id, std::nullopt);
    if (!object) {
        return std::unexpected(object.error());
    }
    std::optional<std::uint32_t> tint;
    if (const std::optional<std::uint8_t> colour = lookupAppearance(context, slot.entity_id)) {
        const Result<std::uint32_t> material = ensurePaletteMaterial(context, *colour);
        if (!material) {
            return std::unexpected(material.error());
        }
        tint = *material;
    }
    const Result<std::uint32_t> instance =
        addInstanceOrNothing(context, *object, dynamic_entities::instanceMatrixForPose(slot.pose));
    if (!instance) {
        return std::unexpected(instance.error());
    }
    if (tint) {
        render::scene::setInstanceMaterial(context.scene, *instance, *tint);
    }
    return *instance;
}

MeshWait* findMeshWait(ClientContext& context, std::uint16_t mesh_id) {
    for (MeshWait& wait : context.mesh_waits) {
        if (wait.active && wait.mesh_id == mesh_id) {
            return &wait;
        }
    }
    return nullptr;
}

} // namespace

bool meshWanted(const ClientContext& context, std::uint16_t mesh_id) {
    for (const dynamic_entities::Slot& slot : context.entity_table.slots) {
        if (slot.lifecycle == dynamic_entities::Lifecycle::active && !slot.has_instance &&
            dynamic_entities::objectHandleForSlot(slot) == mesh_id) {
            return true;
        }
    }
    return false;
}

namespace {

// A wait for a mesh that has none: a free one, else one whose mesh no entity waits for.
// There are as many as entity slots and the mesh asked for is one of the wanted, so such a
// wait is always found: the wait of a mesh still wanted is never given away.
MeshWait& takeMeshWait(ClientContext& context, std::uint16_t mesh_id) {
    MeshWait* chosen = nullptr;
    for (MeshWait& wait : context.mesh_waits) {
        if (!wait.active) {
            chosen = &wait;
            break;
        }
        if (chosen == nullptr && !meshWanted(context, wait.mesh_id)) {
            chosen = &wait;
        }
    }
    if (chosen == nullptr) {
        lib::debug::fail("every mesh wait belongs to a wanted mesh");
    }
    *chosen = MeshWait{.path = 0, .mesh_id = mesh_id, .active = true};
    return *chosen;
}

} // namespace

Result<void> syncDynamicEntityInstances(ClientContext& context, lib::memory::arena::Arena& scratch) {
    reclaimInactiveDynamicInstances(context);
    for (dynamic_entities::Slot& slot : context.entity_table.slots) {
        if (slot.lifecycle != dynamic_entities::Lifecycle::active ||
            slot.entity_id == context.player_entity_id) {
            continue;
        }
        if (slot.has_instance) {
            render::scene::setInstanceMatrix(context.scene, slot.instance_index,
                                             dynamic_entities::instanceMatrixForPose(slot.pose));
            continue;
        }
        if (slot.instance_failed) {
            continue;
        }
        // An entity whose mesh must be fetched waits, untried, while the mesh's path, or
        // whatever failed the mesh's last fetch, is held.
        const std::uint16_t mesh_id = dynamic_entities::objectHandleForSlot(slot);
        const bool miss = findCachedObject(context.object_cache, mesh_id) == nullptr;
        MeshWait* const wait = miss ? findMeshWait(context, mesh_id) : nullptr;
        if (miss && (!fetch_backoff::mayFetch(context.content_holds,
                                              wait != nullptr ? wait->path : meshPathKey(mesh_id)) ||
                     !fetchBudgetLeft(context))) {
            continue;
        }
        beginContentTry(context);
        // One entity the client cannot show is left out; the session goes on without it.
        const Result<std::uint32_t> instance = makeEntityInstance(context, scratch, slot);
        if (miss) {
            if (findCachedObject(context.object_cache, mesh_id) != nullptr) {
                if (wait != nullptr) {
                    wait->active = false;
                }
            } else if (!instance && chunk_load_result::isSkippable(instance.error())) {
                // The mesh's content failed (a mesh without a name fails without a request):
                // wait for what failed it. No room for the entity is no fault of the mesh.
                (wait != nullptr ? *wait : takeMeshWait(context, mesh_id)).path =
                    waitAfterFailedTry(context, meshPathKey(mesh_id));
            }
        }
        if (!instance) {
            logf<"dynamic entity instance failed entity={d} err={s}">(slot.entity_id,
                                                                     lib::errorName(instance.error()));
            slot.instance_failed = true;
            continue;
        }
        slot.instance_index = *instance;
        slot.has_instance = true;
        context.pending_gpu_upload = true;
    }
    return {};
}

std::optional<std::uint8_t> lookupAppearance(const ClientContext& context, std::uint32_t entity_id) {
    for (std::size_t i = 0; i < context.appearance_count; ++i) {
        if (context.appearance_entity_ids[i] == entity_id) {
            return context.appearance_color_indices[i];
        }
    }
    return std::nullopt;
}

Result<std::uint32_t> addInstanceOrNothing(ClientContext& context, std::uint32_t object,
                                           const lib::math::matrix4::Matrix4& matrix) {
    const std::uint32_t count_before = context.scene.instances.count;
    const Result<std::uint32_t> instance = render::scene::addInstance(context.scene, object, matrix);
    // A full submit table keeps the instance it added and the submits so far: nothing would
    // ever hold or reclaim them. It is the last instance, so no other moves.
    if (!instance && context.scene.instances.count > count_before) {
        std::array<bool, render::scene::max_instances> marks{};
        marks[count_before] = true;
        std::array<std::uint32_t, render::scene::max_instances> old_to_new{};
        removeMarkedInstances(context.scene, marks, old_to_new);
    }
    return instance;
}

void tintOrLog(ClientContext& context, std::uint32_t entity_id, std::uint32_t instance_index,
               std::uint8_t color_index) {
    if (const Result<void> tinted = tintInstance(context, instance_index, color_index); !tinted) {
        logf<"appearance tint failed entity={d} err={s}">(entity_id,
                                                          lib::errorName(tinted.error()));
    }
}

Result<void> tintInstance(ClientContext& context, std::uint32_t instance_index,
                          std::uint8_t color_index) {
    const Result<std::uint32_t> material = ensurePaletteMaterial(context, color_index);
    if (!material) {
        return std::unexpected(material.error());
    }
    render::scene::setInstanceMaterial(context.scene, instance_index, *material);
    return {};
}

Result<std::uint32_t> ensurePaletteMaterial(ClientContext& context, std::uint8_t color_index) {
    // The index comes off the wire; a bad one must not end the client.
    if (color_index >= common::simulation::color::palette_size) {
        if (!context.invalid_colour_logged) {
            logf<"palette colour invalid index={d}, using 0">(color_index);
            context.invalid_colour_logged = true;
        }
        color_index = 0;
    }
    if (const std::optional<std::uint32_t> known = context.palette_material_indices[color_index]) {
        return *known;
    }
    const Result<std::uint32_t> added = render::scene::addMaterial(
        context.scene, lib::material::Material{common::simulation::color::forIndex(color_index)},
        render::scene::white_texture_index);
    if (!added) {
        return std::unexpected(added.error());
    }
    context.palette_material_indices[color_index] = *added;
    return *added;
}

} // namespace client::runtime
