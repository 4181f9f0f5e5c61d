// The one byte comparison behind tag, digest and Finished checks.
#include "lib/crypto/constant_time.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace constant_time = lib::crypto::constant_time;

Bytes withByte(std::size_t at, std::uint8_t value) {
    Bytes b(32, 7);
    b[at] = value;
    return b;
}

TEST(ConstantTimeEqual, LengthsAndBytes) {
    struct Case {
        Bytes a, b;
        bool equal;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{1}, {}, false},
        {Bytes(32, 7), Bytes(32, 7), true},
        {Bytes(32, 7), Bytes(31, 7), false},   // a prefix is not equal
        {Bytes(32, 7), withByte(0, 6), false},  // first byte differs
        {Bytes(32, 7), withByte(31, 6), false}, // last byte differs
        {Bytes(32, 7), withByte(16, 0x87), false},  // one high bit
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constant_time::equal(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
        EXPECT_EQ(constant_time::equal(c.b, c.a), c.equal);
    }
}

} // namespace
