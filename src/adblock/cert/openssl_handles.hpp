#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

// Owning handles for the OpenSSL objects the root and leaf certificates are made of.
namespace pellora::adblock::cert {

template <class T, void (*Free)(T*)>
struct OpensslDeleter {
    void operator()(T* object) const { Free(object); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpensslDeleter<X509, X509_free>>;

// Both null when the text holds no PEM block of that kind.
KeyPtr read_private_key_pem(std::string_view pem);
CertPtr read_certificate_pem(std::string_view pem);

// Empty on failure.
std::string private_key_pem(EVP_PKEY* key);  // unencrypted PKCS #8
std::string certificate_pem(X509* cert);

// The reason OpenSSL queued for the last failure, or "unknown error"; clears the queue.
std::string last_openssl_error();

}  // namespace pellora::adblock::cert
