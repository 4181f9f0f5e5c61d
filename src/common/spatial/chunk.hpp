// Chunk space: the world cut into 64 m cubes named by three signed 16-bit coordinates,
// the player's 3x3 horizon in its protocol order, and the chunk's text name (slug).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace common::spatial::chunk {

inline constexpr float base_chunk_size = 64.0f;
inline constexpr int player_horizon_x = 1;
inline constexpr int player_horizon_y = 0;
inline constexpr int player_horizon_z = 1;
inline constexpr std::size_t player_horizon_cell_count = 9;
static_assert(player_horizon_cell_count ==
              (2 * player_horizon_x + 1) * (2 * player_horizon_y + 1) * (2 * player_horizon_z + 1));
// x, y, z as big-endian i16, then two reserved bytes.
inline constexpr std::size_t chunk_id_wire_size = 8;

struct ChunkID {
    std::int16_t x;
    std::int16_t y;
    std::int16_t z;
};

struct ChunkOrigin {
    float position_x;
    float position_y;
    float position_z;
};

// floor(value / chunk_size) in single precision. Quotients beyond the 16-bit range
// saturate at -32768 or 32767 and a NaN quotient gives 0: positions arrive raw from the
// wire and the debug port, and converting such a float to an integer is undefined.
std::int16_t floatToChunkCoord(float value, float chunk_size);
ChunkID chunkFromWorldPosition(float position_x, float position_y, float position_z, float chunk_size);
ChunkOrigin chunkOrigin(ChunkID chunk, float chunk_size);
bool chunksEqual(ChunkID a, ChunkID b);

// A chunk id in its 8-byte protocol form; absent below 8 bytes. Every i16 is accepted and
// the reserved bytes are not read.
std::optional<ChunkID> readChunkIdWire(std::span<const std::uint8_t> payload);

// The 3x3 chunks around the position's chunk, z outer and x inner (index 4 is the centre),
// cut to the output's length; gives the number written. A dynamic entity's owner index
// points into this list. Neighbours beyond the 16-bit range saturate at its edge, so the
// list always has nine entries and every index keeps its place.
std::size_t loadedChunksForPlayer(float position_x, float position_y, float position_z,
                                  float chunk_size, std::span<ChunkID> output);

// "x_y_z" as signed decimals (at most 20 bytes) and "/chunk/" plus the slug (at most 27);
// each gives the bytes written, cut at the buffer's end.
std::size_t formatChunkSlug(std::span<std::uint8_t> buffer, ChunkID chunk);
std::size_t formatChunkUrlPath(std::span<std::uint8_t> buffer, ChunkID chunk);

std::size_t writeSignedDecimal(std::span<std::uint8_t> buffer, std::int16_t value);
std::size_t writeUnsignedDecimal(std::span<std::uint8_t> buffer, std::uint16_t value);

} // namespace common::spatial::chunk
