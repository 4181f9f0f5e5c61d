// The formatter (exact bytes and counts, cuts, argument checking at build time), equality
// and the strict number parsers.
#include "lib/string.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using lib::string::asBytes;
using lib::string::format;
using Span = std::span<std::uint8_t>;

// True exactly when format<T> with these argument types compiles, so the static_asserts below can
// check that a wrong argument list is refused without breaking the build.
template <lib::string::Template T, typename... A>
concept Formats = requires(Span buffer, const A&... arguments) {
    format<T>(buffer, arguments...);
};

// Placeholders and arguments must agree in number and type, or the call does not compile.
static_assert(Formats<"no placeholders">);
static_assert(Formats<"{d}", int>);
// {d} takes 16 and 32-bit signed and 8, 16, 32 and 64-bit unsigned integers.
static_assert(Formats<"{d}{d}{d}{d}{d}{d}{d}", std::int16_t, std::int32_t, std::uint8_t,
                      std::uint16_t, std::uint32_t, std::uint64_t, unsigned long long>);
static_assert(Formats<"{x}{x}", std::uint32_t, std::uint64_t>);
static_assert(Formats<"{f}", float>);
static_assert(Formats<"{s}{s}{s}{s}", const char*, std::string_view,
                      std::span<const std::uint8_t>, std::span<std::uint8_t>>);
static_assert(Formats<"{s}", char[6]>);
// An escaped text goes only into {s}.
static_assert(Formats<"{s}", lib::string::ControlEscaped>);
static_assert(!Formats<"{d}", lib::string::ControlEscaped>);
static_assert(!Formats<"{d}">);
static_assert(!Formats<"{d}", int, int>);
static_assert(!Formats<"no placeholders", int>);
// {d} refuses signed 64-bit, signed 8-bit, char and bool, as well as floats and pointers.
static_assert(!Formats<"{d}", std::int64_t>);
static_assert(!Formats<"{d}", std::int8_t>);
static_assert(!Formats<"{d}", char>);
static_assert(!Formats<"{d}", bool>);
static_assert(!Formats<"{d}", float>);
static_assert(!Formats<"{d}", const char*>);
// {x} takes only 32 and 64-bit unsigned values.
static_assert(!Formats<"{x}", int>);
static_assert(!Formats<"{x}", std::uint16_t>);
// {f} takes float only, not double.
static_assert(!Formats<"{f}", double>);
static_assert(!Formats<"{f}", int>);
static_assert(!Formats<"{s}", int>);
// Arguments are checked in template order, so a right pair swapped is refused.
static_assert(!Formats<"{s}{d}", int, const char*>);

// One format call on a buffer of buffer_size bytes; run returns the count written, which must
// equal expected's length.
struct FormatCase {
    const char* name;
    std::size_t buffer_size;
    std::function<std::size_t(Span)> run;
    std::string expected;
};

