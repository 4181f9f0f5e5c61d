// The number parsers take debug-port and command-line text; the float writer prints
// values a debug-port client sets; log lines carry outside text escaped. None may crash, a
// parsed number must print back to the same value, every cut output being a prefix of the
// whole one, and escaped text must hold no control byte and read back as a prefix of the
// text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/bytes.hpp"
#include "lib/string.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    std::uint8_t whole[256];
    std::uint8_t cut[256];

    if (const auto value = lib::string::toU32(text)) {
        const std::size_t length = lib::bytes::writeUsize(whole, 0, *value);
        require(lib::string::toU32(std::span<const std::uint8_t>(whole, length)) == value);
    }
    if (const auto value = lib::string::toI32(text)) {
        require(*value != INT32_MIN);
        const std::size_t length = lib::bytes::writeSignedDecimal(whole, *value);
        require(lib::string::toI32(std::span<const std::uint8_t>(whole, length)) == value);
    }
    if (const auto value = lib::string::toF32(text)) {
        require(!std::isnan(*value));
    }

    if (size >= 5) {
        float value;
        std::memcpy(&value, data, sizeof(value));
        const std::size_t room = data[4] % 64;
        const std::size_t length = lib::string::format<"v={f} {x}">(whole, value, std::uint32_t{7});
        const std::size_t cut_length =
            lib::string::format<"v={f} {x}">(std::span<std::uint8_t>(cut, room), value,
                                             std::uint32_t{7});
        require(cut_length == (length < room ? length : room));
        require(std::memcmp(whole, cut, cut_length) == 0);
    }

    {
        const std::size_t room = size == 0 ? 0 : data[0] % 257;
        std::uint8_t escaped[256];
        const std::size_t length = lib::string::format<"{s}">(
            std::span<std::uint8_t>(escaped, room < 256 ? room : 256),
            lib::string::ControlEscaped{text});
        std::size_t read = 0;
        for (std::size_t at = 0; at < length; ++read) {
            require(escaped[at] >= 0x20 && escaped[at] != 0x7F);
            require(read < size);
            if (data[read] < 0x20 || data[read] == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                require(length - at >= 4 && escaped[at] == '\\' && escaped[at + 1] == 'x' &&
                        escaped[at + 2] == hex[data[read] >> 4] &&
                        escaped[at + 3] == hex[data[read] & 0x0F]);
                at += 4;
            } else {
                require(escaped[at] == data[read]);
                at += 1;
            }
        }
    }
    return 0;
}
