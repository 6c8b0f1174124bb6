#pragma once

#include "test_certificates.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A local HTTPS update site with a CA of its own: the check route, installers served in chunks with
// or without a declared length, redirects, and a connection cut mid-body. Runs on a thread of its own.
namespace pellora::fake {

struct ServedFile {
    std::string body;
    bool declare_length = true;  // Content-Length; otherwise chunked transfer coding
    std::size_t chunk_size = 16 * 1024;
    std::chrono::milliseconds pause{0};      // between chunks
    std::optional<std::size_t> cut_after;    // bytes sent before the connection is closed
    std::optional<std::size_t> stall_after;  // bytes sent before the site falls silent
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::optional<std::string> location;  // a redirect's target
};

class FakeUpdateSite {
public:
    // `host` is the name the base URL uses; the certificate covers localhost and 127.0.0.1.
    explicit FakeUpdateSite(std::string host = "127.0.0.1", std::uint16_t port = 0);
    ~FakeUpdateSite();
    FakeUpdateSite(const FakeUpdateSite&) = delete;
    FakeUpdateSite& operator=(const FakeUpdateSite&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    const std::string& ca_pem() const { return authority_.certificate_pem(); }

    // The answer of GET /api/update/check.
    void set_check(CannedReply reply);
    void serve_file(const std::string& path, ServedFile file);
    void serve_reply(const std::string& path, CannedReply reply);

    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() const;

private:
    struct Server;

    TestCertificateAuthority authority_{"Pellora Fake Update Site CA"};
    std::string host_;
    mutable std::mutex mutex_;
    CannedReply check_;                         // guarded by mutex_
    std::map<std::string, ServedFile> files_;   // guarded by mutex_
    std::map<std::string, CannedReply> replies_;  // guarded by mutex_
    std::vector<std::string> requests_;         // guarded by mutex_
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
};

}  // namespace pellora::fake
