#pragma once

#include "commands/command_table.hpp"
#include "fake_backend.hpp"
#include "recording_sink.hpp"
#include "registry_fixture.hpp"
#include "supabase/secret_store.hpp"
#include "supabase/supabase_client.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace pellora::commands::testing {

// A keyring in memory; removals fail on cue.
class MemorySecrets final : public supabase::SecretStore {
public:
    Result<std::optional<std::string>> load(std::string_view account) override {
        std::lock_guard lock(mutex);
        const auto found = entries.find(std::string(account));
        if (found == entries.end()) return std::optional<std::string>{};
        return std::optional(found->second);
    }
    Result<void> store(std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex);
        entries[std::string(account)] = std::string(secret);
        return {};
    }
    Result<void> remove(std::string_view account) override {
        std::lock_guard lock(mutex);
        if (fail_removes) return AppError::keychain("Failed to delete '" + std::string(account) + "' from keychain: locked");
        entries.erase(std::string(account));
        return {};
    }
    bool has(std::string_view account) {
        std::lock_guard lock(mutex);
        return entries.count(std::string(account)) != 0;
    }

    std::mutex mutex;
    std::map<std::string, std::string> entries;
    bool fail_removes = false;
};

inline constexpr const char* user_email = "ada@pellora.test";
inline constexpr const char* user_password = "correct horse";

// The whole command table over the fake backend, a keyring in memory and a tunnel manager whose
// DNS and routes go to stubs and a private resolv.conf. Connecting needs `in_namespace`: the
// bench is then built inside private network and mount namespaces and brings loopback up.
struct ConnectionBench {
    // `keyring` replaces the in-memory one (the desktop keyring in the real-keyring tests).
    // `relay_ip` (host order) must be a local address; the bonding tests use one on a veth.
    explicit ConnectionBench(bool in_namespace, std::shared_ptr<supabase::SecretStore> keyring = nullptr,
                             in_addr_t relay_ip = INADDR_LOOPBACK)
        : dir(make_dir()) {
        std::filesystem::create_directories(dir / "bin");
        for (const char* name : {"resolvectl", "systemctl"}) {
            std::ofstream(dir / "bin" / name) << "#!/bin/sh\nexit 0\n";
            std::filesystem::permissions(dir / "bin" / name, std::filesystem::perms::owner_all);
        }
        if (in_namespace) {
            const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            (void)std::system("ip link set lo up");
        }
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        relay_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(relay_ip);
        ::bind(relay_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(relay_fd, reinterpret_cast<sockaddr*>(&address), &length);

        fake::FakeBackendOptions options;
        char relay_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, relay_text, sizeof(relay_text));
        options.config.relay_endpoint = std::string(relay_text) + ":" + std::to_string(ntohs(address.sin_port));
        backend = std::make_unique<fake::FakeBackend>(options);
        backend->with_state([](fake::BackendState& state) { return state.add_user(user_email, user_password); });

        SharedObjects shared;
        shared.supabase = std::make_shared<supabase::SupabaseClient>(supabase::BackendSettings{
            backend->base_url(), backend->api_key(), backend->ca_pem(), std::chrono::seconds(5), std::chrono::seconds(5)});
        shared.app_state = state;
        shared.pkce_state = std::make_shared<runtime::AsyncMutex<PkceState>>();
        shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(
            tunnel::NetworkConfigurator({dir / "resolv.conf", dir / "state" / "saved"}));
        registry = std::make_unique<CommandRegistry>(runtime.executor(), shared, sink);
        CommandServices services;
        services.secrets = keyring ? std::move(keyring) : secrets;
        register_commands(*registry, services);
    }
    ~ConnectionBench() {
        // A background request (a session report, a termination) must end before the runtime does.
        registry->shared().supabase->stop();
        registry.reset();
        ::close(relay_fd);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::filesystem::path make_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-connect-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return runtime.block_on(registry->call(std::move(name), std::move(args)));
    }
    bool sign_in() { return call("login", {{"email", user_email}, {"password", user_password}}).ok; }
    std::size_t requests_to(std::string_view route) const { return backend->requests_to(route).size(); }
    fake::Json sessions() const {
        return backend->with_state([](fake::BackendState& s) { return s.user_sessions(); });
    }
    std::vector<std::string> event_texts() const {
        std::vector<std::string> texts;
        for (const auto& [name, payload] : sink->events()) texts.push_back(name + " " + payload);
        return texts;
    }

    std::filesystem::path dir;
    int relay_fd = -1;
    std::unique_ptr<fake::FakeBackend> backend;
    runtime::Runtime runtime{2};
    SharedAppState state = new_shared_state();
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<CommandRegistry> registry;
};

}  // namespace pellora::commands::testing
