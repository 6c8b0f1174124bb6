// Runs IPC commands by name against the core's shared objects, without a window, for the lab, the
// end-to-end tests and the demo. Every result and event is one JSON line on stdout:
//   {"command":"login","ok":true,"result":{...}}
//   {"event":"connection-state-changed","payload":"connecting"}
//
// pellora-ipc [options] NAME [ARGS-JSON] [NAME [ARGS-JSON]]...   runs them in order, then exits
// pellora-ipc [options]                                           reads "NAME [ARGS-JSON]" lines from stdin
// pellora-ipc --list-commands     prints the registered table, {"NAME":[{"key":K,"optional":B},...],...}
//
// Options: --backend-url URL, --api-key KEY, --ca-file PEM (trusted instead of the system store),
// --geolocation-primary URL, --geolocation-fallback URL, --heartbeat-seconds N, --memory-keyring
// (secrets kept in this process only), --no-tunnel (no tunnel manager: no connection commands),
// --log LEVEL (log lines on stdout too; off unless given), --adblock DIR (the ad blocker for data
// directory DIR; gsettings as the desktop user that PKEXEC_UID or SUDO_UID names, else as ourselves).
// On exit a running tunnel is taken down first.

#include "adblock/system_setup.hpp"
#include "commands/command_table.hpp"
#include "logging/log.hpp"
#include "supabase/supabase_client.hpp"
#include "updater/updater.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pellora;

std::mutex output_mutex;

void print_line(const json::OrderedJson& line) {
    auto text = json::to_compact_text(line);
    std::lock_guard lock(output_mutex);
    std::cout << (text ? *text : std::string(R"({"error":"unprintable line"})")) << std::endl;
}

class PrintingSink final : public commands::EventSink {
public:
    void emit(std::string_view event, nlohmann::json payload) override {
        json::OrderedJson line = json::OrderedJson::object();
        line["event"] = event;
        line["payload"] = json::OrderedJson::parse(payload.dump());
        print_line(line);
    }
};

class MemorySecretStore final : public supabase::SecretStore {
public:
    Result<std::optional<std::string>> load(std::string_view account) override {
        std::lock_guard lock(mutex_);
        const auto found = secrets_.find(std::string(account));
        if (found == secrets_.end()) return std::optional<std::string>{};
        return std::optional(found->second);
    }
    Result<void> store(std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        secrets_[std::string(account)] = std::string(secret);
        return {};
    }
    Result<void> remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        secrets_.erase(std::string(account));
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

struct Options {
    supabase::BackendSettings backend;
    commands::GeolocationSettings geolocation;
    int heartbeat_seconds = 60;
    bool memory_keyring = false;
    bool tunnel = true;
    bool list_commands = false;
    std::optional<std::string> log_level;
    std::optional<std::string> adblock_dir;
    std::vector<std::pair<std::string, std::string>> commands;  // name, JSON arguments
};

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Options parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= args.size()) throw std::runtime_error(args[i] + " needs a value");
        return args[++i];
    };
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string& flag = args[i];
        if (flag == "--") {
            ++i;
            break;
        }
        if (flag == "--backend-url") options.backend.base_url = value(i);
        else if (flag == "--api-key") options.backend.api_key = value(i);
        else if (flag == "--ca-file") options.backend.trusted_ca_pem = options.geolocation.trusted_ca_pem = file_text(value(i));
        else if (flag == "--geolocation-primary") options.geolocation.primary_base_url = value(i);
        else if (flag == "--geolocation-fallback") options.geolocation.fallback_base_url = value(i);
        else if (flag == "--heartbeat-seconds") options.heartbeat_seconds = std::stoi(value(i));
        else if (flag == "--memory-keyring") options.memory_keyring = true;
        else if (flag == "--no-tunnel") options.tunnel = false;
        else if (flag == "--log") options.log_level = value(i);
        else if (flag == "--list-commands") options.list_commands = true;
        else if (flag == "--adblock") options.adblock_dir = value(i);
        else throw std::runtime_error("unknown option " + flag);
    }
    for (; i < args.size(); ++i) {
        std::string name = args[i];
        std::string arguments = "{}";
        if (i + 1 < args.size() && args[i + 1].starts_with("{")) arguments = args[++i];
        options.commands.emplace_back(std::move(name), std::move(arguments));
    }
    return options;
}

