#pragma once

#include "supabase/secret_store.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pellora::supabase::testing {

// A keyring in memory that fails on cue and remembers what was asked of it.
class FakeSecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>> load(std::string_view account) override {
        std::lock_guard lock(mutex);
        if (fail_loads) return AppError::keychain("Failed to load '" + std::string(account) + "' from keychain: locked");
        auto found = entries.find(std::string(account));
        if (found == entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>{found->second};
    }
    Result<void> store(std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex);
        writes.push_back(std::string(account));
        if (fail_stores) return AppError::keychain("Failed to store '" + std::string(account) + "' in keychain: locked");
        entries[std::string(account)] = std::string(secret);
        return {};
    }
    Result<void> remove(std::string_view account) override {
        std::lock_guard lock(mutex);
        entries.erase(std::string(account));
        return {};
    }

    std::mutex mutex;
    std::map<std::string, std::string> entries;
    std::vector<std::string> writes;
    bool fail_loads = false;
    bool fail_stores = false;
};

}  // namespace pellora::supabase::testing
