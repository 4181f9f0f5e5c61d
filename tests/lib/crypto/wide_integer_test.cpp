// Fixed-width integers checked against Python's integers on operands aimed at carries,
// shifts across words and the corners of long division.
#include "lib/crypto/wide_integer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace lib::crypto::wide_integer;

// Hex to words without the code under test.
template <std::size_t N>
UInt<N> parseHex(const std::string& hex) {
    UInt<N> value;
    std::size_t bit = 0;
    for (std::size_t i = hex.size(); i-- > 0; bit += 4) {
        const char c = hex[i];
        const unsigned nibble = c <= '9' ? c - '0' : c - 'a' + 10;
        if (nibble == 0) {
            continue;
        }
        if (bit / 64 >= N) {
            ADD_FAILURE() << "hex value wider than " << N << " words: " << hex;
            return value;
        }
        value.words[bit / 64] |= static_cast<Word>(nibble) << (bit % 64);
    }
    return value;
}

template <std::size_t N>
std::string toHex(const UInt<N>& value) {
    std::string out;
    for (std::size_t i = N; i-- > 0;) {
        char buffer[17];
        std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value.words[i]));
        out += buffer;
    }
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

struct CaseFile {
    std::vector<std::vector<std::string>> lines;
    std::string stderr_text;
};

const CaseFile& cases() {
    static const CaseFile file = [] {
        CaseFile result;
        const std::string command = std::string("/usr/bin/python3 ") + GAME_SOURCE_DIR +
                                    "/tools/oracles/wide_integer_cases.py 7 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return result;
        }
        std::string text;
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, got);
        }
        pclose(pipe);
        std::istringstream stream(text);
        std::string line;
        while (std::getline(stream, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            std::string word;
            while (fields >> word) {
                words.push_back(word);
            }
            if (!words.empty()) {
                result.lines.push_back(std::move(words));
            }
        }
        return result;
    }();
    return file;
}

using Line = std::vector<std::string>;

template <std::size_t W>
void checkSameWidth(const Line& c) {
    const std::string& op = c[0];
    const UInt<W> a = parseHex<W>(c[2]);
    if (op == "add" || op == "sub") {
        const UInt<W> b = parseHex<W>(c[3]);
        UInt<W> out;
        const Word flag = op == "add" ? add(out, a, b) : sub(out, a, b);
        EXPECT_EQ(toHex(out), c[4]) << op << " " << c[2] << " " << c[3];
        EXPECT_EQ(flag, std::stoull(c[5], nullptr, 16)) << op << " " << c[2] << " " << c[3];
        // In place, as the field code uses it.
        UInt<W> in_place = a;
        (void)(op == "add" ? add(in_place, in_place, b) : sub(in_place, in_place, b));
        EXPECT_EQ(in_place, out);
    } else if (op == "shl" || op == "shr") {
        const std::size_t k = std::stoull(c[3], nullptr, 16);
        const UInt<W> out = op == "shl" ? shiftLeft(a, k) : shiftRight(a, k);
        EXPECT_EQ(toHex(out), c[4]) << op << " " << c[2] << " by " << k;
    } else if (op == "cmp") {
        const UInt<W> b = parseHex<W>(c[3]);
        const auto order = a <=> b;
        const std::string got = order < 0 ? "lt" : order > 0 ? "gt" : "eq";
        EXPECT_EQ(got, c[4]) << c[2] << " vs " << c[3];
        EXPECT_EQ(a == b, c[4] == "eq");
    } else if (op == "bits") {
        const std::size_t expected = std::stoull(c[3], nullptr, 16);
        EXPECT_EQ(bitLength(a), expected) << c[2];
        EXPECT_EQ(isZero(a), expected == 0);
        EXPECT_EQ(byteLength(a), (expected + 7) / 8);
        if (expected > 0) {
            EXPECT_TRUE(bit(a, expected - 1));
            EXPECT_FALSE(bit(a, expected));
        }
    } else {
        ADD_FAILURE() << "unknown case " << op;
    }
}

struct DivisionTally {
    int corrected = 0;
    int added_back = 0;
};

template <std::size_t N, std::size_t M>
void checkPair(const Line& c, DivisionTally& tally) {
    const UInt<N> a = parseHex<N>(c[3]);
    const UInt<M> b = parseHex<M>(c[4]);
    if (c[0] == "mul") {
        EXPECT_EQ(toHex(multiply(a, b)), c[5]) << c[3] << " * " << c[4];
        return;
    }
    const Division<N, M> d = divide(a, b);
    EXPECT_EQ(toHex(d.quotient), c[5]) << c[3] << " / " << c[4] << " flags " << c[7];
    EXPECT_EQ(toHex(d.remainder), c[6]) << c[3] << " % " << c[4] << " flags " << c[7];
    EXPECT_EQ(remainder(a, b), d.remainder);
    tally.corrected += c[7].find('c') != std::string::npos;
    tally.added_back += c[7].find('a') != std::string::npos;
}

