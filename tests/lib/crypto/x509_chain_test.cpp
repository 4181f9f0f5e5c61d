// Certificate chain verification over chains made by the openssl CLI
// (tests/data/x509/make_fixtures.sh): links, names, validity ends, host names, sizes, signature
// algorithms, and the rule that only certificate authorities may sign certificates.
#include "lib/crypto/x509.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include "lib/crypto/rsa_pkcs1_sha256.hpp"

#include <map>
#include <string>
#include <vector>

#include "lib/crypto/x509_test_support.hpp"

namespace {

using namespace x509_test;
namespace x509 = lib::crypto::x509;
using x509::Bytes;

// 2025-09-01T00:00:00Z: inside every fixture's validity except the short root's.
constexpr std::int64_t valid_time = 1756684800;

class Fixtures {
  public:
    const Der& operator[](const std::string& name) {
        auto found = files_.find(name);
        if (found == files_.end()) {
            found = files_.emplace(name, fixture(name)).first;
        }
        return found->second;
    }

    bool verify(const std::string& host, const std::vector<std::string>& chain,
                const std::string& anchor, std::int64_t epoch = valid_time) {
        std::vector<Bytes> ders;
        for (const std::string& name : chain) {
            ders.push_back((*this)[name]);
        }
        return x509::verifyCertificateChain(bytesOf(host), ders, (*this)[anchor], epoch);
    }

    x509::Certificate parsed(const std::string& name) {
        std::optional<x509::Certificate> certificate = x509::parseCertificate((*this)[name]);
        if (!certificate) {
            throw std::runtime_error("fixture does not parse: " + name);
        }
        return *certificate;
    }

  private:
    std::map<std::string, Der> files_;
};

struct ChainCase {
    const char* what;
    std::string host;
    std::vector<std::string> chain;
    std::string anchor;
    bool ok;
};

TEST(VerifyCertificateChain, ChainsMadeByOpenssl) {
    const std::vector<std::string> chain8 = {"leaf8", "c7", "c6", "c5", "c4", "c3", "c2", "c1"};
    std::vector<std::string> chain9 = chain8;
    chain9.push_back("root");
    const std::vector<ChainCase> cases = {
        {"leaf and intermediate", "localhost", {"leaf", "intermediate"}, "root", true},
        {"host in other letter case", "LocalHost", {"leaf", "intermediate"}, "root", true},
        {"copy of the anchor appended", "localhost", {"leaf", "intermediate", "root"}, "root", true},
        {"one certificate issued by the anchor", "localhost", {"leaf_by_root"}, "root", true},
        {"anchor whose validity has ended", "localhost", {"leaf", "intermediate"}, "root_short", true},
        {"eight linked certificates", "localhost", chain8, "root", true},
        {"nine certificates", "localhost", chain9, "root", false},
        {"no certificates", "localhost", {}, "root", false},
        {"issuer name in another string type", "localhost", {"leaf", "intermediate_printable"}, "root", false},
        {"wrong order", "localhost", {"intermediate", "leaf"}, "root", false},
        {"intermediate missing", "localhost", {"leaf"}, "root", false},
        {"tail issued by another than the anchor", "localhost", {"leaf_by_root", "intermediate"}, "root", false},
        {"intermediate twice", "localhost", {"leaf", "intermediate", "intermediate"}, "root", false},
        {"anchor with the same name and another key", "localhost", {"leaf", "intermediate"}, "other_root", false},
        {"anchor is the intermediate", "localhost", {"leaf", "intermediate"}, "intermediate", false},
        {"another host", "example.test", {"leaf", "intermediate"}, "root", false},
        {"host with a trailing dot", "localhost.", {"leaf", "intermediate"}, "root", false},
        {"empty host", "", {"leaf", "intermediate"}, "root", false},
        {"leaf without subject alt name", "localhost", {"leaf_no_san", "intermediate"}, "root", false},
        {"leaf signed with sha384", "localhost", {"leaf_sha384", "intermediate"}, "root", false},
        {"leaf relabelled as sha384", "localhost", {"leaf_relabelled", "intermediate"}, "root", false},
        {"leaf signed with ECDSA", "localhost", {"leaf_by_ec", "int_ec"}, "root", false},
        {"leaf with an elliptic-curve key", "localhost", {"leaf_ec", "intermediate"}, "root", false},
        {"chain certificate of 8192 bytes", "localhost", {"leaf_8192", "intermediate"}, "root", true},
        {"chain certificate of 8193 bytes", "localhost", {"leaf_8193", "intermediate"}, "root", false},
        {"anchor of 8192 bytes", "localhost", {"leaf", "intermediate"}, "root_8192", true},
        {"anchor of 8193 bytes", "localhost", {"leaf", "intermediate"}, "root_8193", false},
        // Only authorities sign certificates.
        {"leaf signed by an ordinary leaf", "content.test", {"forged_by_leaf", "leaf", "intermediate"}, "root", false},
        {"leaf signed by a certificate without basic constraints", "content.test",
         {"forged_by_plain", "signer", "intermediate"}, "root", false},
        {"path length 0 over a leaf", "localhost", {"leaf_under_pathlen0", "int_pathlen0"}, "root", true},
        {"path length 0 over another authority", "localhost", {"leaf_under_sub", "sub_int", "int_pathlen0"}, "root", false},
        {"authority without key usage", "localhost", {"leaf_under_no_key_usage", "int_no_key_usage"}, "root", true},
        {"authority whose key usage lacks certificate signing", "localhost",
         {"leaf_under_no_cert_sign", "int_no_cert_sign"}, "root", false},
    };
    Fixtures files;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(files.verify(c.host, c.chain, c.anchor), c.ok);
    }
}

