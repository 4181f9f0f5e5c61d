// The X authority lookup: the record reader and the match over made-up files, then the
// path and file handling in a child whose environment the test sets.
#include "lib/linux/x11/auth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes_of.hpp"
#include "support/interactive_child.hpp"
#include "support/xvfb.hpp"

namespace {

namespace auth = lib::linux::x11::auth;
using test_support::bytesOf;
using Bytes = std::vector<std::uint8_t>;

const std::string mit = "MIT-MAGIC-COOKIE-1";
const std::string cookie16 = "0123456789abcdef";

// Writes the field's length as a big-endian 16-bit value, high byte first, then the bytes
// themselves; `told` is the length written, and it defaults to the field's real size. For example,
// "box" becomes 0x00 0x03 'b' 'o' 'x'.
void appendField(Bytes& out, const std::string& field, std::optional<std::size_t> length) {
    const std::size_t told = length.value_or(field.size());
    out.push_back(static_cast<std::uint8_t>(told >> 8));
    out.push_back(static_cast<std::uint8_t>(told & 0xFF));
    out.insert(out.end(), field.begin(), field.end());
}

// One authority record, with its fields in the order encode writes them.
struct Record {
    std::uint16_t family;
    std::string address;
    std::string number;
    std::string name;
    std::string data;
};

// Concatenates records, each as a big-endian family followed by four length-prefixed fields. For
// example, the local record below is 2 + (2+3) + (2+1) + (2+18) + (2+16) = 48 bytes.
Bytes encode(const std::vector<Record>& records) {
    Bytes out;
    for (const Record& r : records) {
        out.push_back(static_cast<std::uint8_t>(r.family >> 8));
        out.push_back(static_cast<std::uint8_t>(r.family & 0xFF));
        appendField(out, r.address, std::nullopt);
        appendField(out, r.number, std::nullopt);
        appendField(out, r.name, std::nullopt);
        appendField(out, r.data, std::nullopt);
    }
    return out;
}

// The cookie data found for `display` on host "box", or "none".
std::string scan(const Bytes& file, const std::string& display, std::size_t name_room = 64,
                 std::size_t data_room = 256) {
    std::vector<std::uint8_t> name(name_room);
    std::vector<std::uint8_t> data(data_room);
    const auto cookie = auth::findCookieInData(file, bytesOf(display), bytesOf("box"), name, data);
    if (!cookie) {
        return "none";
    }
    EXPECT_EQ(std::string(cookie->name.begin(), cookie->name.end()), mit);
    // The returned data must alias the caller's buffer, which shows it was copied there rather
    // than viewed in place in the file.
    EXPECT_EQ(cookie->data.data(), data.data());
    return std::string(cookie->data.begin(), cookie->data.end());
}

TEST(XAuthority, RecordsMatchingTheDisplayAndHost) {
    // wild_any has an empty number and an address other than "box", yet its cases match display 7
    // and display 0. So a wild record with an empty number ignores both the host and the display.
    const Record local{auth::family_local, "box", "0", mit, cookie16};
    const Record wild_any{auth::family_wild, "elsewhere", "", mit, "wild"};
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::string display;
        std::string expected;
    };
    const Case cases[] = {
        {"local record for display 0", {local}, "0", cookie16},
        {"not for display 1", {local}, "1", "none"},
        {"\"00\" is not \"0\"", {{auth::family_local, "box", "00", mit, "x"}}, "0", "none"},
        {"another host", {{auth::family_local, "other", "0", mit, "x"}}, "0", "none"},
        {"wild with empty number: any display", {wild_any}, "7", "wild"},
        {"wild with empty number: display 0", {wild_any}, "0", "wild"},
        {"Internet family never matches", {{0, "box", "0", mit, "x"}}, "0", "none"},
        {"other family never matches", {{0x0101, "box", "0", mit, "x"}}, "0", "none"},
        {"other protocol skipped, scan goes on",
         {{auth::family_local, "box", "0", "XDM-AUTHORIZATION-1", "x"}, local}, "0", cookie16},
        {"empty data skipped, scan goes on", {{auth::family_local, "box", "0", mit, ""}, local},
         "0", cookie16},
        {"first match wins", {local, {auth::family_wild, "", "0", mit, "second"}}, "0", cookie16},
        {"fields at their limits",
         {{auth::family_wild, std::string(256, 'a'), std::string(16, '5'), mit,
           std::string(256, 'd')}},
         std::string(16, '5'), std::string(256, 'd')},
        {"a 64-byte name is read (and is not the protocol)",
         {{auth::family_local, "box", "0", std::string(64, 'n'), "x"}, local}, "0", cookie16},
    };
    for (const Case& c : cases) {
        // Each case runs with the default room of 64 name bytes and 256 data bytes, which is why
        // the "fields at their limits" case still fits.
        EXPECT_EQ(scan(encode(c.records), c.display), c.expected) << c.name;
    }
    // The caller's buffers bound the copy: a record that does not fit is skipped.
    const Bytes file = encode({local});
    // The 18-byte name does not fit in 17 bytes, so the only record is skipped.
    EXPECT_EQ(scan(file, "0", 17, 256), "none");
    // With room for 18 and 16 bytes, both fields fit exactly; one byte fewer for the 16-byte
    // cookie (next line) loses it.
    EXPECT_EQ(scan(file, "0", 18, 16), cookie16);
    EXPECT_EQ(scan(file, "0", 18, 15), "none");
}

