// Loading the configured trust anchor: one DER or PEM certificate file, read once into
// static storage and parsed before it is trusted.
#include <algorithm>
#include <string_view>

#include "lib/crypto/x509.hpp"
#include "lib/linux/bindings/fcntl.hpp"
#include "lib/linux/bindings/unistd.hpp"
#include "lib/linux/environ.hpp"
#include "lib/telemetry.hpp"
#include "lib/tls/trust_anchors.hpp"

namespace lib::tls::trust_anchors {

namespace {
namespace unistd = linux::bindings::unistd;

std::array<std::uint8_t, max_anchor_der_length> loaded_der;
std::size_t loaded_length = 0;

constexpr std::string_view pem_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view pem_end = "-----END CERTIFICATE-----";

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t find(std::span<const std::uint8_t> text, std::string_view needle, std::size_t from) {
    const auto needle_bytes = bytesOf(needle);
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                   needle_bytes.begin(), needle_bytes.end());
    return static_cast<std::size_t>(found - text.begin());
}

// 0 to 63 for a base64 digit, 64 for '=', 65 for white space, 66 for anything else.
std::uint8_t base64Value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 65;
    return 66;
}

// Whole file into `out`; absent when it cannot be opened or read, or does not fit.
std::optional<std::size_t> readWholeFile(const char* path, std::span<std::uint8_t> out) {
    const std::int64_t fd = unistd::open(path, linux::bindings::fcntl::O_RDONLY_, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::size_t total = 0;
    bool failed = false;
    for (;;) {
        if (total == out.size()) {
            // One more byte would not fit: the file is larger than any anchor.
            std::uint8_t probe;
            failed = unistd::read(static_cast<std::int32_t>(fd), &probe, 1) != 0;
            break;
        }
        const std::int64_t got =
            unistd::read(static_cast<std::int32_t>(fd), out.data() + total, out.size() - total);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    unistd::close(static_cast<std::int32_t>(fd));
    if (failed || total == 0) {
        return std::nullopt;
    }
    return total;
}
} // namespace

std::span<const std::uint8_t> activeTrustAnchor() {
    if (loaded_length == 0) {
        return isrg_root_x1;
    }
    return {loaded_der.data(), loaded_length};
}

std::size_t decodePemCertificate(std::span<const std::uint8_t> pem, std::span<std::uint8_t> out) {
    const std::size_t begin = find(pem, pem_begin, 0);
    if (begin == pem.size()) {
        return 0;
    }
    const std::size_t body = begin + pem_begin.size();
    const std::size_t end = find(pem, pem_end, body);
    // Exactly one certificate: a second block would leave the choice of anchor unclear.
    if (end == pem.size() || find(pem, pem_begin, body) != pem.size()) {
        return 0;
    }
    std::size_t written = 0;
    std::uint32_t accumulator = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (std::size_t i = body; i < end; ++i) {
        const std::uint8_t value = base64Value(pem[i]);
        if (value == 65) {
            continue;
        }
        if (value == 66 || (value < 64 && padding > 0)) {
            return 0;
        }
        if (value == 64) {
            ++padding;
        }
        accumulator = (accumulator << 6) | (value == 64 ? 0u : value);
        if (++digits == 4) {
            const std::size_t produced = 3 - padding;
            if (padding > 2 || written + produced > out.size()) {
                return 0;
            }
            for (std::size_t k = 0; k < produced; ++k) {
                out[written++] = static_cast<std::uint8_t>(accumulator >> (16 - 8 * k));
            }
            accumulator = 0;
            digits = 0;
            if (padding > 0) {
                // Padding ends the data; only white space may follow before the end line.
                for (std::size_t j = i + 1; j < end; ++j) {
                    if (base64Value(pem[j]) != 65) {
                        return 0;
                    }
                }
                return written;
            }
        }
    }
    return digits == 0 ? written : 0;
}

bool loadTrustAnchorFile(const char* path) {
    static std::array<std::uint8_t, max_anchor_file_length> file;
    const std::optional<std::size_t> length = readWholeFile(path, file);
    if (!length) {
        // The setting's value stays out of the log, as every setting's does.
        telemetry::log("trust anchor unreadable");
        return false;
    }
    std::array<std::uint8_t, max_anchor_der_length> der;
    std::size_t der_length = 0;
    const std::span<const std::uint8_t> content(file.data(), *length);
    if (file[0] == 0x30) {
        if (*length <= der.size()) {
            std::copy_n(file.begin(), *length, der.begin());
            der_length = *length;
        }
    } else {
        der_length = decodePemCertificate(content, der);
    }
    if (der_length == 0 ||
        !crypto::x509::parseCertificate(std::span<const std::uint8_t>(der.data(), der_length))) {
        telemetry::log("trust anchor unparsable");
        return false;
    }
    loaded_der = der;
    loaded_length = der_length;
    return true;
}

bool configureTrustAnchorFromEnvironment() {
    // Seen whole however long, so that a long value is refused, never mistaken for an
    // unset setting.
    const std::string_view name = trust_anchor_setting;
    const linux::environ::VariableLookup lookup = linux::environ::lookupSetting(bytesOf(name));
    if (!lookup.whole) {
        // The read limit may have cut the setting or hidden it: neither guess nor fall back.
        telemetry::logf<"trust anchor setting unreadable environment at least {d} bytes">(
            linux::environ::block_capacity);
        return false;
    }
    if (!lookup.value) {
        return true;
    }
    if (lookup.value->size() > max_anchor_path_length) {
        telemetry::logf<"trust anchor setting too long length={d} max={d}">(lookup.value->size(),
                                                                            max_anchor_path_length);
        return false;
    }
    char path[max_anchor_path_length + 1];
    std::copy(lookup.value->begin(), lookup.value->end(), path);
    path[lookup.value->size()] = '\0';
    return loadTrustAnchorFile(path);
}

void resetTrustAnchor() { loaded_length = 0; }

} // namespace lib::tls::trust_anchors