TEST(VerifyCertificateChain, HostNamesAgainstSeveralDnsNames) {
    // leaf_names: DNS first.test, IP 127.0.0.1, email admin@names.test, DNS Mixed.Case.Test,
    // URI https://names.test/, DNS *.wild.test, DNS last.names.test; common name "names".
    struct Case {
        std::string host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"first.test", true},        {"FIRST.TEST", true},       {"mixed.case.test", true},
        {"last.names.test", true},   {"*.wild.test", true},      {"*.WILD.test", true},
        {"x.wild.test", false},      {"wild.test", false},       {"127.0.0.1", false},
        {"admin@names.test", false}, {"names.test", false},      {"names", false},
        {"first.test.", false},      {"first.tes", false},       {"ffirst.test", false},
        {"first.test\n", false},
    };
    Fixtures files;
    for (const Case& c : cases) {
        EXPECT_EQ(files.verify(c.host, {"leaf_names", "intermediate"}, "root"), c.ok) << c.host;
    }
}

TEST(VerifyCertificateChain, BothValidityEndsAreInclusiveForEveryChainCertificate) {
    Fixtures files;
    OpensslView leaf = opensslView("leaf");
    OpensslView intermediate = opensslView("intermediate");
    OpensslView wide = opensslView("leaf_wide");
    // The wide leaf outlives the intermediate, so the intermediate's own ends decide there.
    ASSERT_LT(wide.not_before, intermediate.not_before);
    ASSERT_GT(wide.not_after, intermediate.not_after);
    struct Case {
        const char* what;
        std::string leaf;
        std::int64_t epoch;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"leaf not yet valid", "leaf", leaf.not_before - 1, false},
        {"leaf first second", "leaf", leaf.not_before, true},
        {"leaf last second", "leaf", leaf.not_after, true},
        {"leaf expired", "leaf", leaf.not_after + 1, false},
        {"intermediate not yet valid", "leaf_wide", intermediate.not_before - 1, false},
        {"intermediate first second", "leaf_wide", intermediate.not_before, true},
        {"intermediate last second", "leaf_wide", intermediate.not_after, true},
        {"intermediate expired", "leaf_wide", intermediate.not_after + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(files.verify("localhost", {c.leaf, "intermediate"}, "root", c.epoch), c.ok);
    }
}

TEST(VerifyCertificateChain, AnyAlteredByteInTheSignedPartOrSignatureFails) {
    Fixtures files;
    Der leaf = files["leaf"];
    Der intermediate = files["intermediate"];
    Der root = files["root"];
    auto verify = [&](const Der& l, const Der& i) {
        std::vector<Bytes> chain = {l, i};
        return x509::verifyCertificateChain(bytesOf("localhost"), chain, root, valid_time);
    };
    ASSERT_TRUE(verify(leaf, intermediate));
    std::optional<x509::Certificate> parsed = x509::parseCertificate(leaf);
    ASSERT_TRUE(parsed.has_value());
    // Flip one bit in the subject name, the serial number and the last signature octet: each
    // still parses, none verifies.
    std::vector<std::size_t> offsets = {
        static_cast<std::size_t>(parsed->subject_der.data() + parsed->subject_der.size() - 1 - leaf.data()),
        static_cast<std::size_t>(parsed->tbs_certificate_der.data() - leaf.data()) + 12, // serial
        leaf.size() - 1,
    };
    for (std::size_t offset : offsets) {
        SCOPED_TRACE(offset);
        Der altered = leaf;
        altered[offset] ^= 0x01;
        ASSERT_TRUE(x509::parseCertificate(altered).has_value());
        EXPECT_FALSE(verify(altered, intermediate));
    }
    Der altered_intermediate = intermediate;
    altered_intermediate[intermediate.size() - 1] ^= 0x80;
    EXPECT_FALSE(verify(leaf, altered_intermediate));
    Der grown = leaf;
    grown.push_back(0x00);
    EXPECT_FALSE(verify(grown, intermediate));
}

