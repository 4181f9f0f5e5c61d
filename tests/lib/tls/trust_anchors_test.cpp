// The built-in root is the published ISRG Root X1: openssl reads it and reports the
// certificate's published SHA-256 fingerprint and subject. And the PEM decoder of the
// configured anchor, against what openssl writes.
#include "lib/tls/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <vector>

// The DER bytes are written to a temporary file for openssl to read. The test passes only if
// openssl exits with status 0 and prints both the expected SHA-256 fingerprint and the subject in
// RFC 2253 form.
TEST(TrustAnchors, IsrgRootX1) {
    const auto& der = lib::tls::trust_anchors::isrg_root_x1;
    ASSERT_EQ(der.size(), 1391u);
    // mkstemp rewrites the trailing X's in place, so the path must be a writable array ending in
    // exactly six of them.
    char path[] = "/tmp/trust-anchor-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
    close(fd);
    const std::string command = std::string("openssl x509 -inform DER -in ") + path +
                                " -noout -fingerprint -sha256 -subject -nameopt RFC2253";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    // fgets keeps each newline, so joining the 256-byte chunks rebuilds openssl's output unchanged
    // for the failure messages.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    // pclose yields the command's exit status, so any nonzero value means openssl did not accept
    // the bytes.
    EXPECT_EQ(pclose(pipe), 0);
    std::remove(path);
    EXPECT_NE(output.find("96:BC:EC:06:26:49:76:F3:74:60:77:9A:CF:28:C5:A7:CF:E8:A3:C0:AA:E1:1A:"
                          "8F:FC:EE:05:C0:BD:DF:08:C6"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("CN=ISRG Root X1,O=Internet Security Research Group,C=US"),
              std::string::npos)
        << output;
}

namespace {

// The PEM that `openssl x509 -outform PEM` writes for the built-in root: the oracle for the
// decoder.
std::string opensslPem() {
    const auto& der = lib::tls::trust_anchors::isrg_root_x1;
    char path[] = "/tmp/trust-anchor-pem-XXXXXX";
    const int fd = mkstemp(path);
    // A failed write returns an empty string, which the caller's check for the BEGIN line then
    // rejects.
    if (write(fd, der.data(), der.size()) != static_cast<ssize_t>(der.size())) return "";
    close(fd);
    const std::string command = std::string("openssl x509 -inform DER -outform PEM -in ") + path;
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[256];
    while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    if (pipe != nullptr) pclose(pipe);
    std::remove(path);
    return output;
}

// Passes the text's characters as bytes and returns the decoder's result: the decoded length, or
// zero for every input the cases below refuse.
std::size_t decode(const std::string& pem, std::vector<std::uint8_t>& out) {
    return lib::tls::trust_anchors::decodePemCertificate(
        {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()}, out);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Searching resumes just after each inserted replacement, so a replacement containing the
    // pattern is not expanded again. For "a\nb" with "\n" to "\r\n", the match at 1 gives "a\r\nb"
    // and the next search starts at 3.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

TEST(TrustAnchorPem, DecodesWhatOpensslWritesAndRefusesTheRest) {
    const auto& der = lib::tls::trust_anchors::isrg_root_x1;
    const std::string pem = opensslPem();
    ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // The buffer is far larger than the 1391-byte certificate, so a refusal here can only come
    // from the decoder's own checks.
    std::vector<std::uint8_t> out(8192);
    ASSERT_EQ(decode(pem, out), der.size());
    EXPECT_TRUE(std::equal(der.begin(), der.end(), out.begin()));
    // Line endings, text around the block and a different line length do not matter.
    EXPECT_EQ(decode("subject=whatever\r\n" + replaceAll(pem, "\n", "\r\n") + "trailing text\n", out), der.size());
    // Dropping every newline also joins the BEGIN and END lines to the base64 body, and that is
    // still accepted.
    EXPECT_EQ(decode(replaceAll(pem, "\n", ""), out), der.size());

    // Index of the first base64 character, just past the BEGIN line's newline.
    const std::size_t body = pem.find('\n') + 1;
    struct Case {
        const char* name;
        std::string text;
    };
    std::string bad_digit = pem;
    bad_digit[body + 10] = '*';
    std::string after_padding = pem;  // 1391 bytes end with one '=': put data after it
    after_padding.insert(after_padding.find("=") + 1, "AAAA");
    const Case cases[] = {
        {"no end line", pem.substr(0, pem.find("-----END"))},
        {"two certificates", pem + pem},
        {"a character outside base64", bad_digit},
        {"data after the padding", after_padding},
        {"a digit missing", pem.substr(0, body) + pem.substr(body + 1)},
        {"not PEM", "hello"},
        {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
    };
    // Each malformed input must give zero rather than a partial length.
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.text, out), 0u) << c.name;
    }
    // A buffer one byte short of the certificate is refused with zero instead of a truncated
    // result.
    std::vector<std::uint8_t> small(der.size() - 1);
    EXPECT_EQ(decode(pem, small), 0u);
}
