// The MIT-MAGIC-COOKIE-1 cookie of a local display, read from the user's X authority file.
// Nothing here fails: every problem means "no cookie" and the connection goes on without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lib::linux::x11::auth {

// The record matches any host.
inline constexpr std::uint16_t family_wild = 0xFFFF;
// The record's address is a host name.
inline constexpr std::uint16_t family_local = 0x0100;

// Limits on the fields of one record; a record beyond one ends the scan.
inline constexpr std::size_t max_address_length = 256;
inline constexpr std::size_t max_number_length = 16;
inline constexpr std::size_t max_name_length = 64;
inline constexpr std::size_t max_data_length = 256;
// Only the first read of this many bytes of the file is scanned.
inline constexpr std::size_t file_buffer_size = 8192;
inline constexpr std::size_t host_name_buffer_size = 256;

// Copies of the matching record's name and data in the caller's buffers.
struct Cookie {
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> data;
};

// One record as read, its fields pointing into the file's bytes.
struct AuthorityEntry {
    std::uint16_t family;
    std::span<const std::uint8_t> address;
    std::span<const std::uint8_t> number;
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> data;
    std::size_t next_offset;
};

// The first MIT-MAGIC-COOKIE-1 record for this display and host, copied into the name and
// data buffers; the path is built in `authority_path_buffer`.
std::optional<Cookie> findCookie(std::span<const std::uint8_t> display_number,
                                 std::span<std::uint8_t> authority_path_buffer,
                                 std::span<std::uint8_t> cookie_name_buffer,
                                 std::span<std::uint8_t> cookie_data_buffer);

// The scan of findCookie over the bytes read from the file: records in order, the first
// match wins, a record beyond a limit or cut short ends the scan.
std::optional<Cookie> findCookieInData(std::span<const std::uint8_t> file_data,
                                       std::span<const std::uint8_t> display_number,
                                       std::span<const std::uint8_t> host_name,
                                       std::span<std::uint8_t> cookie_name_buffer,
                                       std::span<std::uint8_t> cookie_data_buffer);

// XAUTHORITY, else HOME + "/.Xauthority", with a zero after it (not part of the slice).
std::optional<std::span<std::uint8_t>> resolveAuthorityPath(std::span<std::uint8_t> buffer);
// The kernel's host name without its trailing newlines.
std::optional<std::span<std::uint8_t>> readHostName(std::span<std::uint8_t> buffer);
std::optional<AuthorityEntry> readAuthorityEntry(std::span<const std::uint8_t> file_data,
                                                 std::size_t offset);
// Big-endian u16 at `offset`; the caller has checked that two bytes are there.
std::uint16_t readAuthorityU16(std::span<const std::uint8_t> data, std::size_t offset);
bool entryMatchesDisplay(std::uint16_t family, std::span<const std::uint8_t> address,
                         std::span<const std::uint8_t> number,
                         std::span<const std::uint8_t> display_number,
                         std::span<const std::uint8_t> host_name);
bool authorityNameMatches(std::span<const std::uint8_t> name);
bool equals(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

} // namespace lib::linux::x11::auth