// The forged chains differ from good ones in the signer's authority only: names link and the
// signatures verify, so nothing but the authority rule turns them away.
TEST(VerifyCertificateChain, ForgedChainsFailOnlyOnTheAuthorityRule) {
    Fixtures files;
    struct Case {
        std::string forged, signer;
    };
    for (const Case& c : std::vector<Case>{{"forged_by_leaf", "leaf"}, {"forged_by_plain", "signer"}}) {
        SCOPED_TRACE(c.forged);
        x509::Certificate forged = files.parsed(c.forged);
        x509::Certificate signer = files.parsed(c.signer);
        EXPECT_TRUE(x509::namesEqual(forged.issuer_der, signer.subject_der));
        EXPECT_TRUE(x509::verifyCertificateSignature(forged, signer));
        EXPECT_TRUE(x509::verifyCertificateSignature(signer, files.parsed("intermediate")));
        EXPECT_TRUE(x509::hostnameMatchesDnsSan(bytesOf("content.test"), forged));
        EXPECT_FALSE(x509::mayIssueCertificates(signer, 0));
    }
    x509::Certificate sub = files.parsed("sub_int");
    x509::Certificate pathlen0 = files.parsed("int_pathlen0");
    EXPECT_TRUE(x509::verifyCertificateSignature(sub, pathlen0));
    EXPECT_TRUE(x509::mayIssueCertificates(pathlen0, 0));
    EXPECT_FALSE(x509::mayIssueCertificates(pathlen0, 1));
}

// Names are compared octet for octet even where the signature would verify.
TEST(VerifyCertificateChain, NameTextInAnotherStringTypeDoesNotLink) {
    Fixtures files;
    x509::Certificate leaf = files.parsed("leaf");
    x509::Certificate printable = files.parsed("intermediate_printable");
    EXPECT_TRUE(x509::verifyCertificateSignature(leaf, printable));
    EXPECT_FALSE(x509::namesEqual(leaf.issuer_der, printable.subject_der));
    EXPECT_TRUE(files.verify("localhost", {"leaf", "intermediate"}, "root"));
    EXPECT_FALSE(files.verify("localhost", {"leaf", "intermediate_printable"}, "root"));
}

TEST(VerifyCertificateChain, SignatureCheckNeedsSha256WithRsa) {
    Fixtures files;
    x509::Certificate intermediate = files.parsed("intermediate");
    // Relabelled: a valid SHA-256 PKCS#1 v1.5 signature under a sha384WithRSAEncryption label.
    x509::Certificate relabelled = files.parsed("leaf_relabelled");
    EXPECT_TRUE(lib::crypto::rsa_pkcs1_sha256::verify(relabelled.tbs_certificate_der, relabelled.signature_value,
                                                      intermediate.rsa_modulus, intermediate.rsa_public_exponent));
    EXPECT_FALSE(x509::verifyCertificateSignature(relabelled, intermediate));
    x509::Certificate root = files.parsed("root");
    EXPECT_TRUE(x509::verifyCertificateSignature(intermediate, root));
    EXPECT_FALSE(x509::verifyCertificateSignature(intermediate, files.parsed("other_root")));
    EXPECT_FALSE(x509::verifyCertificateSignature(files.parsed("leaf_sha384"), intermediate));
    EXPECT_FALSE(x509::verifyCertificateSignature(files.parsed("leaf_by_ec"), intermediate));
}

TEST(DnsNamesEqualIgnoreCase, OnlyAsciiLettersFold) {
    struct Case {
        std::string left, right;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"a", "A", true},       {"Z", "z", true},     {"@", "`", false},  // 0x40 and 0x60
        {"[", "{", false},      {"\xC4", "\xE4", false}, {"ab", "abc", false},
        {"", "", true},         {"a-1.TEST", "A-1.test", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x509::dnsNamesEqualIgnoreCase(bytesOf(c.left), bytesOf(c.right)), c.equal)
            << c.left << " " << c.right;
    }
}

} // namespace
