#pragma once

#include "adblock/cert/openssl_handles.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <string>

// X.509 issuing for the ad blocker: the self-signed root and the per-host leaves it signs.
namespace pellora::adblock::cert {

inline constexpr const char* kRootCommonName = "Pellora Adblock Root CA";
inline constexpr const char* kRootOrganisation = "Pellora";

struct PemPair {
    std::string certificate;
    std::string private_key;
};

// The failing step's own words ("Failed to generate Root CA key pair") and OpenSSL's reason.
struct BuildError {
    std::string context;
    std::string cause;
};

[[noreturn]] void throw_exception_from_error(const BuildError& error, const boost::source_location& loc);

// A fresh P-256 root with fixed dates 2024-01-01 .. 2034-12-31, critical CA and key-usage extensions.
boost::system::result<PemPair, BuildError> generate_root();

KeyPtr generate_p256_key();

// A server certificate for `host` (a DNS name, or an IPv4/IPv6 literal that gets an IP SAN),
// signed by the root. Null when the host is unusable in a certificate or signing fails.
CertPtr issue_leaf(X509* root, EVP_PKEY* root_key, EVP_PKEY* leaf_key, const std::string& host,
                   std::chrono::system_clock::time_point now);

// How long a leaf is valid from `now`; a cache may hold it until shortly before.
inline constexpr std::chrono::hours kLeafLifetime{24 * 365};

}  // namespace pellora::adblock::cert
