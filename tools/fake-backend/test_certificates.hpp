#pragma once

#include <string>
#include <vector>

// Throw-away X.509 material for the fake backend: a CA made at start and server certificates it signs.
namespace pellora::fake {

struct PemPair {
    std::string certificate;  // PEM
    std::string private_key;  // PEM, unencrypted
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& common_name);

    const std::string& certificate_pem() const { return ca_.certificate; }

    // A leaf certificate for a TLS server answering under these names ("DNS:localhost", "IP:127.0.0.1").
    PemPair issue_server_certificate(const std::vector<std::string>& subject_alt_names) const;

private:
    PemPair ca_;
};

}  // namespace pellora::fake
