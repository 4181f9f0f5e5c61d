// Values as the game protocol carries them, and the big-endian field cursors that every
// frame and datagram codec reads and writes through.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/bytes.hpp"
#include "lib/debug.hpp"
#include "lib/error.hpp"

namespace common::network::protocol::wire {

inline constexpr std::size_t wire_quaternion_byte_size = 16;

// A quaternion as four 32-bit floats, as received: not normalised on the wire.
struct WireQuaternion {
    float x;
    float y;
    float z;
    float w;
};

// x, y, z, w as big-endian IEEE-754 bit patterns; `BufferTooShort` below 16 bytes.
[[nodiscard]]
lib::Result<WireQuaternion> readWireQuaternion(std::span<const std::uint8_t> payload);
// 16, or 0 (nothing written) when the buffer is shorter than 16 bytes.
std::size_t writeWireQuaternion(std::span<std::uint8_t> buffer, WireQuaternion value);

// Reads consecutive big-endian fields. Codecs check a message's length before they read
// it, so a read past the end is a programming error, not bad input.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() { return lib::bytes::readBeU16(take(2)); }
    std::int16_t i16() { return lib::bytes::readBeI16(take(2)); }
    std::uint32_t u32() { return lib::bytes::readBeU32(take(4)); }
    std::int32_t i32() { return std::bit_cast<std::int32_t>(u32()); }
    std::uint64_t u64() { return lib::bytes::readBeU64(take(8)); }
    // Floats travel as their bit patterns; no value is checked.
    float f32() { return std::bit_cast<float>(u32()); }
    // The next `count` bytes, left in place.
    std::span<const std::uint8_t> bytes(std::size_t count) { return take(count); }
    void skip(std::size_t count) { take(count); }

private:
    std::span<const std::uint8_t> take(std::size_t count) {
        if (count > bytes_.size() - offset_) {
            lib::debug::fail("wire read past the message");
        }
        const std::span<const std::uint8_t> field = bytes_.subspan(offset_, count);
        offset_ += count;
        return field;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Writes consecutive big-endian fields; writers check the buffer's length first.
class WireWriter {
public:
    explicit WireWriter(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    void u8(std::uint8_t value) { take(1)[0] = value; }
    void u16(std::uint16_t value) { lib::bytes::writeBeU16(take(2), value); }
    void u32(std::uint32_t value) { lib::bytes::writeBeU32(take(4), value); }
    void u64(std::uint64_t value) { lib::bytes::writeBeU64(take(8), value); }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    void bytes(std::span<const std::uint8_t> data) {
        const std::span<std::uint8_t> field = take(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            field[i] = data[i];
        }
    }
    // Reserved bytes are always written as zero.
    void zeros(std::size_t count) {
        for (std::uint8_t& byte : take(count)) {
            byte = 0;
        }
    }
    std::size_t written() const { return offset_; }

private:
    std::span<std::uint8_t> take(std::size_t count) {
        if (count > bytes_.size() - offset_) {
            lib::debug::fail("wire write past the buffer");
        }
        const std::span<std::uint8_t> field = bytes_.subspan(offset_, count);
        offset_ += count;
        return field;
    }

    std::span<std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The quaternion's four floats in wire order, through a cursor already at the field.
WireQuaternion readWireQuaternion(WireReader& in);
void writeWireQuaternion(WireWriter& out, WireQuaternion value);

} // namespace common::network::protocol::wire
