// The text formatter: templates fixed at build time with the placeholders {s}, {d}, {x}
// and {f}, written into a caller's buffer and cut silently at its end; byte-string
// equality and the strict text-to-number parsers.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/bytes.hpp"

namespace lib::string {

enum class Placeholder : std::uint8_t { string = 0, decimal = 1, hex = 2, float_ = 3 };

// A template's text as a template argument: format<"chunk loaded ({d},{d},{d})">(...).
// The text is stored once, whole; the literal runs are slices of it.
template <std::size_t Size>
struct Template {
    char text[Size];

    consteval Template(const char (&literal)[Size]) {
        for (std::size_t i = 0; i < Size; ++i) {
            text[i] = literal[i];
        }
    }

    static constexpr std::size_t length = Size - 1; // without the terminator
};

// The bytes of a text, for the operations that take byte slices.
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Text from outside (a peer, a file, the environment) bound for a line-oriented record:
// "{s}" writes it with each control byte (below 0x20, and 0x7F) as \xNN in lower-case
// hex, so that the text can never end the line or start another; every other byte,
// the backslash included, is written as it is. An escape is written whole or not at all.
struct ControlEscaped {
    std::span<const std::uint8_t> text;
};

// Argument types each placeholder accepts.
template <typename T>
concept StringArgument =
    std::convertible_to<const T&, std::span<const std::uint8_t>> ||
    std::convertible_to<const T&, std::string_view> || std::same_as<T, const char*> ||
    std::same_as<T, char*> || std::same_as<T, ControlEscaped>;

template <typename T>
concept DecimalArgument =
    std::same_as<T, std::int16_t> || std::same_as<T, std::int32_t> ||
    std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, unsigned long> ||
    std::same_as<T, unsigned long long>;

template <typename T>
concept HexArgument = std::same_as<T, std::uint32_t> || std::same_as<T, unsigned long> ||
                      std::same_as<T, unsigned long long>;

template <typename T>
concept FloatArgument = std::same_as<T, float>;

// The placeholder writers: each picks the byte writer for its argument type.
std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset,
                        std::span<const std::uint8_t> text);
// Writes the bytes before the terminator; a null pointer writes nothing.
std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset, const char* text);
std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset,
                        std::string_view text);
std::size_t writeString(std::span<std::uint8_t> buffer, std::size_t offset, ControlEscaped text);

// The bytes of any argument "{s}" accepts; a null pointer is no bytes.
template <StringArgument T>
std::span<const std::uint8_t> textOf(const T& value) {
    if constexpr (std::same_as<T, ControlEscaped>) {
        return value.text;
    } else if constexpr (std::convertible_to<const T&, std::span<const std::uint8_t>>) {
        return std::span<const std::uint8_t>(value);
    } else if constexpr (std::is_pointer_v<std::decay_t<T>>) {
        // A pointer or a character array: a NUL-terminated string.
        const char* const text = static_cast<const char*>(value);
        return text == nullptr ? std::span<const std::uint8_t>{} : asBytes(std::string_view(text));
    } else {
        return asBytes(std::string_view(value));
    }
}

template <DecimalArgument T>
std::size_t writeDecimal(std::span<std::uint8_t> buffer, std::size_t offset, T value) {
    if constexpr (std::is_signed_v<T>) {
        return bytes::writeSignedDecimal(buffer.subspan(offset), value);
    } else {
        return bytes::writeUsize(buffer, offset, static_cast<std::uint64_t>(value));
    }
}

template <HexArgument T>
std::size_t writeHex(std::span<std::uint8_t> buffer, std::size_t offset, T value) {
    if constexpr (sizeof(T) == 4) {
        return bytes::writeHexU32(buffer, offset, value);
    } else {
        return bytes::writeHexU64(buffer, offset, static_cast<std::uint64_t>(value));
    }
}

inline std::size_t writeFloat(std::span<std::uint8_t> buffer, std::size_t offset, float value) {
    return bytes::writeFloat(buffer, offset, value);
}

