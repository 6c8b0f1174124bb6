#include "adblock/proxy/certificate_authority.hpp"

#include "adblock/cert/certificate_builder.hpp"
#include "adblock/cert/secure_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

namespace pellora::adblock::proxy {
namespace ssl = boost::asio::ssl;

namespace {

constexpr std::size_t kMaxPemBytes = 64 * 1024;
constexpr std::size_t kMaxBundleBytes = 8 * 1024 * 1024;
constexpr std::chrono::hours kRenewBefore{24};

// Chromium offers h2 first; we speak only HTTP/1.1 toward the client.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
    for (unsigned i = 0; i < in_length;) {
        const unsigned length = in[i];
        if (i + 1 + length > in_length) break;
        if (length == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *out_length = 8;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

CertificateAuthority::CertificateAuthority(cert::CertPtr root, cert::KeyPtr root_key, cert::KeyPtr leaf_key)
    : root_(std::move(root)), root_key_(std::move(root_key)), leaf_key_(std::move(leaf_key)) {}

boost::system::result<std::unique_ptr<CertificateAuthority>, std::string> CertificateAuthority::load(
    const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    using Failure = boost::system::result<std::unique_ptr<CertificateAuthority>, std::string>;
    const auto fail = [](const char* text) { return Failure(boost::system::in_place_error, text); };
    auto cert_pem = cert::read_small_file(cert_path, kMaxPemBytes);
    if (!cert_pem) return fail("Failed to read CA certificate PEM");
    auto key_pem = cert::read_small_file(key_path, kMaxPemBytes);
    if (!key_pem) return fail("Failed to read CA private key PEM");
    cert::KeyPtr key = cert::read_private_key_pem(*key_pem);
    if (!key) return fail("Failed to parse CA private key");
    cert::CertPtr root = cert::read_certificate_pem(*cert_pem);
    if (!root) return fail("Failed to parse CA certificate params");
    // Leaves must chain to the certificate that was installed, so the pair has to belong together.
    if (X509_check_private_key(root.get(), key.get()) != 1) return fail("Failed to create CA certificate");
    cert::KeyPtr leaf_key = cert::generate_p256_key();
    if (!leaf_key) return fail("Failed to create CA certificate");
    return std::unique_ptr<CertificateAuthority>(
        new CertificateAuthority(std::move(root), std::move(key), std::move(leaf_key)));
}

std::shared_ptr<ssl::context> CertificateAuthority::make_context(const std::string& host,
                                                                 std::chrono::system_clock::time_point now) const {
    cert::CertPtr leaf = cert::issue_leaf(root_.get(), root_key_.get(), leaf_key_.get(), host, now);
    if (!leaf) return nullptr;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_use_certificate(native, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(native, leaf_key_.get()) != 1 ||
        SSL_CTX_add1_chain_cert(native, root_.get()) != 1)
        return nullptr;
    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    return context;
}

std::shared_ptr<ssl::context> CertificateAuthority::server_context(const std::string& host) {
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (auto found = by_host_.find(host); found != by_host_.end() && found->second->expires > now) {
            recent_.splice(recent_.begin(), recent_, found->second);
            ++counters_.hits;
            return found->second->context;
        }
    }
    // Signed outside the lock: one slow host never holds up the others.
    auto context = make_context(host, now);
    if (!context) return nullptr;
    std::lock_guard lock(mutex_);
    if (auto stale = by_host_.find(host); stale != by_host_.end()) {
        recent_.erase(stale->second);
        by_host_.erase(stale);
    }
    recent_.push_front(Entry{host, context, now + cert::kLeafLifetime - kRenewBefore});
    by_host_[host] = recent_.begin();
    ++counters_.issued;
    if (recent_.size() > kLeafCacheSize) {
        by_host_.erase(recent_.back().host);
        recent_.pop_back();
        ++counters_.evicted;
    }
    return context;
}

LeafCacheCounters CertificateAuthority::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

boost::system::result<std::shared_ptr<ssl::context>, std::string> upstream_client_context(
    const std::filesystem::path& ca_file, X509* our_root) {
    using Outcome = boost::system::result<std::shared_ptr<ssl::context>, std::string>;
    auto bundle = cert::read_small_file(ca_file, kMaxBundleBytes);
    if (!bundle) return Outcome(boost::system::in_place_error, "Failed to read CA bundle " + ca_file.string());
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    context->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    std::unique_ptr<BIO, cert::OpensslDeleter<BIO, BIO_free_all>> bio(
        BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size())));
    while (cert::CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_cmp(cert.get(), our_root) == 0) continue;
        X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();  // the end of the bundle reads as a "no start line" error
    const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn);
    return context;
}

}  // namespace pellora::adblock::proxy
