// X authority file lookup: records of (family, address, number, name, data), each a
// big-endian 2-byte length and its bytes.
#include "lib/linux/x11/auth.hpp"

#include <cstring>

#include "lib/bytes.hpp"
#include "lib/linux/file.hpp"
#include "lib/linux/environ.hpp"

namespace lib::linux::x11::auth {

namespace {

// Byte names with no terminating zero, so `sizeof` gives their exact length; each is handled by
// that length.
constexpr std::uint8_t xauthority_name[] = {'X', 'A', 'U', 'T', 'H', 'O', 'R', 'I', 'T', 'Y'};
constexpr std::uint8_t home_name[] = {'H', 'O', 'M', 'E'};
// The 12 bytes appended to HOME. With HOME "/home/u" (7 bytes), the path is 19 bytes and the zero
// is written after it.
constexpr std::uint8_t home_suffix[] = {'/', '.', 'X', 'a', 'u', 't', 'h',
                                        'o', 'r', 'i', 't', 'y'};
// The only authorization name accepted. A record's name must match these 18 bytes exactly.
constexpr std::uint8_t cookie_protocol[] = {'M', 'I', 'T', '-', 'M', 'A', 'G', 'I', 'C',
                                            '-', 'C', 'O', 'O', 'K', 'I', 'E', '-', '1'};
// Read in one call; readHostName cuts its trailing newlines.
constexpr const char* host_name_path = "/proc/sys/kernel/hostname";

// One length-prefixed field at `offset`, no longer than `limit`; advances `offset`.
std::optional<std::span<const std::uint8_t>> readField(std::span<const std::uint8_t> data,
                                                       std::size_t& offset, std::size_t limit) {
    // Two bytes must remain for the length prefix. readAuthorityEntry has already checked that
    // offset is not past the end, so this subtraction does not wrap.
    if (data.size() - offset < 2) {
        return std::nullopt;
    }
    const std::size_t length = readAuthorityU16(data, offset);
    offset += 2;
    // A length past this field's limit is rejected even when the bytes are there, and a length
    // running past the end means a cut-short record. Either gives nullopt, which ends the whole
    // scan. Example: with limit 16, a length of 20 fails.
    if (length > limit || data.size() - offset < length) {
        return std::nullopt;
    }
    // The field points into `data`, so it is valid only as long as the file bytes are.
    const std::span<const std::uint8_t> field = data.subspan(offset, length);
    offset += length;
    return field;
}
} // namespace

std::uint16_t readAuthorityU16(std::span<const std::uint8_t> data, std::size_t offset) {
    return bytes::readBeU16(data.subspan(offset, 2));
}

bool equals(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
    // The empty check keeps memcmp from being called with the possibly null pointer of an empty
    // span. Two empty spans count as equal.
    return left.size() == right.size() &&
           (left.empty() || std::memcmp(left.data(), right.data(), left.size()) == 0);
}

bool authorityNameMatches(std::span<const std::uint8_t> name) {
    return equals(name, cookie_protocol);
}

std::optional<AuthorityEntry> readAuthorityEntry(std::span<const std::uint8_t> file_data,
                                                 std::size_t offset) {
    // The first test keeps the size subtraction from wrapping. Four bytes is the family plus the
    // address length prefix, the least a record can start with.
    if (offset > file_data.size() || file_data.size() - offset < 4) {
        return std::nullopt;
    }
    AuthorityEntry entry{};
    // Fields are read in file order: family, address, number, name, data. A failure in any one
    // drops the record.
    entry.family = readAuthorityU16(file_data, offset);
    offset += 2;
    const auto address = readField(file_data, offset, max_address_length);
    if (!address) {
        return std::nullopt;
    }
    const auto number = readField(file_data, offset, max_number_length);
    if (!number) {
        return std::nullopt;
    }
    const auto name = readField(file_data, offset, max_name_length);
    if (!name) {
        return std::nullopt;
    }
    const auto data = readField(file_data, offset, max_data_length);
    if (!data) {
        return std::nullopt;
    }
    entry.address = *address;
    entry.number = *number;
    entry.name = *name;
    entry.data = *data;
    // Where the next record starts. The caller moves on from here whether or not this record
    // matches.
    entry.next_offset = offset;
    return entry;
}

bool entryMatchesDisplay(std::uint16_t family, std::span<const std::uint8_t> address,
                         std::span<const std::uint8_t> number,
                         std::span<const std::uint8_t> display_number,
                         std::span<const std::uint8_t> host_name) {
    // An empty number in the record stands for any display. Otherwise it must equal the display's
    // digits byte for byte, so "0" does not match "00".
    if (!number.empty() && !equals(number, display_number)) {
        return false;
    }
    if (family == family_wild) {
        return true;
    }
    // A local record matches only when its address is exactly the kernel's host name. Records of
    // any other family never match.
    if (family == family_local) {
        return equals(address, host_name);
    }
    return false;
}

std::optional<Cookie> findCookieInData(std::span<const std::uint8_t> file_data,
                                       std::span<const std::uint8_t> display_number,
                                       std::span<const std::uint8_t> host_name,
                                       std::span<std::uint8_t> cookie_name_buffer,
                                       std::span<std::uint8_t> cookie_data_buffer) {
    std::size_t offset = 0;
    // Fewer than four bytes cannot start a record, so up to three trailing bytes are ignored.
    while (file_data.size() - offset >= 4) {
        const std::optional<AuthorityEntry> entry = readAuthorityEntry(file_data, offset);
        if (!entry) {
            // A malformed record ends the search with no cookie, even if later records would
            // match.
            return std::nullopt;
        }
        offset = entry->next_offset;
        // Here a record is skipped, not fatal: another display or host, another protocol, empty
        // data, or a name or data too large for the caller's buffers.
        if (!entryMatchesDisplay(entry->family, entry->address, entry->number, display_number,
                                 host_name) ||
            !authorityNameMatches(entry->name) || entry->name.size() > cookie_name_buffer.size() ||
            entry->data.empty() || entry->data.size() > cookie_data_buffer.size()) {
            continue;
        }
        // The name and data are copied because the file bytes live in findCookie's stack storage,
        // which is gone once it returns.
        std::memcpy(cookie_name_buffer.data(), entry->name.data(), entry->name.size());
        std::memcpy(cookie_data_buffer.data(), entry->data.data(), entry->data.size());
        return Cookie{cookie_name_buffer.first(entry->name.size()),
                      cookie_data_buffer.first(entry->data.size())};
    }
    return std::nullopt;
}

std::optional<std::span<std::uint8_t>> resolveAuthorityPath(std::span<std::uint8_t> buffer) {
    // Set and fitting the buffer: used as it is, and an empty value (or one that leaves no
    // room for the zero) means no path at all; HOME is then not consulted.
    const std::optional<std::size_t> set_length = environ::valueLength(xauthority_name);
    // A value longer than the whole buffer skips this branch, and the path is built from HOME
    // instead.
    if (set_length && *set_length <= buffer.size()) {
        if (*set_length == 0 || *set_length >= buffer.size()) {
            return std::nullopt;
        }
        const auto value = environ::getVariable(xauthority_name, buffer);
        if (!value) {
            return std::nullopt;
        }
        // The length check above leaves at least one byte after the value for this zero. That zero
        // lets findCookie pass the path as a C string.
        buffer[value->size()] = 0;
        return value;
    }
    const auto home = environ::getVariable(home_name, buffer);
    // There must be room for the suffix and the zero. With a 256-byte buffer, HOME may be at most
    // 243 bytes, giving a 255-byte path and the zero at index 255.
    if (!home || home->size() + sizeof home_suffix >= buffer.size()) {
        return std::nullopt;
    }
    std::memcpy(buffer.data() + home->size(), home_suffix, sizeof home_suffix);
    const std::size_t length = home->size() + sizeof home_suffix;
    buffer[length] = 0;
    return buffer.first(length);
}

std::optional<std::span<std::uint8_t>> readHostName(std::span<std::uint8_t> buffer) {
    const auto read = file::readOnce(host_name_path, buffer);
    if (!read) {
        return std::nullopt;
    }
    std::size_t length = read->size();
    // Only trailing newlines are removed, so "box\n" becomes the 3 bytes "box".
    while (length > 0 && buffer[length - 1] == '\n') {
        --length;
    }
    // An empty host name gives nullopt, so findCookie returns no cookie at all, even for wildcard
    // records.
    if (length == 0) {
        return std::nullopt;
    }
    return buffer.first(length);
}

std::optional<Cookie> findCookie(std::span<const std::uint8_t> display_number,
                                 std::span<std::uint8_t> authority_path_buffer,
                                 std::span<std::uint8_t> cookie_name_buffer,
                                 std::span<std::uint8_t> cookie_data_buffer) {
    // The steps run in order: path, file, host name, then the scan. Any step failing means no
    // cookie.
    const auto path = resolveAuthorityPath(authority_path_buffer);
    if (!path) {
        return std::nullopt;
    }
    std::uint8_t file_storage[file_buffer_size];
    // The zero written by resolveAuthorityPath makes the path bytes a valid C string for readOnce.
    const auto file_data =
        file::readOnce(reinterpret_cast<const char*>(path->data()), std::span(file_storage));
    if (!file_data) {
        return std::nullopt;
    }
    std::uint8_t host_storage[host_name_buffer_size];
    const auto host = readHostName(host_storage);
    if (!host) {
        return std::nullopt;
    }
    return findCookieInData(*file_data, display_number, *host, cookie_name_buffer,
                            cookie_data_buffer);
}

} // namespace lib::linux::x11::auth
