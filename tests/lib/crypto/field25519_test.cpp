// The two forms of arithmetic modulo 2^255 - 19 against exact integer division: the MULX/ADX
// word form on any 256-bit input (its results may lie anywhere below 2^256), the limb form on
// inputs below 2^255, and the shared inversion chain on both.
#include "lib/crypto/field25519.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/cpu_features.hpp"

namespace {

namespace field = lib::crypto::field25519;
namespace wi = lib::crypto::wide_integer;
using field::Element;
using wi::Word;

constexpr Element p = {{0xffffffffffffffed, 0xffffffffffffffff, 0xffffffffffffffff, 0x7fffffffffffffff}};
constexpr Word all = ~Word{0};

// The residue by long division, which shares no step with either form's folding.
template <std::size_t N> Element exact(const wi::UInt<N>& value) { return wi::remainder(value, p); }

Element exactSum(const Element& a, const Element& b) {
    wi::UInt<5> sum = wi::resize<5>(a);
    wi::add(sum, sum, wi::resize<5>(b));
    return exact(sum);
}

// a - b modulo p, from residues so the difference cannot go below zero.
Element exactDifference(const Element& a, const Element& b) {
    Element difference;
    wi::add(difference, exact(a), p);
    wi::sub(difference, difference, exact(b));
    return exact(difference);
}

// Values whose words sit at the carry edges: around p, 2^255 and 2^256, words of all ones (so
// every carry runs the whole length), and single high bits.
std::vector<Element> edgeValues() {
    std::vector<Element> values = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{19, 0, 0, 0}},
        {{38, 0, 0, 0}},
        {{all - 18, all, all, all >> 1}},   // p + 0
        {{all - 19, all, all, all >> 1}},   // p - 1
        {{all - 17, all, all, all >> 1}},   // p + 1
        {{all, all, all, all >> 1}},        // 2^255 - 1
        {{0, 0, 0, Word{1} << 63}},         // 2^255
        {{18, 0, 0, Word{1} << 63}},        // 2^255 + 18
        {{all - 37, all, all, all}},        // 2^256 - 38 = 2p
        {{all - 38, all, all, all}},        // 2^256 - 39
        {{all - 36, all, all, all}},        // 2^256 - 37
        {{all, all, all, all}},             // 2^256 - 1
        {{all, 0, all, 0}},
        {{0, all, 0, all}},
        {{0xffffffff00000000, 0x00000000ffffffff, 0xffffffff00000000, 0x00000000ffffffff}},
        {{Word{1} << 63, Word{1} << 63, Word{1} << 63, Word{1} << 63}},
    };
    std::mt19937_64 random(25519);
    for (int i = 0; i < 40; ++i) {
        values.push_back({{random(), random(), random(), random()}});
    }
    return values;
}

bool belowTwoTo255(const Element& a) { return (a.words[3] >> 63) == 0; }

class Field25519Words : public testing::Test {
protected:
    void SetUp() override {
        if (!lib::crypto::cpu_features::current().mulx_adx) {
            GTEST_SKIP() << "this CPU has no MULX/ADX";
        }
    }
};

TEST_F(Field25519Words, EveryStepAgreesWithExactDivisionOnEdgeAndRandomPairs) {
    const std::vector<Element> values = edgeValues();
    constexpr Word smalls[] = {0, 1, 38, 121665, 0xffffffff};
    for (const Element& a : values) {
        EXPECT_EQ(field::words::toCanonical(a), exact(a)) << a.words[0];
        EXPECT_EQ(field::words::toCanonical(field::words::square(a)), exact(wi::multiply(a, a)));
        for (const Word small : smalls) {
            EXPECT_EQ(field::words::toCanonical(field::words::multiplySmall(a, small)),
                      exact(wi::multiply(a, wi::UInt<1>::fromWord(small))))
                << small;
        }
        for (const Element& b : values) {
            EXPECT_EQ(field::words::toCanonical(field::words::multiply(a, b)), exact(wi::multiply(a, b)));
            EXPECT_EQ(field::words::toCanonical(field::words::add(a, b)), exactSum(a, b));
            EXPECT_EQ(field::words::toCanonical(field::words::subtract(a, b)), exactDifference(a, b));
        }
    }
}

