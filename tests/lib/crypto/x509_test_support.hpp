// Shared by the certificate tests: fixture files, outside oracles (openssl and Python) and a
// small DER writer for hand-made certificates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/crypto/x509.hpp"

namespace x509_test {

using Der = std::vector<std::uint8_t>;

inline std::string fixturePath(const std::string& name) {
    return std::string(GAME_TEST_DATA_DIR) + "/x509/" + name + ".der";
}

inline Der readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return Der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Der fixture(const std::string& name) { return readFile(fixturePath(name)); }

// Runs a shell command and gives its standard output; a failing command is a test error.
inline std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return output;
}

inline std::string hex(lib::crypto::x509::Bytes bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string text(lib::crypto::x509::Bytes bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline lib::crypto::x509::Bytes bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "key=value" lines of tools/oracles/x509_fields.py for one fixture.
inline std::map<std::string, std::string> pythonFields(const std::string& name) {
    std::istringstream lines(run("/usr/bin/python3 " + std::string(GAME_SOURCE_DIR) +
                                 "/tools/oracles/x509_fields.py " + fixturePath(name)));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// "2024-06-01 00:00:00Z" as printed by openssl's iso_8601 date option.
inline std::int64_t isoToEpoch(const std::string& iso) {
    std::tm tm{};
    if (std::sscanf(iso.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
        throw std::runtime_error("bad date " + iso);
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm));
}

struct OpensslView {
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    std::vector<std::string> dns_names;
    std::string modulus_hex; // lowercase, no leading zeros
};

inline OpensslView opensslView(const std::string& name) {
    std::istringstream lines(run("openssl x509 -inform DER -in " + fixturePath(name) +
                                 " -noout -dateopt iso_8601 -dates -ext subjectAltName -modulus 2>/dev/null"));
    OpensslView view;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("notBefore=", 0) == 0) {
            view.not_before = isoToEpoch(line.substr(10));
        } else if (line.rfind("notAfter=", 0) == 0) {
            view.not_after = isoToEpoch(line.substr(9));
        } else if (line.rfind("Modulus=", 0) == 0) {
            for (char c : line.substr(8)) {
                view.modulus_hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            while (view.modulus_hex.rfind("00", 0) == 0) {
                view.modulus_hex.erase(0, 2);
            }
        } else if (line.rfind("    ", 0) == 0) {
            std::istringstream entries(line.substr(4));
            for (std::string entry; std::getline(entries, entry, ',');) {
                while (!entry.empty() && entry.front() == ' ') {
                    entry.erase(0, 1);
                }
                if (entry.rfind("DNS:", 0) == 0) {
                    view.dns_names.push_back(entry.substr(4));
                }
            }
        }
    }
    return view;
}

// --- A minimal DER writer for hand-made certificates ---

inline Der tlv(std::uint8_t tag, const Der& content) {
    Der out{tag};
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Der cat(std::initializer_list<Der> parts) {
    Der out;
    for (const Der& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Der ascii(const std::string& s) { return Der(s.begin(), s.end()); }
inline Der seq(const Der& content) { return tlv(0x30, content); }
inline Der oid(const Der& content) { return tlv(0x06, content); }

inline const Der sha256_rsa_oid(lib::crypto::x509::oid_sha256_with_rsa_encryption.begin(),
                                lib::crypto::x509::oid_sha256_with_rsa_encryption.end());
inline const Der rsa_oid(lib::crypto::x509::oid_rsa_encryption.begin(),
                         lib::crypto::x509::oid_rsa_encryption.end());
inline const Der null_der{0x05, 0x00};

inline Der algorithm(const Der& oid_content, const Der& parameters = null_der) {
    return seq(cat({oid(oid_content), parameters}));
}

inline Der name(const std::string& common_name) {
    // SET { SEQUENCE { commonName, UTF8String } }
    return seq(tlv(0x31, seq(cat({oid({0x55, 0x04, 0x03}), tlv(0x0C, ascii(common_name))}))));
}

inline Der extension(const Der& oid_content, const Der& value, const Der& critical = {}) {
    return seq(cat({oid(oid_content), critical, tlv(0x04, value)}));
}

inline Der dnsName(const std::string& host) { return tlv(0x82, ascii(host)); }

inline Der subjectAltName(const Der& general_names) {
    return extension({0x55, 0x1D, 0x11}, seq(general_names));
}

// Every element of a certificate held on its own, each replaceable by a test. Trailers hold
// bytes that a strict parser must refuse.
struct CertificateParts {
    Der version = tlv(0xA0, tlv(0x02, {0x02}));
    Der serial = tlv(0x02, {0x01, 0x23});
    Der tbs_algorithm = algorithm(sha256_rsa_oid);
    Der issuer = name("Issuer");
    Der not_before = tlv(0x17, ascii("250101000000Z"));
    Der not_after = tlv(0x18, ascii("20260101000000Z"));
    Der validity_trailer;
    Der subject = name("Subject");
    Der spki_algorithm = algorithm(rsa_oid);
    Der modulus = Der(256, 0xC5);
    Der exponent = {0x01, 0x00, 0x01};
    Der key_trailer;
    Der unique_ids;
    bool with_extensions = true;
    Der extensions = subjectAltName(dnsName("host.test"));
    Der after_extensions;
    Der outer_algorithm = algorithm(sha256_rsa_oid);
    Der signature = tlv(0x03, cat({Der{0x00}, Der(256, 0x5A)}));
    Der certificate_trailer;
    Der file_trailer;

    Der spki() const {
        Der key = seq(cat({tlv(0x02, modulus), tlv(0x02, exponent), key_trailer}));
        return seq(cat({spki_algorithm, tlv(0x03, cat({Der{0x00}, key}))}));
    }
    Der tbs() const {
        Der ext = with_extensions ? tlv(0xA3, seq(extensions)) : Der{};
        return seq(cat({version, serial, tbs_algorithm, issuer,
                        seq(cat({not_before, not_after, validity_trailer})), subject, spki(),
                        unique_ids, ext, after_extensions}));
    }
    Der build() const {
        return cat({seq(cat({tbs(), outer_algorithm, signature, certificate_trailer})),
                    file_trailer});
    }
};

} // namespace x509_test