TEST(WideInteger, OperationsMatchPythonIntegers) {
    const CaseFile& file = cases();
    ASSERT_GT(file.lines.size(), 10000u) << "the case generator did not run";

    const std::map<std::string, std::function<void(const Line&)>> same_width = {
        {"1", checkSameWidth<1>},   {"2", checkSameWidth<2>},   {"3", checkSameWidth<3>},
        {"4", checkSameWidth<4>},   {"8", checkSameWidth<8>},   {"64", checkSameWidth<64>},
        {"128", checkSameWidth<128>},
    };
    std::map<std::string, DivisionTally> tallies;
    const std::map<std::string, std::function<void(const Line&, DivisionTally&)>> pairs = {
        {"1 1", checkPair<1, 1>},   {"2 1", checkPair<2, 1>},     {"2 2", checkPair<2, 2>},
        {"4 1", checkPair<4, 1>},   {"4 2", checkPair<4, 2>},     {"4 4", checkPair<4, 4>},
        {"5 3", checkPair<5, 3>},   {"8 4", checkPair<8, 4>},     {"8 8", checkPair<8, 8>},
        {"64 64", checkPair<64, 64>}, {"128 64", checkPair<128, 64>},
    };
    std::size_t divisions = 0;
    for (const Line& c : file.lines) {
        if (c[0] == "mul" || c[0] == "div") {
            const std::string key = c[1] + " " + c[2];
            const auto found = pairs.find(key);
            ASSERT_NE(found, pairs.end()) << key;
            found->second(c, tallies[key]);
            divisions += c[0] == "div";
        } else {
            const auto found = same_width.find(c[1]);
            ASSERT_NE(found, same_width.end()) << c[1];
            found->second(c);
        }
        if (testing::Test::HasFailure()) {
            break;  // one broken operation would otherwise print thousands of lines
        }
    }
    EXPECT_GT(divisions, 5000u);
    // The cases reached the rare corners: a corrected digit estimate for two-word divisors
    // and up, an add-back for three-word divisors and up.
    for (const char* key : {"2 2", "4 2", "4 4", "5 3", "8 4", "8 8", "64 64", "128 64"}) {
        EXPECT_GT(tallies[key].corrected, 0) << key;
    }
    for (const char* key : {"4 4", "5 3", "8 4", "8 8", "64 64", "128 64"}) {
        EXPECT_GT(tallies[key].added_back, 0) << key;
    }
}

TEST(WideInteger, ByteConversionsRoundTripAndPad) {
    // 0x0102...; the big-endian bytes are the value's digits in reading order.
    std::array<std::uint8_t, 40> big{};
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i + 1);
    }
    const auto value = fromBigEndian<5>(big);
    EXPECT_EQ(toHex(value), "102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728");
    std::array<std::uint8_t, 40> little{};
    for (std::size_t i = 0; i < little.size(); ++i) {
        little[i] = big[big.size() - 1 - i];
    }
    EXPECT_EQ(fromLittleEndian<5>(little), value);

    std::array<std::uint8_t, 40> back{};
    toBigEndian(value, back);
    EXPECT_EQ(back, big);
    toLittleEndian(value, back);
    EXPECT_EQ(back, little);

    // Short inputs are zero-extended; longer outputs are zero-padded on the high side.
    const std::array<std::uint8_t, 3> three = {0xab, 0xcd, 0xef};
    EXPECT_EQ(fromBigEndian<4>(three), UInt<4>::fromWord(0xabcdef));
    EXPECT_EQ(fromLittleEndian<4>(three), UInt<4>::fromWord(0xefcdab));
    // Whole words taken from the end, the leading bytes left over forming a partial top word.
    const std::array<std::uint8_t, 11> eleven = {0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    EXPECT_EQ(fromBigEndian<3>(eleven), (UInt<3>{{0x1011121314151617, 0x010203, 0}}));
    std::array<std::uint8_t, 12> padded{};
    padded.fill(0xee);
    toBigEndian(UInt<1>::fromWord(0xabcdef), padded);
    EXPECT_EQ(padded, (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0xef}));
    padded.fill(0xee);
    toLittleEndian(UInt<1>::fromWord(0xabcdef), padded);
    EXPECT_EQ(padded, (std::array<std::uint8_t, 12>{0xef, 0xcd, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An exact fit with a full top byte.
    std::array<std::uint8_t, 8> eight{};
    toBigEndian(UInt<2>::fromWord(0xff00000000000001), eight);
    EXPECT_EQ(eight, (std::array<std::uint8_t, 8>{0xff, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(WideInteger, ResizeAndLowWords) {
    UInt<3> a;
    a.words = {1, 2, 0};
    EXPECT_EQ((resize<2>(a).words), (std::array<Word, 2>{1, 2}));
    EXPECT_EQ((resize<5>(a).words), (std::array<Word, 5>{1, 2, 0, 0, 0}));
    a.words[2] = 3;
    EXPECT_EQ((lowWords<1>(a).words), (std::array<Word, 1>{1}));
}

TEST(WideIntegerDeathTest, MisuseStopsTheProcess) {
    const UInt<4> numerator = UInt<4>::fromWord(12345);
    EXPECT_DEATH((void)divide(numerator, UInt<4>{}), "");
    EXPECT_DEATH((void)divide(numerator, UInt<1>{}), "");
    EXPECT_DEATH((void)remainder(UInt<8>{}, UInt<4>{}), "");
    UInt<3> wide;
    wide.words[2] = 1;
    EXPECT_DEATH((void)resize<2>(wide), "");
    std::array<std::uint8_t, 17> too_many{};
    EXPECT_DEATH((void)fromBigEndian<2>(too_many), "");
    EXPECT_DEATH((void)fromLittleEndian<2>(too_many), "");
    std::array<std::uint8_t, 2> small{};
    EXPECT_DEATH(toBigEndian(UInt<1>::fromWord(0x10000), small), "");
    EXPECT_DEATH(toLittleEndian(UInt<1>::fromWord(0x10000), small), "");
}

} // namespace