// Each length is one past the largest value the previous test accepts (256, 16, 64, 256). The scan
// stops there instead of skipping ahead, so the good record that follows is never reached.
TEST(XAuthority, BrokenRecordsEndTheScan) {
    const Record local{auth::family_local, "box", "0", mit, cookie16};
    struct Case {
        const char* name;
        Record bad;
    };
    const Case over_limit[] = {
        {"address of 257", {auth::family_wild, std::string(257, 'a'), "0", "x", "x"}},
        {"number of 17", {auth::family_wild, "", std::string(17, '0'), "x", "x"}},
        {"name of 65", {auth::family_wild, "", "0", std::string(65, 'n'), "x"}},
        {"data of 257", {auth::family_wild, "", "0", mit, std::string(257, 'd')}},
    };
    for (const Case& c : over_limit) {
        EXPECT_EQ(scan(encode({c.bad, local}), "0"), "none") << c.name;
        EXPECT_FALSE(auth::readAuthorityEntry(encode({c.bad}), 0)) << c.name;
    }
    // Cut anywhere inside the only record: nothing; cut inside a second record after a
    // match: the match is still found.
    const Bytes whole = encode({local});
    // Tries every prefix of the 48-byte record, from empty to one byte short.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(scan(cut, "0"), "none") << length;
        EXPECT_FALSE(auth::readAuthorityEntry(cut, 0)) << length;
    }
    Bytes then_cut = whole;
    // Appending the first 9 bytes of a second copy (family 2, address 2+3, number length 2) cuts
    // that copy just before its number bytes. The match that comes first is still returned.
    then_cut.insert(then_cut.end(), whole.begin(), whole.begin() + 9);
    EXPECT_EQ(scan(then_cut, "0"), cookie16);
    // A length that runs past the end.
    Bytes overlong;
    // Family 0xFFFF and an address length of 16, but only one byte follows.
    overlong.insert(overlong.end(), {0xFF, 0xFF, 0x00, 0x10, 'a'});
    EXPECT_FALSE(auth::readAuthorityEntry(overlong, 0));
}

