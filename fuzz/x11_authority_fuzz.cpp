// The X authority reader on arbitrary file bytes: every entry it reports lies inside the
// data within the field limits, a cookie it finds is a copy that fits the caller's buffers
// and nothing past them is written. The first byte picks the display number's length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/linux/x11/auth.hpp"

namespace auth = lib::linux::x11::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t number_length = data[0] % 4;
    const std::uint8_t number_digits[] = {'1', '0', '0', '0'};
    const std::span<const std::uint8_t> display(number_digits, number_length);
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const std::uint8_t host[] = {'b', 'o', 'x'};

    std::size_t offset = 0;
    while (const auto entry = auth::readAuthorityEntry(file, offset)) {
        const auto inside = [&](std::span<const std::uint8_t> field) {
            return field.data() >= file.data() &&
                   field.data() + field.size() <= file.data() + file.size();
        };
        if (!inside(entry->address) || !inside(entry->number) || !inside(entry->name) ||
            !inside(entry->data) || entry->address.size() > auth::max_address_length ||
            entry->number.size() > auth::max_number_length ||
            entry->name.size() > auth::max_name_length ||
            entry->data.size() > auth::max_data_length || entry->next_offset <= offset ||
            entry->next_offset > file.size()) {
            __builtin_trap();
        }
        offset = entry->next_offset;
    }

    std::uint8_t name[32 + 1];
    std::uint8_t cookie[64 + 1];
    name[32] = 0xA5;
    cookie[64] = 0xA5;
    const auto found = auth::findCookieInData(file, display, host, std::span(name, 32),
                                              std::span(cookie, 64));
    if (name[32] != 0xA5 || cookie[64] != 0xA5) {
        __builtin_trap();
    }
    if (found) {
        if (found->name.data() != name || found->data.data() != cookie || found->data.empty() ||
            !auth::authorityNameMatches(found->name)) {
            __builtin_trap();
        }
    }
    return 0;
}
