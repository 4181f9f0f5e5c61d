// Placeholder writers, byte-string equality and the strict number parsers.
#include "lib/string.hpp"

namespace lib::string {

namespace {
bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }
} // namespace

std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset,
                        std::span<const std::uint8_t> text) {
    return bytes::writeBytes(buffer, offset, text);
}

std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset, const char* text) {
    if (text == nullptr) {
        return bytes::writeBytes(buffer, offset, {});
    }
    return writeString(buffer, offset, std::string_view(text));
}

std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset,
                        std::string_view text) {
    return bytes::writeBytes(buffer, offset, asBytes(text));
}

std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset, ControlEscaped text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::size_t at = offset;
    for (const std::uint8_t byte : text.text) {
        if (at >= buffer.size()) {
            break;
        }
        if (byte >= 0x20 && byte != 0x7F) {
            buffer[at++] = byte;
            continue;
        }
        if (buffer.size() - at < 4) {
            break;
        }
        buffer[at++] = '\\';
        buffer[at++] = 'x';
        buffer[at++] = static_cast<std::uint8_t>(hex_digits[byte >> 4]);
        buffer[at++] = static_cast<std::uint8_t>(hex_digits[byte & 0x0F]);
    }
    return at - offset;
}

bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> toU32(std::span<const std::uint8_t> text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const std::uint8_t byte : text) {
        if (!isDigit(byte)) {
            return std::nullopt;
        }
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint32_t>(byte - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::int32_t> toI32(std::span<const std::uint8_t> text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const bool negative = text[0] == '-';
    std::int32_t magnitude = 0;
    for (const std::uint8_t byte : text.subspan(negative ? 1 : 0)) {
        if (!isDigit(byte)) {
            return std::nullopt;
        }
        // Overflow past 2147483647 is the only way out of range: -2147483648 is refused.
        if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<std::int32_t>(byte - '0'),
                                   &magnitude)) {
            return std::nullopt;
        }
    }
    return negative ? -magnitude : magnitude;
}

std::optional<float> toF32(std::span<const std::uint8_t> text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t at = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        at = 1;
        if (at == text.size()) {
            return std::nullopt;
        }
    }
    float value = 0.0f;
    bool digit_seen = false;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        value = value * 10.0f + static_cast<float>(text[at] - '0');
        digit_seen = true;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        float place = 0.1f;
        for (; at < text.size(); ++at) {
            if (!isDigit(text[at])) {
                return std::nullopt;
            }
            value = value + static_cast<float>(text[at] - '0') * place;
            place = place * 0.1f;
            digit_seen = true;
        }
    }
    if (!digit_seen || at < text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

} // namespace lib::string
