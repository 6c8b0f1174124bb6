#pragma once

#include "adblock/cert/openssl_handles.hpp"
#include "adblock/proxy/adblock_proxy.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pellora::adblock::proxy {

inline constexpr std::size_t kLeafCacheSize = 1000;

// The root that signs the per-host leaves, and the TLS server configurations made from them.
class CertificateAuthority {
public:
    // Fails with the text of the step that failed ("Failed to read CA private key PEM", ...).
    static boost::system::result<std::unique_ptr<CertificateAuthority>, std::string> load(
        const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

    // A server configuration presenting a leaf for `host` (lower-case name or IP literal), offering
    // only "http/1.1"; null when no certificate can be made for that host.
    std::shared_ptr<boost::asio::ssl::context> server_context(const std::string& host);

    X509* root() const { return root_.get(); }
    LeafCacheCounters counters() const;

private:
    CertificateAuthority(cert::CertPtr root, cert::KeyPtr root_key, cert::KeyPtr leaf_key);

    struct Entry {
        std::string host;
        std::shared_ptr<boost::asio::ssl::context> context;
        std::chrono::system_clock::time_point expires;
    };

    std::shared_ptr<boost::asio::ssl::context> make_context(const std::string& host,
                                                            std::chrono::system_clock::time_point now) const;

    cert::CertPtr root_;
    cert::KeyPtr root_key_;
    cert::KeyPtr leaf_key_;  // one key for every leaf: a P-256 key per host would cost a keygen each

    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_host_;
    LeafCacheCounters counters_;
};

// The client configuration for origins: peers verified against `ca_file` minus `our_root`, so the
// root that signs our own leaves can never vouch for an upstream.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> upstream_client_context(
    const std::filesystem::path& ca_file, X509* our_root);

}  // namespace pellora::adblock::proxy