TEST(Format, WritesExactBytesAndCutsAtTheBufferEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const char* null_text = nullptr;
    const std::uint8_t raw[] = {'r', 0, 'w'};
    // A cut keeps the bytes that fit: 28 bytes hold the 25-byte literal and "300" of 30001. Hex
    // pads to 8 lowercase digits for 32-bit and 16 for 64-bit, and {f} prints three decimals.
    const std::vector<FormatCase> cases = {
        {"attempts whole", 256,
         [](Span b) { return format<"world not ready attempts={d}">(b, 30001); },
         "world not ready attempts=30001"},
        {"attempts cut in the number", 28,
         [](Span b) { return format<"world not ready attempts={d}">(b, 30001); },
         "world not ready attempts=300"},
        {"attempts cut after the literal", 25,
         [](Span b) { return format<"world not ready attempts={d}">(b, 30001); },
         "world not ready attempts="},
        {"attempts cut in the literal", 5,
         [](Span b) { return format<"world not ready attempts={d}">(b, 30001); }, "world"},
        {"empty template", 8, [](Span b) { return format<"">(b); }, ""},
        {"placeholders only", 64,
         [](Span b) { return format<"{d}{s}{d}">(b, 1, "-", 2u); }, "1-2"},
        {"empty buffer", 0, [](Span b) { return format<"abc{d}">(b, 1); }, ""},
        {"hex32 zero", 64, [](Span b) { return format<"{x}">(b, std::uint32_t{0}); },
         "0x00000000"},
        {"hex64 keeps 16 digits", 64, [](Span b) { return format<"{x}">(b, std::uint64_t{255}); },
         "0x00000000000000ff"},
        {"hex32 lowercase", 64,
         [](Span b) { return format<"{x}">(b, std::uint32_t{0xDEADBEEF}); }, "0xdeadbeef"},
        {"hex64 cut", 5,
         [](Span b) { return format<"{x}">(b, std::uint64_t{0xABCDEF}); }, "0x000"},
        {"unsigned zero", 64, [](Span b) { return format<"{d}">(b, 0u); }, "0"},
        {"signed 16-bit minus one", 64,
         [](Span b) { return format<"{d}">(b, std::int16_t{-1}); }, "-1"},
        {"smallest 16-bit", 64,
         [](Span b) { return format<"{d}">(b, std::int16_t{-32768}); }, "-32768"},
        {"smallest 32-bit", 64,
         [](Span b) { return format<"{d}">(b, std::numeric_limits<std::int32_t>::min()); },
         "-2147483648"},
        {"largest 64-bit", 64,
         [](Span b) { return format<"{d}">(b, std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615"},
        {"a byte is a number", 64,
         [](Span b) { return format<"v={d}">(b, std::uint8_t{200}); }, "v=200"},
        {"negative cut after the sign", 2, [](Span b) { return format<"{d}">(b, -123); }, "-1"},
        {"trailing newline", 64,
         [](Span b) {
             // Unsigned and signed arguments mix in one template, and the newline is copied like
             // any literal byte.
             return format<"frame={d} color={d}x{d} {d}\n">(b, 7u, 1280u, 720u, -3);
         },
         "frame=7 color=1280x720 -3\n"},
        {"mixed placeholders", 128,
         [](Span b) {
             // 16 as a 32-bit hex value pads to 0x00000010, and 2.5f prints 2.500.
             return format<"vk {s} {s} {d} {x} {f}">(b, "create", std::string_view("device"), -4,
                                                      std::uint32_t{16}, 2.5f);
         },
         "vk create device -4 0x00000010 2.500"},
        {"slice argument keeps every byte", 64,
         [&](Span b) { return format<"[{s}]">(b, std::span<const std::uint8_t>(raw)); },
         std::string("[r\0w]", 5)},
        // Outside text for a log line: control bytes escaped, everything else as it is.
        {"escaped: printable text unchanged", 64,
         [](Span b) {
             // Printable ASCII, the backslash included, and bytes at or above 0x80 pass unchanged;
             // only control bytes are escaped.
             return format<"[{s}]">(b, lib::string::ControlEscaped{asBytes("a\\x0a ~\xc3\xa9")});
         },
         "[a\\x0a ~\xc3\xa9]"},
        {"escaped: every control byte", 128,
         [](Span b) {
             // Bytes below 0x20 and 0x7f become a backslash, x and two lowercase hex digits; 0x20,
             // 0x7e, 0x80 and 0xff are kept.
             static constexpr std::uint8_t text[] = {0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x1f,
                                                     0x20, 0x7e, 0x7f, 0x80, 0xff};
             return format<"{s}|">(b, lib::string::ControlEscaped{text});
         },
         std::string("\\x00\\x09\\x0a\\x0d\\x1b\\x1f ~\\x7f\x80\xff|")},
        {"escaped: an escape that fits is written whole", 6,
         [](Span b) { return format<"[{s}">(b, lib::string::ControlEscaped{asBytes("a\nb")}); },
         "[a\\x0a"},
        {"escaped: an escape that does not fit ends the text", 5,
         [](Span b) { return format<"[{s}">(b, lib::string::ControlEscaped{asBytes("a\nb")}); },
         "[a"},
        {"null text writes nothing", 64, [&](Span b) { return format<"<{s}>">(b, null_text); },
         "<>"},
        {"only the three-byte forms are placeholders", 64,
         [](Span b) { return format<"{q} {{d}} {d {}{">(b, 5); }, "{q} {5} {d {}{"},
        {"float one and a half", 64, [](Span b) { return format<"{f}">(b, 1.5f); }, "1.500"},
        {"float negative", 64, [](Span b) { return format<"{f}">(b, -2.25f); }, "-2.250"},
        {"float rounds the third digit", 64, [](Span b) { return format<"{f}">(b, 12.3456f); },
         "12.346"},
        {"float below half a thousandth", 64, [](Span b) { return format<"{f}">(b, 0.0004f); },
         "0.000"},
        {"float half a thousandth", 64, [](Span b) { return format<"{f}">(b, 0.0005f); },
         "0.001"},
        {"float never carries", 64, [](Span b) { return format<"{f}">(b, 1.9996f); }, "1.999"},
        {"float negative zero", 64, [](Span b) { return format<"{f}">(b, -0.0f); }, "0.000"},
        {"float hundred", 64, [](Span b) { return format<"{f}">(b, 100.0f); }, "100.000"},
        {"float just below 2^32", 64, [](Span b) { return format<"{f}">(b, 4294967040.0f); },
         "4294967040.000"},
        {"float minus one into one byte", 1, [](Span b) { return format<"{f}">(b, -1.0f); },
         "-"},
        {"float minus one into no room", 0, [](Span b) { return format<"{f}">(b, -1.0f); }, ""},
        {"float cut inside the fraction", 4, [](Span b) { return format<"{f}">(b, 12.5f); },
         "12.5"},
        // Values a debug-port client can set: they must print, never stop the process.
        {"float NaN", 64, [&](Span b) { return format<"{f}">(b, nan); }, "0.000"},
        {"float negative NaN", 64, [&](Span b) { return format<"{f}">(b, -nan); }, "0.000"},
        {"float infinity", 64, [&](Span b) { return format<"{f}">(b, inf); }, "inf"},
        {"float negative infinity", 64, [&](Span b) { return format<"{f}">(b, -inf); }, "-inf"},
        {"float 2^32", 64, [](Span b) { return format<"{f}">(b, 4294967296.0f); },
         "4294967296.000"},
        {"float -3e10", 64, [](Span b) { return format<"{f}">(b, -3e10f); }, "-30000001024.000"},
        {"float largest", 64, [](Span b) { return format<"{f}">(b, FLT_MAX); },
         "340282346638528859811704183484516925440.000"},
    };
    // Each case writes into the first buffer_size bytes of storage, whose eight extra bytes of
    // 0xEE catch a write past the buffer.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> storage(c.buffer_size + 8, 0xEE);
        // The span ends at buffer_size, so the formatter sees only that room.
        const std::size_t written = c.run(Span(storage.data(), c.buffer_size));
        ASSERT_EQ(written, c.expected.size());
        EXPECT_EQ(std::string(storage.begin(), storage.begin() + written), c.expected);
        // Everything from the written count on must still be 0xEE, the unused room inside the
        // buffer included.
        for (std::size_t i = written; i < storage.size(); ++i) {
            ASSERT_EQ(storage[i], 0xEE) << "byte " << i << " written past the text";
        }
    }
}

TEST(Format, AppendsIntoTheUnusedTail) {
    std::array<std::uint8_t, 16> line{};
    std::size_t used = format<"a={d} ">(line, 12);
    // "a=12 " used 5 bytes, leaving 11: "b=long text" fills them and " here" is cut, so used
    // reaches 16.
    used += format<"b={s}">(Span(line).subspan(used), "long text here");
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(std::string(line.begin(), line.end()), "a=12 b=long text");
}

// Equal only when the lengths match and every byte matches; case and trailing blanks count.
TEST(Equals, ComparesLengthAndEveryByte) {
    EXPECT_FALSE(lib::string::equals(asBytes("abc"), asBytes("abd")));
    EXPECT_TRUE(lib::string::equals(asBytes("abc"), asBytes("abc")));
    EXPECT_TRUE(lib::string::equals(asBytes(""), asBytes("")));
    EXPECT_FALSE(lib::string::equals(asBytes("abc"), asBytes("ab")));
    EXPECT_FALSE(lib::string::equals(asBytes("Abc"), asBytes("abc")));
    EXPECT_FALSE(lib::string::equals(asBytes("abc "), asBytes("abc")));
}

// Expected result of each parser for one text; nullopt means the text is refused.
struct ParseCase {
    std::string text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int32_t> i32;
    std::optional<float> f32;
};

TEST(Parsers, FollowTheirGrammarsAndSinglePrecisionSteps) {
    const std::nullopt_t none = std::nullopt;
    // toU32 takes digits only; toI32 allows one leading minus, reads a lone "-" as 0 and stays
    // within plus or minus 2147483647; toF32 allows a sign, a point and digits on either side but
    // no exponent, and its values follow single precision steps, so 4294967295 becomes 4294967040
    // and fifty nines overflow to infinity.
    const std::vector<ParseCase> cases = {
        {"", none, none, none},
        {"0", 0u, 0, 0.0f},
        {"007", 7u, 7, 7.0f},
        {"4294967295", 4294967295u, none, 4294967040.0f},
        {"4294967296", none, none, 4294967040.0f},
        {"2147483647", 2147483647u, 2147483647, 2147483520.0f},
        {"2147483648", 2147483648u, none, 2147483520.0f},
        {"-2147483647", none, -2147483647, -2147483520.0f},
        {"-2147483648", none, none, -2147483520.0f},
        {"-15", none, -15, -15.0f},
        {"-", none, 0, none},
        {"+", none, none, none},
        {"+3", none, none, 3.0f},
        {"12a", none, none, none},
        {"1.", none, none, 1.0f},
        {".5", none, none, 0.5f},
        {"-.25", none, none, -0.25f},
        {".", none, none, none},
        {"1e5", none, none, none},
        {"1.2.3", none, none, none},
        {" 1", none, none, none},
        {"1 ", none, none, none},
        {"--1", none, none, none},
        {"99999999999999999999", none, none, 100000002004087734272.0f},
        {"0.1", none, none, 0.1f},
        {"1.25", none, none, 1.25f},
        {std::string(50, '9'), none, none, std::numeric_limits<float>::infinity()},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(lib::string::toU32(asBytes(c.text)), c.u32);
        EXPECT_EQ(lib::string::toI32(asBytes(c.text)), c.i32);
        const std::optional<float> f = lib::string::toF32(asBytes(c.text));
        ASSERT_EQ(f.has_value(), c.f32.has_value());
        if (f) {
            // Comparing bit patterns demands the exact float and tells apart values that compare
            // equal, such as 0 and -0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(*f), std::bit_cast<std::uint32_t>(*c.f32))
                << *f << " != " << *c.f32;
        }
    }
}

// Random texts over digits and the characters the grammars care about, compared with
// the C library's parsers for the texts our grammar accepts.
TEST(Parsers, AgreeWithTheCLibraryOnRandomTexts) {
    // Fixed seed, so a failing text comes back on every run.
    std::mt19937_64 random(12345);
    // Besides digits, the signs, point, blank and letters the grammars must refuse; zeros, ones
    // and nines repeat so they come up more often.
    const std::string alphabet = "0123456789000111999-+. ae";
    // The texts toF32 must accept: an optional sign, then digits with an optional point and
    // fraction, or a point followed by digits.
    const std::regex float_grammar(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+))");
    for (int round = 0; round < 200000; ++round) {
        // Lengths from 0 to 13, the empty text included.
        const std::size_t length = random() % 14;
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            // Mostly digits, so that long numbers near the limits come up.
            text += (random() % 4 != 0) ? static_cast<char>('0' + random() % 10)
                                        : alphabet[random() % alphabet.size()];
        }
        SCOPED_TRACE("text \"" + text + "\"");

        // The reference for toU32: digits only, read with strtoull and refused above 0xFFFFFFFF.
        const bool all_digits =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        std::optional<std::uint32_t> expected_u32;
        if (all_digits) {
            errno = 0;
            const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == 0 && value <= 0xFFFFFFFFull) {
                expected_u32 = static_cast<std::uint32_t>(value);
            }
        }
        ASSERT_EQ(lib::string::toU32(asBytes(text)), expected_u32);

        std::optional<std::int32_t> expected_i32;
        // Strips one leading minus; what is left must be digits alone.
        const std::string digits = (!text.empty() && text[0] == '-') ? text.substr(1) : text;
        if (!text.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            // A lone minus, which toI32 reads as 0.
            if (digits.empty()) {
                expected_i32 = 0;
            } else {
                errno = 0;
                const long long value = std::strtoll(text.c_str(), nullptr, 10);
                // The range leaves out -2147483648, as toI32 does.
                if (errno == 0 && value >= -2147483647LL && value <= 2147483647LL) {
                    expected_i32 = static_cast<std::int32_t>(value);
                }
            }
        }
        ASSERT_EQ(lib::string::toI32(asBytes(text)), expected_i32);

        const std::optional<float> f = lib::string::toF32(asBytes(text));
        // Acceptance must match the grammar exactly, whatever the value.
        ASSERT_EQ(f.has_value(), std::regex_match(text, float_grammar));
        // Up to seven digits and no fraction every step is exact, so the value is the
        // correctly rounded one.
        const std::string unsigned_part =
            (!text.empty() && (text[0] == '-' || text[0] == '+')) ? text.substr(1) : text;
        // Only short texts without a point are compared with strtof; longer ones may differ from
        // the correctly rounded value.
        if (f && unsigned_part.size() <= 7 &&
            unsigned_part.find('.') == std::string::npos) {
            ASSERT_EQ(*f, std::strtof(text.c_str(), nullptr));
        }
    }
}

} // namespace