TEST(XAuthority, EntryFieldsAndOffsets) {
    const Bytes file = encode({{auth::family_local, "box", "12", mit, cookie16},
                               {auth::family_wild, "", "", "n", "d"}});
    const auto first = auth::readAuthorityEntry(file, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->family, auth::family_local);
    EXPECT_EQ(std::string(first->address.begin(), first->address.end()), "box");
    EXPECT_EQ(std::string(first->number.begin(), first->number.end()), "12");
    // The family (2), "box" (2+3), "12" (2+2), the name (2+18) and the cookie (2+16) add up to 49,
    // which is the offset where the second record begins.
    EXPECT_EQ(first->next_offset, 2 + 2 + 3 + 2 + 2 + 2 + 18 + 2 + 16u);
    const auto second = auth::readAuthorityEntry(file, first->next_offset);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->family, auth::family_wild);
    EXPECT_EQ(second->next_offset, file.size());
    // Reading at the end of the data, or past it, yields nothing rather than failing.
    EXPECT_FALSE(auth::readAuthorityEntry(file, second->next_offset));
    EXPECT_FALSE(auth::readAuthorityEntry(file, file.size() + 5));
    // The first two bytes are the local family, written big-endian, so family_local reads back as
    // 0x0100.
    EXPECT_EQ(auth::readAuthorityU16(file, 0), 0x0100);
    EXPECT_TRUE(auth::authorityNameMatches(bytesOf(mit)));
    EXPECT_FALSE(auth::authorityNameMatches(bytesOf("MIT-MAGIC-COOKIE-")));
    EXPECT_FALSE(auth::authorityNameMatches(bytesOf("MIT-MAGIC-COOKIE-1 ")));
    // Equality needs the same length as well as the same bytes; two empty ranges are equal.
    EXPECT_TRUE(auth::equals(bytesOf(""), bytesOf("")));
    EXPECT_FALSE(auth::equals(bytesOf("a"), bytesOf("")));
}

// getline drops the newline that ends the kernel's file, so readHostName, writing into a 256-byte
// buffer, must return the name without it.
TEST(XAuthority, HostNameIsTheKernelsWithoutNewlines) {
    std::ifstream file("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(file, expected);
    std::uint8_t buffer[256];
    const auto host = auth::readHostName(buffer);
    ASSERT_TRUE(host);
    EXPECT_EQ(std::string(host->begin(), host->end()), expected);
}

// ---- the path and the file, in a child ----

const std::string helper_path = std::string(GAME_TEST_HELPER_DIR) + "/window_helper";

// The child's records are written under this name so that they match the host the lookup reads.
std::string hostName() {
    std::ifstream file("/proc/sys/kernel/hostname");
    std::string host;
    std::getline(file, host);
    return host;
}

// Runs the helper with exactly this environment, sends one command, and returns the lines it
// answers. It also requires the helper to exit with 0.
std::vector<std::string> askWith(const std::vector<std::string>& environment,
                                 const std::string& command) {
    test_support::InteractiveChild child(helper_path, environment);
    std::vector<std::string> answer = child.ask(command);
    EXPECT_EQ(child.finish(), 0);
    return answer;
}

// Each test gets its own fresh directory under /tmp. Files made with write are recorded so
// TearDown can remove them before rmdir, which only removes an empty directory.
class XAuthorityFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
        char pattern[] = "/tmp/xauth-test-XXXXXX";
        directory_ = mkdtemp(pattern);
    }
    void TearDown() override {
        for (const std::string& path : written_) {
            std::remove(path.c_str());
        }
        rmdir(directory_.c_str());
    }
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = directory_ + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any child reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        written_.push_back(path);
        return path;
    }
    std::string directory_;
    std::vector<std::string> written_;
};

TEST_F(XAuthorityFiles, PathFromXauthorityOrHome) {
    const std::string home = directory_;
    // These cases show the path buffer holds at most 259 bytes. A 259-byte XAUTHORITY is used as
    // it is, and a 247-byte HOME plus "/.Xauthority" (12 bytes) also comes to 259.
    const std::string long_value(259, 'p');
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string expected;
    };
    const Case cases[] = {
        {"XAUTHORITY", {"XAUTHORITY=/x/auth", "HOME=/home/u"}, "path /x/auth zero=1"},
        {"HOME", {"HOME=/home/u"}, "path /home/u/.Xauthority zero=1"},
        {"empty XAUTHORITY: HOME is not consulted", {"XAUTHORITY=", "HOME=/home/u"}, "none"},
        {"XAUTHORITY of 259 bytes", {"XAUTHORITY=" + long_value}, "path " + long_value + " zero=1"},
        {"XAUTHORITY of 260 bytes", {"XAUTHORITY=" + long_value + "q", "HOME=/h"}, "none"},
        // Longer than the buffer, it is as if unset.
        {"XAUTHORITY of 261 bytes", {"XAUTHORITY=" + long_value + "qq", "HOME=/h"},
         "path /h/.Xauthority zero=1"},
        {"HOME leaving 247 bytes", {"HOME=" + std::string(247, 'h')},
         "path " + std::string(247, 'h') + "/.Xauthority zero=1"},
        {"HOME too long for the suffix", {"HOME=" + std::string(248, 'h')}, "none"},
        {"neither", {"PATH=/usr/bin"}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(askWith(c.environment, "path"), std::vector<std::string>{c.expected}) << c.name;
    }
}

