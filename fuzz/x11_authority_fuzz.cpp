// The X authority reader on arbitrary file bytes: every entry it reports lies inside the
// data within the field limits (from any starting offset), and the cookie it finds is the
// one a plain reading of the record layout finds, copied into the caller's buffers with
// nothing past them written. The first byte picks the display number's length and the
// sizes of the caller's name and data buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "lib/linux/x11/auth.hpp"

namespace auth = lib::linux::x11::auth;

namespace {

using Bytes = std::span<const std::uint8_t>;

bool same(Bytes left, Bytes right) {
    return left.size() == right.size() &&
           (left.empty() || std::memcmp(left.data(), right.data(), left.size()) == 0);
}

// The data of the first usable record, read field by field from the layout: family, then
// address, number, name and data, each a big-endian 2-byte length and its bytes.
std::optional<Bytes> referenceCookie(Bytes file, Bytes display, Bytes host, std::size_t name_room,
                                     std::size_t data_room) {
    static const std::uint8_t protocol[] = "MIT-MAGIC-COOKIE-1";
    const Bytes mit(protocol, sizeof protocol - 1);
    const std::size_t limits[4] = {256, 16, 64, 256};
    std::size_t at = 0;
    while (file.size() >= at + 4) {
        const unsigned family = (file[at] << 8) | file[at + 1];
        at += 2;
        Bytes fields[4];
        for (int i = 0; i < 4; ++i) {
            if (file.size() < at + 2) {
                return std::nullopt;
            }
            const std::size_t length = (std::size_t{file[at]} << 8) | file[at + 1];
            at += 2;
            if (length > limits[i] || file.size() < at + length) {
                return std::nullopt;
            }
            fields[i] = file.subspan(at, length);
            at += length;
        }
        const Bytes address = fields[0], number = fields[1], name = fields[2], data = fields[3];
        const bool display_ok = number.empty() || same(number, display);
        const bool host_ok = family == 0xFFFF || (family == 0x0100 && same(address, host));
        if (display_ok && host_ok && same(name, mit) && name.size() <= name_room &&
            !data.empty() && data.size() <= data_room) {
            return data;
        }
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t number_length = data[0] % 4;
    const std::size_t name_rooms[] = {17, 18, 32, 64};
    const std::size_t data_rooms[] = {1, 16, 64, 256};
    const std::size_t name_room = name_rooms[(data[0] >> 2) % 4];
    const std::size_t data_room = data_rooms[(data[0] >> 4) % 4];
    const std::uint8_t number_digits[] = {'1', '0', '0', '0'};
    const Bytes display(number_digits, number_length);
    const Bytes file(data + 1, size - 1);
    const std::uint8_t host[] = {'b', 'o', 'x'};

    // From every offset (and a few past the end), whatever the reader reports stays inside.
    for (std::size_t start = 0; start <= file.size() + 4; ++start) {
        const auto entry = auth::readAuthorityEntry(file, start);
        if (!entry) {
            continue;
        }
        const auto inside = [&](Bytes field) {
            return field.data() >= file.data() + start &&
                   field.data() + field.size() <= file.data() + file.size();
        };
        if (!inside(entry->address) || !inside(entry->number) || !inside(entry->name) ||
            !inside(entry->data) || entry->address.size() > auth::max_address_length ||
            entry->number.size() > auth::max_number_length ||
            entry->name.size() > auth::max_name_length ||
            entry->data.size() > auth::max_data_length || entry->next_offset <= start ||
            entry->next_offset > file.size() ||
            entry->data.data() + entry->data.size() != file.data() + entry->next_offset) {
            __builtin_trap();
        }
    }

    // Guard bytes after each buffer catch a copy that runs past it.
    std::vector<std::uint8_t> name(name_room + 1, 0xA5);
    std::vector<std::uint8_t> cookie(data_room + 1, 0xA5);
    const auto found =
        auth::findCookieInData(file, display, host, std::span(name).first(name_room),
                               std::span(cookie).first(data_room));
    if (name[name_room] != 0xA5 || cookie[data_room] != 0xA5) {
        __builtin_trap();
    }
    const std::optional<Bytes> expected =
        referenceCookie(file, display, host, name_room, data_room);
    if (found.has_value() != expected.has_value()) {
        __builtin_trap();
    }
    if (found) {
        if (found->name.data() != name.data() || found->data.data() != cookie.data() ||
            !auth::authorityNameMatches(found->name) || !same(found->data, *expected)) {
            __builtin_trap();
        }
    }
    return 0;
}
