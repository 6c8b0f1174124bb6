#include "adblock/cert/cert_manager.hpp"
#include "cert_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace pellora::adblock::cert {
namespace {

using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Positions of `needles` in `text`, each searched after the previous one: -1 where one is missing.
bool in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& needle : needles) {
        at = text.find(needle, at);
        if (at == std::string::npos) return false;
        at += needle.size();
    }
    return true;
}

TEST(CertManager, GeneratesAPrivateRootWithTheFixedSubjectDatesAndExtensions) {
    TempDir data;
    auto manager = CertManager::load_or_generate(data.path() / "nested" / "data");
    ASSERT_TRUE(manager) << manager.error().full();
    const auto dir = data.path() / "nested" / "data" / "adblock";
    EXPECT_EQ(manager->ca_cert_path(), dir / "rootCA.pem");
    EXPECT_EQ(manager->ca_key_path(), dir / "rootCA-key.pem");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "rootCA-key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "rootCA.pem"), 0644u);
    EXPECT_THAT(read_file(dir / "rootCA-key.pem"), HasSubstr("-----BEGIN PRIVATE KEY-----"));

    const auto parsed = run("openssl", {"asn1parse", "-in", (dir / "rootCA.pem").string()});
    ASSERT_TRUE(parsed.succeeded()) << parsed.standard_error;
    const std::string& asn1 = parsed.standard_output;
    EXPECT_TRUE(in_order(asn1, {
                                   "cont [ 0 ]", "INTEGER           :02",  // version 3
                                   "ecdsa-with-SHA256",
                                   "commonName", "UTF8STRING        :Pellora Adblock Root CA",
                                   "organizationName", "UTF8STRING        :Pellora",
                                   "UTCTIME           :240101000000Z", "UTCTIME           :341231000000Z",
                                   "commonName", "UTF8STRING        :Pellora Adblock Root CA",  // subject = issuer
                                   "id-ecPublicKey", "prime256v1",
                                   "X509v3 Basic Constraints", "BOOLEAN           :255",
                                   "X509v3 Key Usage", "BOOLEAN           :255",
                               }))
        << asn1;

    const auto text = run("openssl", {"x509", "-noout", "-text", "-in", (dir / "rootCA.pem").string()});
    EXPECT_THAT(text.standard_output, HasSubstr("CA:TRUE\n"));  // no pathlen
    EXPECT_THAT(text.standard_output, HasSubstr("Digital Signature, Certificate Sign, CRL Sign\n"));
    const auto verified = run("openssl", {"verify", "-CAfile", (dir / "rootCA.pem").string(), "-attime",
                                          "1735689600", (dir / "rootCA.pem").string()});
    EXPECT_TRUE(verified.succeeded()) << verified.standard_output << verified.standard_error;
    const auto key = run("openssl", {"pkey", "-in", (dir / "rootCA-key.pem").string(), "-pubout"});
    const auto cert_key = run("openssl", {"x509", "-in", (dir / "rootCA.pem").string(), "-noout", "-pubkey"});
    EXPECT_EQ(key.standard_output, cert_key.standard_output);
}

TEST(CertManager, KeepsAnExistingPairAndReplacesAnIncompleteOne) {
    TempDir data;
    ASSERT_TRUE(CertManager::load_or_generate(data.path()));
    const auto dir = data.path() / "adblock";
    const std::string cert = read_file(dir / "rootCA.pem");
    const std::string key = read_file(dir / "rootCA-key.pem");

    ASSERT_TRUE(CertManager::load_or_generate(data.path()));
    EXPECT_EQ(read_file(dir / "rootCA.pem"), cert);
    EXPECT_EQ(read_file(dir / "rootCA-key.pem"), key);

    // Not read when both exist: a damaged pair is the proxy's to report.
    write_file(dir / "rootCA.pem", "damaged");
    ASSERT_TRUE(CertManager::load_or_generate(data.path()));
    EXPECT_EQ(read_file(dir / "rootCA.pem"), "damaged");

    std::filesystem::remove(dir / "rootCA-key.pem");
    ASSERT_TRUE(CertManager::load_or_generate(data.path()));
    EXPECT_THAT(read_file(dir / "rootCA.pem"), HasSubstr("BEGIN CERTIFICATE"));
    EXPECT_NE(read_file(dir / "rootCA-key.pem"), key);
    EXPECT_EQ(mode_of(dir / "rootCA-key.pem"), 0600u);
}

TEST(CertManager, RefusesFilesSomeoneElseCouldHavePlanted) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> plant;
        const char* context;
        const char* cause;
    };
    const Case cases[] = {
        {"directory writable by others", [](auto& dir) { ::chmod(dir.c_str(), 0777); },
         "Failed to create adblock data directory", "is writable by others"},
        {"directory not root's", [](auto& dir) { (void)!::chown(dir.c_str(), 65534, 65534); },
         "Failed to create adblock data directory", "is not owned by root"},
        {"directory a symlink",
         [](auto& dir) {
             std::filesystem::rename(dir, dir.string() + ".real");
             std::filesystem::create_directory_symlink(dir.string() + ".real", dir);
         },
         "Failed to create adblock data directory", "is not a directory"},
        {"key not root's", [](auto& dir) { (void)!::chown((dir / "rootCA-key.pem").c_str(), 65534, 65534); },
         "Refusing Root CA files that others could have written", "rootCA-key.pem is not owned by root"},
        {"certificate group-writable", [](auto& dir) { ::chmod((dir / "rootCA.pem").c_str(), 0664); },
         "Refusing Root CA files that others could have written", "rootCA.pem is writable by others"},
        {"certificate a symlink",
         [](auto& dir) {
             std::filesystem::rename(dir / "rootCA.pem", dir / "elsewhere.pem");
             std::filesystem::create_symlink(dir / "elsewhere.pem", dir / "rootCA.pem");
         },
         "Refusing Root CA files that others could have written", "rootCA.pem is not a regular file"},
    };
    ASSERT_EQ(::geteuid(), 0u) << "ownership checks need root, as CI has";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        ASSERT_TRUE(CertManager::load_or_generate(data.path()));
        c.plant(data.path() / "adblock");
        auto refused = CertManager::load_or_generate(data.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), c.context);
        EXPECT_THAT(refused.error().cause, HasSubstr(c.cause));
    }
}

TEST(CertManager, ReportsAnUncreatableDirectory) {
    TempDir data;
    write_file(data.path() / "file", "x");
    auto failed = CertManager::load_or_generate(data.path() / "file" / "below");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Failed to create adblock data directory");
}

}  // namespace
}  // namespace pellora::adblock::cert
