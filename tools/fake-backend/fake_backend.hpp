#pragma once

#include "backend_state.hpp"
#include "test_certificates.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The account backend as a local HTTPS server with a CA of its own: stateful, recording every request
// as received, with knobs that make a route misbehave. Runs on a thread of its own.
namespace pellora::fake {

// The project key the fake accepts unless told otherwise: shaped like the hosted service's anon key.
inline constexpr std::string_view default_api_key =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6ImZha2ViYWNrZW5kbGFia2V5MDAxIiwicm9sZSI6"
    "ImFub24iLCJpYXQiOjE3MzU2ODk2MDAsImV4cCI6MjA1MTIyMjQwMH0.xpzqO7fXfhtw83R5X1uoSGEqEoVNo6doD_7isAn_7KM";

// Four relays: two online, one degraded, one offline, with a column the client does not ask for.
Json default_relays();

struct Fault {
    enum class Body {
        Whole,     // the reply as it is
        Stall,     // headers and half the body, then nothing until the client gives up
        Truncate,  // headers and half the body, then the connection is closed
    };
    std::optional<int> status;        // replaces the route's status
    std::optional<std::string> body;  // replaces the route's body
    std::chrono::milliseconds delay{0};
    Body body_mode = Body::Whole;
    int times = -1;     // requests it applies to; -1 for all
    bool hold = false;  // the reply waits for release_held()
};

enum class Certificate {
    Trusted,         // signed by ca_pem(), for 127.0.0.1 and localhost
    RogueAuthority,  // right names, signed by another CA
    WrongName,       // signed by ca_pem(), for another host name
};

struct FakeBackendOptions {
    BackendConfig config{std::string(default_api_key), default_relays()};
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free one
};

class FakeBackend {
public:
    explicit FakeBackend(FakeBackendOptions options = {});
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    const std::string& ca_pem() const { return authority_.certificate_pem(); }
    const std::string& api_key() const { return api_key_; }

    // `route` is the method and path without query, e.g. "POST /auth/v1/token".
    void set_fault(const std::string& route, Fault fault);
    void clear_faults();
    void set_certificate(Certificate certificate) { certificate_ = certificate; }
    // Lets every held reply, and every later one, go out.
    void release_held() { released_ = true; }

    std::vector<FakeRequest> requests() const;
    // The ALPN protocols each TLS client offered, in connection order ("h2,http/1.1"); the fake
    // itself answers in HTTP/1.1.
    std::vector<std::string> offered_protocols() const;
    std::vector<FakeRequest> requests_to(std::string_view route) const;
    void clear_requests();

    // Runs `action` on the backend's tables while no request is being answered.
    template <class Action>
    auto with_state(Action action) {
        std::lock_guard lock(mutex_);
        return action(state_);
    }

private:
    struct Server;

    TestCertificateAuthority authority_{"Pellora Fake Backend CA"};
    TestCertificateAuthority rogue_authority_{"Pellora Fake Backend CA"};
    std::string api_key_;
    mutable std::mutex mutex_;
    BackendState state_;                      // guarded by mutex_
    std::map<std::string, Fault> faults_;     // guarded by mutex_
    std::vector<FakeRequest> requests_;       // guarded by mutex_
    std::vector<std::string> offered_protocols_;  // guarded by mutex_
    std::atomic<Certificate> certificate_{Certificate::Trusted};
    std::atomic<bool> released_{false};
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;

    friend struct Server;
};

}  // namespace pellora::fake