namespace detail {

struct Piece {
    bool is_placeholder;
    Placeholder placeholder;
    std::size_t begin;          // literal run: first byte in the template text
    std::size_t length;         // literal run: byte count
    std::size_t argument_index; // placeholder: which argument it takes
};

consteval std::optional<Placeholder> placeholderAt(std::string_view text, std::size_t at) {
    if (at + 3 > text.size() || text[at] != '{' || text[at + 2] != '}') {
        return std::nullopt;
    }
    switch (text[at + 1]) {
    case 's':
        return Placeholder::string;
    case 'd':
        return Placeholder::decimal;
    case 'x':
        return Placeholder::hex;
    case 'f':
        return Placeholder::float_;
    default:
        return std::nullopt;
    }
}

// Splits the text into literal runs and placeholders; with no room for the pieces it
// only counts them.
template <std::size_t Capacity>
consteval std::size_t split(std::string_view text, std::array<Piece, Capacity>* pieces) {
    std::size_t count = 0;
    std::size_t arguments = 0;
    std::size_t literal_begin = 0;
    auto flushLiteral = [&](std::size_t end) {
        if (end > literal_begin) {
            if (pieces != nullptr) {
                (*pieces)[count] = Piece{false, Placeholder::string, literal_begin,
                                         end - literal_begin, 0};
            }
            ++count;
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::optional<Placeholder> placeholder = placeholderAt(text, at)) {
            flushLiteral(at);
            if (pieces != nullptr) {
                (*pieces)[count] = Piece{true, *placeholder, 0, 0, arguments};
            }
            ++count;
            ++arguments;
            at += 3;
            literal_begin = at;
        } else {
            ++at;
        }
    }
    flushLiteral(text.size());
    return count;
}

template <Template T>
consteval std::string_view templateText() {
    return std::string_view(T.text, T.length);
}

template <Template T>
inline constexpr std::size_t piece_count = split<0>(templateText<T>(), nullptr);

template <Template T>
consteval std::array<Piece, piece_count<T>> parse() {
    std::array<Piece, piece_count<T>> pieces{};
    split(templateText<T>(), &pieces);
    return pieces;
}

template <Template T>
inline constexpr std::array<Piece, piece_count<T>> pieces = parse<T>();

template <Template T>
consteval std::size_t placeholderCount() {
    std::size_t count = 0;
    for (const Piece& piece : pieces<T>) {
        count += piece.is_placeholder ? 1 : 0;
    }
    return count;
}

template <Template T>
consteval std::array<Placeholder, placeholderCount<T>()> placeholders() {
    std::array<Placeholder, placeholderCount<T>()> kinds{};
    std::size_t n = 0;
    for (const Piece& piece : pieces<T>) {
        if (piece.is_placeholder) {
            kinds[n++] = piece.placeholder;
        }
    }
    return kinds;
}

template <Placeholder Kind, typename T>
consteval bool accepts() {
    using Bare = std::remove_cvref_t<T>;
    if constexpr (Kind == Placeholder::string) {
        return StringArgument<std::decay_t<Bare>>;
    } else if constexpr (Kind == Placeholder::decimal) {
        return DecimalArgument<Bare>;
    } else if constexpr (Kind == Placeholder::hex) {
        return HexArgument<Bare>;
    } else {
        return FloatArgument<Bare>;
    }
}

template <Template T>
inline constexpr auto placeholder_kinds = placeholders<T>();

template <Template T, typename... Args>
consteval bool matches() {
    if constexpr (placeholder_kinds<T>.size() != sizeof...(Args)) {
        return false;
    } else {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return (accepts<placeholder_kinds<T>[I], Args>() && ...);
        }(std::index_sequence_for<Args...>{});
    }
}

template <Placeholder Kind, typename T>
std::size_t writeArgument(std::span<std::uint8_t> buffer, std::size_t offset, const T& value) {
    if constexpr (Kind == Placeholder::string) {
        if constexpr (std::same_as<T, ControlEscaped>) {
            return writeString(buffer, offset, value);
        } else if constexpr (std::convertible_to<const T&, std::span<const std::uint8_t>>) {
            return writeString(buffer, offset, std::span<const std::uint8_t>(value));
        } else if constexpr (std::is_pointer_v<std::decay_t<T>>) {
            // A pointer or a character array: a NUL-terminated string.
            return writeString(buffer, offset, static_cast<const char*>(value));
        } else {
            return writeString(buffer, offset, std::string_view(value));
        }
    } else if constexpr (Kind == Placeholder::decimal) {
        return writeDecimal(buffer, offset, value);
    } else if constexpr (Kind == Placeholder::hex) {
        return writeHex(buffer, offset, value);
    } else {
        return writeFloat(buffer, offset, value);
    }
}

template <Template T, std::size_t Index, typename Arguments>
std::size_t writePiece(std::span<std::uint8_t> buffer, std::size_t offset,
                       const Arguments& arguments) {
    constexpr Piece piece = pieces<T>[Index];
    if constexpr (piece.is_placeholder) {
        return writeArgument<piece.placeholder>(buffer, offset,
                                                std::get<piece.argument_index>(arguments));
    } else {
        return bytes::writeBytes(
            buffer, offset,
            std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(T.text) + piece.begin, piece.length));
    }
}

} // namespace detail

// Writes the template with its arguments into `buffer` and gives the number of bytes
// written (at most the buffer's length). A template whose placeholders do not match the
// arguments in number and type does not compile.
template <Template T, typename... Args>
    requires(detail::matches<T, Args...>())
std::size_t format(std::span<std::uint8_t> buffer, const Args&... arguments) {
    const std::tuple<const Args&...> packed(arguments...);
    std::size_t written = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((written += detail::writePiece<T, I>(buffer, written, packed)), ...);
    }(std::make_index_sequence<detail::piece_count<T>>{});
    return written;
}

// True when both have the same length and the same bytes.
bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Strict parsers: the whole text must be the number, else none.
// One or more decimal digits, at most 4294967295.
std::optional<std::uint32_t> toU32(std::span<const std::uint8_t> text);
// An optional "-" and decimal digits, magnitude at most 2147483647; "-" alone is 0.
std::optional<std::int32_t> toI32(std::span<const std::uint8_t> text);
// An optional sign, digits, optionally "." and digits, at least one digit; every step is
// rounded to single precision.
std::optional<float> toF32(std::span<const std::uint8_t> text);

} // namespace lib::string