void print_table(const commands::CommandRegistry& registry) {
    json::OrderedJson table = json::OrderedJson::object();
    for (const auto& name : registry.names()) {
        json::OrderedJson keys = json::OrderedJson::array();
        for (const auto& arg : registry.argument_keys(name))
            keys.push_back(json::OrderedJson{{"key", arg.key}, {"optional", arg.optional}});
        table[name] = std::move(keys);
    }
    print_line(table);
}

void run_one(runtime::Runtime& runtime, const commands::CommandRegistry& registry, const std::string& name,
             const std::string& arguments) {
    json::OrderedJson line = json::OrderedJson::object();
    line["command"] = name;
    auto parsed = json::Document::parse(arguments);
    if (!parsed) {
        line["ok"] = false;
        line["result"] = "arguments are not JSON: " + arguments;
        print_line(line);
        return;
    }
    const auto answer = runtime.block_on(registry.call(name, std::move(*parsed)));
    line["ok"] = answer.ok;
    line["result"] = answer.value;
    print_line(line);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "pellora-ipc: " << e.what() << "\n";
        return 2;
    }
    if (options.log_level) {
        if (auto filter = logging::Filter::parse(*options.log_level)) (void)logging::install(*filter);
    }

    // The guardian is forked before the runtime's threads exist.
    std::optional<adblock::AdblockSystem> adblock_system;
    if (options.adblock_dir) {
        auto user = desktop::desktop_user_from_process_environment();
        adblock_system = adblock::prepare_adblock_system(user ? std::optional(*user) : std::nullopt);
    }
    runtime::Runtime runtime;
    commands::SharedObjects shared;
    if (adblock_system) {
        auto service = adblock::AdblockService::create(runtime.executor(), *options.adblock_dir,
                                                       adblock::production_dependencies(*adblock_system));
        if (!service) {
            std::cerr << "pellora-ipc: " << service.error().message() << "\n";
            return 1;
        }
        shared.adblock = std::make_shared<runtime::AsyncRwLock<adblock::AdblockService>>(std::move(*service));
    }
    shared.supabase = std::make_shared<supabase::SupabaseClient>(options.backend);
    shared.app_state = new_shared_state();
    shared.pkce_state = std::make_shared<runtime::AsyncMutex<commands::PkceState>>();
    if (options.tunnel) shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>();

    commands::CommandServices services;
    if (options.memory_keyring) services.secrets = std::make_shared<MemorySecretStore>();
    services.geolocation = options.geolocation;
    services.heartbeat_interval = std::chrono::seconds(options.heartbeat_seconds);
    // The update commands as the core registers them; nothing is asked before a command asks.
    auto updates = std::make_shared<updater::Updater>(updater::UpdateSettings{});
    services.updater = updates;
    // The tool has no desktop session to open a browser in; the URL is printed instead.
    services.open_browser = [](const std::string& url) -> Result<void> {
        json::OrderedJson line = json::OrderedJson::object();
        line["open_browser"] = url;
        print_line(line);
        return {};
    };

    commands::CommandRegistry registry(runtime.executor(), shared, std::make_shared<PrintingSink>());
    commands::register_commands(registry, std::move(services));
    if (options.list_commands) {
        print_table(registry);
        return 0;
    }

    if (!options.commands.empty()) {
        for (const auto& [name, arguments] : options.commands) run_one(runtime, registry, name, arguments);
    } else {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.empty() || line.starts_with("#")) continue;
            const auto blank = line.find(' ');
            const std::string name = line.substr(0, blank);
            const std::string arguments = blank == std::string::npos ? "{}" : line.substr(blank + 1);
            run_one(runtime, registry, name, arguments);
        }
    }
    commands::shut_down_connection(runtime, shared);
    return 0;
}
