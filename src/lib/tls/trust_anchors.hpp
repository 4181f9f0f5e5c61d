// The trust anchor HTTPS content servers must chain up to: the built-in root, or the one
// certificate named by the CLIENT_TRUST_ANCHOR setting, read once at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::tls::trust_anchors {

inline constexpr std::size_t isrg_root_x1_length = 1391;
// The largest anchor file read (a PEM of the largest certificate fits) and DER kept.
inline constexpr std::size_t max_anchor_file_length = 16384;
inline constexpr std::size_t max_anchor_der_length = 8192;
// The environment variable that names the anchor file.
inline constexpr const char* trust_anchor_setting = "CLIENT_TRUST_ANCHOR";
// The longest anchor path taken from it: the kernel's path limit less its NUL.
inline constexpr std::size_t max_anchor_path_length = 4095;

// ISRG Root X1 (RSA 4096), DER.
extern const std::array<std::uint8_t, isrg_root_x1_length> isrg_root_x1;

// The anchor every HTTPS request verifies against: the loaded one once a load succeeded,
// the built-in root otherwise.
std::span<const std::uint8_t> activeTrustAnchor();

// Reads the certificate file at `path` (DER, or PEM holding exactly one certificate) into
// fixed storage and makes it the active anchor. An unreadable, oversized or unparsable file
// logs "trust anchor unreadable <path>" or "trust anchor unparsable <path>", leaves the
// anchor unchanged and gives false: start-up must then fail, never fall back silently.
bool loadTrustAnchorFile(const char* path);

// Start-up's one call: with CLIENT_TRUST_ANCHOR unset or empty the built-in root stays
// active and the result is true; otherwise the result of loadTrustAnchorFile on its value.
// A value longer than max_anchor_path_length, or an environment too large to be sure of
// the setting, logs its line and gives false.
bool configureTrustAnchorFromEnvironment();

// The DER inside a PEM text holding exactly one "CERTIFICATE" block, written to `out`;
// 0 when the text is not such a PEM or the DER does not fit.
std::size_t decodePemCertificate(std::span<const std::uint8_t> pem, std::span<std::uint8_t> out);

// Back to the built-in root (for tests).
void resetTrustAnchor();

} // namespace lib::tls::trust_anchors
