#include "keychain/keychain.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace pellora {
namespace {

// One item per (service, account); the schema name keeps our entries apart from other programs'.
const SecretSchema entry_schema = {
    "org.pellora.client.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The store's own words, without GDBus's "GDBus.Error:org.freedesktop...: " prefix.
std::string error_text(GError* raw) {
    ErrorPtr error(raw);
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

// What the store itself does not phrase: states we detect on the items it returns.
constexpr std::string_view locked_text = "The keyring holding the entry is locked";
constexpr std::string_view several_text = "Several keyring entries match";
constexpr std::string_view not_text_text = "The stored secret is not valid text";

// The store's answer when it is not the one asked for; kept apart from std::string so that results
// holding text stay unambiguous.
struct StoreFailure {
    std::string text;
};
template <class T>
using StoreResult = boost::system::result<T, StoreFailure>;

struct Entry {
    std::string account;
    AttributesPtr attributes;
    ServicePtr service;
    std::string unreachable;  // why there is no service: the bus or the store cannot be reached
};

bool connection_closed(SecretService* service) {
    return g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
}

// libsecret keeps its service, and GIO its session-bus connection, even after the bus went away
// (the desktop user's bus restarted). Letting go of both, and of GIO's pending notices of the end,
// makes the next call connect again.
SecretService* open_service(GError*& error) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service != nullptr && connection_closed(service)) {
        g_object_unref(service);
        secret_service_disconnect();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    }
    // A bus that ends later must not end the process with it, GIO's default for this connection.
    if (service != nullptr) g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    return service;
}

Result<Entry> open_entry(std::string_view account) {
    std::string name(account);
    AttributesPtr attributes(secret_attributes_build(&entry_schema, "service", std::string(Keychain::service).c_str(),
                                                     "account", name.c_str(), nullptr));
    if (!attributes) {
        return AppError::keychain(
            fmt::format("Failed to create keychain entry for '{}': {}", name, "invalid entry attributes"));
    }
    // A store out of reach is the operation's failure, as with a store that is on the bus but refuses.
    GError* error = nullptr;
    ServicePtr service(open_service(error));
    std::string unreachable = service ? std::string() : error_text(error);
    return Entry{std::move(name), std::move(attributes), std::move(service), std::move(unreachable)};
}

// Every matching item, locked ones included, so that a locked entry is seen and never taken for absent.
StoreResult<std::vector<ItemPtr>> find_items(const Entry& entry, bool load_secrets) {
    if (!entry.service) return StoreFailure{entry.unreachable};
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* error = nullptr;
    GList* found = secret_service_search_sync(entry.service.get(), &entry_schema, entry.attributes.get(), flags,
                                              nullptr, &error);
    if (error) {
        g_list_free_full(found, g_object_unref);
        return StoreFailure{error_text(error)};
    }
    std::vector<ItemPtr> items;
    for (GList* link = found; link != nullptr; link = link->next) items.emplace_back(static_cast<SecretItem*>(link->data));
    g_list_free(found);
    return items;
}

bool any_locked(const std::vector<ItemPtr>& items) {
    for (const auto& item : items) {
        if (secret_item_get_locked(item.get())) return true;
    }
    return false;
}

StoreResult<std::optional<std::string>> read_secret(const Entry& entry) {
    auto items = find_items(entry, true);
    if (!items) return items.error();
    if (items->empty()) return std::optional<std::string>{};
    if (items->size() > 1) return StoreFailure{std::string(several_text)};
    SecretItem* item = items->front().get();
    if (secret_item_get_locked(item)) return StoreFailure{std::string(locked_text)};
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) return StoreFailure{std::string(locked_text)};
    // The content type alone proves nothing: gnome-keyring hands every secret back as text/plain.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (secret_value_get_text(value.get()) == nullptr || !g_utf8_validate_len(bytes, length, nullptr)) {
        return StoreFailure{std::string(not_text_text)};
    }
    return std::optional<std::string>{std::string(bytes, length)};
}

StoreResult<void> write_secret(const Entry& entry, std::string_view secret) {
    auto items = find_items(entry, false);
    if (!items) return items.error();
    if (items->size() > 1) return StoreFailure{std::string(several_text)};
    if (any_locked(*items)) return StoreFailure{std::string(locked_text)};

    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    if (!items->empty()) {
        if (!secret_item_set_secret_sync(items->front().get(), value.get(), nullptr, &error)) return StoreFailure{error_text(error)};
        return {};
    }
    const std::string label = fmt::format("Pellora {}", entry.account);
    if (!secret_service_store_sync(entry.service.get(), &entry_schema, entry.attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error)) {
        return StoreFailure{error_text(error)};
    }
    return {};
}

StoreResult<void> delete_items(const Entry& entry) {
    auto items = find_items(entry, false);
    if (!items) return items.error();
    if (any_locked(*items)) return StoreFailure{std::string(locked_text)};
    for (const auto& item : *items) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item.get(), nullptr, &error)) return StoreFailure{error_text(error)};
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> Keychain::load(std::string_view account) {
    auto entry = open_entry(account);
    if (!entry) return entry.error();
    auto secret = read_secret(*entry);
    if (!secret) {
        return AppError::keychain(fmt::format("Failed to load '{}' from keychain: {}", entry->account, secret.error().text));
    }
    return std::move(*secret);
}

Result<void> Keychain::store(std::string_view account, std::string_view secret) {
    auto entry = open_entry(account);
    if (!entry) return entry.error();
    auto written = write_secret(*entry, secret);
    if (!written) {
        return AppError::keychain(fmt::format("Failed to store '{}' in keychain: {}", entry->account, written.error().text));
    }
    return {};
}

Result<void> Keychain::remove(std::string_view account) {
    auto entry = open_entry(account);
    if (!entry) return entry.error();
    auto deleted = delete_items(*entry);
    if (!deleted) {
        return AppError::keychain(
            fmt::format("Failed to delete '{}' from keychain: {}", entry->account, deleted.error().text));
    }
    return {};
}

Result<std::optional<std::pair<std::string, std::string>>> Keychain::load_auth_tokens() {
    return load_token_pair([](std::string_view account) { return load(account); }, access_token_account,
                           refresh_token_account);
}

Result<void> Keychain::store_auth_token(std::string_view access_token, std::string_view refresh_token) {
    return store_token_pair([](std::string_view account, std::string_view secret) { return store(account, secret); },
                            access_token_account, access_token, refresh_token_account, refresh_token);
}

}  // namespace pellora