// Records for another display filling exactly `size` bytes, then `tail`.
Bytes paddedTo(std::size_t size, const std::string& host, const Bytes& tail) {
    // Each filler record takes overhead + data bytes; for example, with host "box" the overhead is
    // 2+5+3+20+2 = 32. The filler records use number "9", so they never match display 5. `size`
    // must be at least 2 * overhead.
    const std::size_t overhead = 2 + (2 + host.size()) + (2 + 1) + (2 + mit.size()) + 2;
    Bytes out;
    const auto filler = [&](std::size_t data) {
        const Bytes record = encode({{auth::family_local, host, "9", mit, std::string(data, 'f')}});
        out.insert(out.end(), record.begin(), record.end());
    };
    // Emits 200-byte-data records while at least two of them still fit, then splits what remains
    // over two records so the total comes to exactly `size`. For example, with host "box" and size
    // 8144, 34 records use 7888 bytes, and rest = 256 - 64 = 192 gives two records of 96 data
    // bytes each.
    while (size - out.size() >= 2 * (overhead + 200)) {
        filler(200);
    }
    const std::size_t rest = size - out.size() - 2 * overhead;
    filler(rest / 2);
    filler(rest - rest / 2);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(XAuthorityFiles, CookieFromTheFile) {
    const std::string host = hostName();
    const Bytes simple = encode({{auth::family_local, host, "5", mit, cookie16}});
    const std::string simple_path = write("simple", simple);
    write(".Xauthority", simple);
    // The helper reports the cookie data in hex, so the expected line uses the same form.
    const std::string hex = test_support::toHex(cookie16);

    // A match ending at byte 8192 is seen; one starting after byte 8192 is not.
    const Bytes late = encode({{auth::family_local, host, "5", mit, cookie16}});
    // In `inside`, the late record ends exactly at byte 8192. In `beyond`, it starts at offset
    // 8192, and the case below expects it not to be found.
    const Bytes inside = paddedTo(8192 - late.size(), host, late);
    ASSERT_EQ(inside.size(), 8192u);
    const Bytes beyond = paddedTo(8192, host, late);

    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string display;
        std::string expected;
    };
    const std::string cookie_line = "cookie " + mit + " " + hex;
    const Case cases[] = {
        {"XAUTHORITY file", {"XAUTHORITY=" + simple_path}, "5", cookie_line},
        {"other display", {"XAUTHORITY=" + simple_path}, "6", "none"},
        {"HOME/.Xauthority", {"HOME=" + directory_}, "5", cookie_line},
        {"empty XAUTHORITY with a good HOME", {"XAUTHORITY=", "HOME=" + directory_}, "5", "none"},
        {"missing file", {"XAUTHORITY=" + directory_ + "/absent"}, "5", "none"},
        {"empty file", {"XAUTHORITY=" + write("empty", {})}, "5", "none"},
        {"match within the first 8192 bytes", {"XAUTHORITY=" + write("inside", inside)}, "5",
         cookie_line},
        {"match beyond the first 8192 bytes", {"XAUTHORITY=" + write("beyond", beyond)}, "5",
         "none"},
    };
    for (const Case& c : cases) {
        // Each case starts a new child with the case's own environment and asks for the cookie of
        // that display.
        EXPECT_EQ(askWith(c.environment, "cookie " + c.display),
                  std::vector<std::string>{c.expected})
            << c.name;
    }
}

} // namespace