// Results fed back as inputs: lazily reduced values above p must keep working, and a slip in a
// rare carry shows up as a divergence that never heals.
TEST_F(Field25519Words, LongChainsOfLazyResultsStayExact) {
    std::mt19937_64 random(7);
    for (const Element& start : edgeValues()) {
        Element lazy = start;
        Element reference = exact(start);
        const Element step = {{random(), random(), random(), random()}};
        for (int i = 0; i < 200; ++i) {
            lazy = field::words::add(field::words::multiply(lazy, step), field::words::square(lazy));
            lazy = field::words::subtract(lazy, field::words::multiplySmall(step, 121665));
            reference = exactDifference(exactSum(exact(wi::multiply(reference, step)), exact(wi::multiply(reference, reference))),
                                        exact(wi::multiply(step, wi::UInt<1>::fromWord(121665))));
            ASSERT_EQ(field::words::toCanonical(lazy), reference) << "step " << i;
        }
    }
}

TEST_F(Field25519Words, SwapExchangesOnlyWhenTheBitIsSet) {
    const Element a = {{1, 2, 3, 4}}, b = {{all, 0, all, 0}};
    for (const Word bit : {Word{0}, Word{1}}) {
        Element x = a, y = b;
        field::words::swap(bit, x, y);
        EXPECT_EQ(x, bit ? b : a);
        EXPECT_EQ(y, bit ? a : b);
    }
}

TEST(Field25519Limbs, StepsAgreeWithExactDivisionBelowTwoTo255) {
    namespace limbs = field::limbs;
    std::vector<Element> values;
    for (const Element& value : edgeValues()) {
        if (belowTwoTo255(value)) {
            values.push_back(value);
        }
    }
    for (const Element& a : values) {
        const field::Limbs x = limbs::fromElement(a);
        EXPECT_EQ(limbs::toElement(x), exact(a));
        EXPECT_EQ(limbs::toElement(limbs::square(x)), exact(wi::multiply(a, a)));
        EXPECT_EQ(limbs::toElement(limbs::multiplySmall(x, 121665)),
                  exact(wi::multiply(a, wi::UInt<1>::fromWord(121665))));
        for (const Element& b : values) {
            const field::Limbs y = limbs::fromElement(b);
            EXPECT_EQ(limbs::toElement(limbs::multiply(x, y)), exact(wi::multiply(a, b)));
            EXPECT_EQ(limbs::toElement(limbs::add(x, y)), exactSum(a, b));
            EXPECT_EQ(limbs::toElement(limbs::subtract(x, y)), exactDifference(a, b));
        }
    }
}

// z · z^(p-2) = 1 for every non-zero residue, in both forms, and 0 maps to 0.
TEST(Field25519, InversionChainGivesInversesInBothForms) {
    const Element one = Element::fromWord(1);
    const bool words = lib::crypto::cpu_features::current().mulx_adx;
    for (const Element& z : edgeValues()) {
        const bool zero = wi::isZero(exact(z));
        if (belowTwoTo255(z)) {
            const field::Limbs x = field::limbs::fromElement(z);
            const field::Limbs inverse = field::invert(x, field::limbs::multiply, field::limbs::square);
            EXPECT_EQ(field::limbs::toElement(field::limbs::multiply(x, inverse)), zero ? Element{} : one);
        }
        if (words) {
            const Element inverse = field::invert(z, field::words::multiply, field::words::square);
            EXPECT_EQ(field::words::toCanonical(field::words::multiply(z, inverse)), zero ? Element{} : one);
        }
    }
}

} // namespace
