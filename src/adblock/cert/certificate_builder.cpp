#include "adblock/cert/certificate_builder.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/throw_exception.hpp>

#include <array>
#include <stdexcept>
#include <ctime>

namespace pellora::adblock::cert {
namespace {

constexpr int kMaxCommonNameLength = 64;  // ub-common-name

bool set_random_serial(X509* cert) {
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return false;
    serial[0] &= 0x7f;  // positive
    serial[0] |= 0x01;  // and never a shorter encoding
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    const bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
    return ok;
}

bool add_utf8_entry(X509_NAME* name, int nid, const std::string& value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    const bool ok = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

bool set_time(ASN1_TIME* field, std::time_t when) { return ASN1_TIME_set(field, when) != nullptr; }

// Built from the name's bytes, never through the extension config parser: a comma in a host
// must not become a second name.
bool add_subject_alt_name(X509* cert, const std::string& host) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    bool ok = names != nullptr && name != nullptr;
    boost::system::error_code parse_error;
    const auto address = boost::asio::ip::make_address(host, parse_error);
    if (ok && !parse_error) {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        const auto bytes4 = address.is_v4() ? address.to_v4().to_bytes() : std::array<unsigned char, 4>{};
        const auto bytes6 = address.is_v6() ? address.to_v6().to_bytes() : std::array<unsigned char, 16>{};
        const unsigned char* data = address.is_v4() ? bytes4.data() : bytes6.data();
        const int size = address.is_v4() ? 4 : 16;
        ok = octets != nullptr && ASN1_OCTET_STRING_set(octets, data, size) == 1;
        if (ok) GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
        else ASN1_OCTET_STRING_free(octets);
    } else if (ok) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ok = text != nullptr && ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) == 1;
        if (ok) GENERAL_NAME_set0_value(name, GEN_DNS, text);
        else ASN1_IA5STRING_free(text);
    }
    if (ok) {
        ok = sk_GENERAL_NAME_push(names, name) > 0;
        if (ok) name = nullptr;
    }
    ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAME_free(name);
    GENERAL_NAMES_free(names);
    return ok;
}

std::time_t utc_time(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    return timegm(&parts);
}

bool build_root(X509* cert, EVP_PKEY* key) {
    X509_NAME* subject = X509_get_subject_name(cert);
    return X509_set_version(cert, X509_VERSION_3) == 1 && set_random_serial(cert) &&
           add_utf8_entry(subject, NID_commonName, kRootCommonName) &&
           add_utf8_entry(subject, NID_organizationName, kRootOrganisation) &&
           X509_set_issuer_name(cert, subject) == 1 &&
           set_time(X509_getm_notBefore(cert), utc_time(2024, 1, 1)) &&
           set_time(X509_getm_notAfter(cert), utc_time(2034, 12, 31)) && X509_set_pubkey(cert, key) == 1 &&
           add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
           add_extension(cert, cert, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
           add_extension(cert, cert, NID_subject_key_identifier, "hash");
}

}  // namespace

void throw_exception_from_error(const BuildError& error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(error.context + ": " + error.cause), loc);
}

KeyPtr generate_p256_key() { return KeyPtr(EVP_EC_gen("P-256")); }

boost::system::result<PemPair, BuildError> generate_root() {
    KeyPtr key = generate_p256_key();
    if (!key) return BuildError{"Failed to generate Root CA key pair", last_openssl_error()};
    CertPtr cert(X509_new());
    if (!cert || !build_root(cert.get(), key.get()) || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return BuildError{"Failed to self-sign Root CA certificate", last_openssl_error()};
    PemPair pair{certificate_pem(cert.get()), private_key_pem(key.get())};
    if (pair.certificate.empty() || pair.private_key.empty())
        return BuildError{"Failed to self-sign Root CA certificate", last_openssl_error()};
    return pair;
}

CertPtr issue_leaf(X509* root, EVP_PKEY* root_key, EVP_PKEY* leaf_key, const std::string& host,
                   std::chrono::system_clock::time_point now) {
    if (host.empty() || host.size() > 253) return nullptr;
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    const std::time_t start = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
    const std::time_t end = std::chrono::system_clock::to_time_t(now + kLeafLifetime);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const bool named = host.size() > kMaxCommonNameLength || add_utf8_entry(subject, NID_commonName, host);
    const bool ok = named && X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get()) &&
                    X509_set_issuer_name(cert.get(), X509_get_subject_name(root)) == 1 &&
                    set_time(X509_getm_notBefore(cert.get()), start) &&
                    set_time(X509_getm_notAfter(cert.get()), end) && X509_set_pubkey(cert.get(), leaf_key) == 1 &&
                    add_extension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE") &&
                    add_extension(cert.get(), root, NID_key_usage, "critical,digitalSignature") &&
                    add_extension(cert.get(), root, NID_ext_key_usage, "serverAuth") &&
                    add_extension(cert.get(), root, NID_authority_key_identifier, "keyid:always") &&
                    add_subject_alt_name(cert.get(), host) && X509_sign(cert.get(), root_key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

}  // namespace pellora::adblock::cert
