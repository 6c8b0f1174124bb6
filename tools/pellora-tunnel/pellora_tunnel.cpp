// Drives TunnelManager from the command line for the network lab and the benchmark. The connection
// comes from arguments; control lines come on stdin, and each answers with one JSON line on stdout:
//   connect     {"command":"connect","ok":true,"result":null}  or  ...,"ok":false,"result":"Already connected"}
//   disconnect  the same shape
//   stats       {"command":"stats","ok":true,"result":{"bytes_tx":0,"bytes_rx":0,...}}
//   bonding_status               the channels as get_bonding_status lists them
//   toggle_channel ID true|false the body of toggle_channel_enabled
//   bonding_mode MODE            the running layer's part of set_bonding_mode (no preference file)
//   quit        disconnects first when connected, then exits (end of input does the same)
// Log lines go to stderr (level from SPDLOG_LEVEL, default info).
//
// pellora-tunnel --private-key-file F --peer-public-key-file F --endpoint IP:PORT --assigned-ip IP
//                --resolv-conf PATH --journal PATH [--dns A,B,...] [--bonding-mode MODE]
//                [--bonding-port PORT] [--bonding-session-token TEXT]
//
// The resolv.conf and journal paths have no defaults, so that a lab run never writes the machine's own
// files; the tool refuses to run outside the lab's own namespaces for the same reason. At start it
// undoes what the journal says an earlier, killed run left behind, as the application does.

#include "commands/bonding_commands.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "state/records.hpp"
#include "supabase/base64.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/random_generator.hpp>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace pellora;
namespace ip = boost::asio::ip;

const char* const usage_text =
    "usage: pellora-tunnel --private-key-file F --peer-public-key-file F --endpoint IP:PORT\n"
    "                      --assigned-ip IP --resolv-conf PATH --journal PATH\n"
    "                      [--dns A,B,...] [--bonding-mode MODE]\n"
    "                      [--bonding-port PORT] [--bonding-session-token TEXT]\n";

struct Options {
    tunnel::TunnelConfig config;
    tunnel::NetworkConfigurator::Paths paths;
};

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

wireguard::crypto::Key key_from_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string encoded = trimmed(text.str());
    auto decoded = supabase::base64_decode(encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!decoded) throw std::runtime_error(path + ": " + decoded.error());
    if (decoded->size() != wireguard::crypto::key_size) {
        OPENSSL_cleanse(decoded->data(), decoded->size());
        throw std::runtime_error(path + ": not a 32-byte key");
    }
    wireguard::crypto::Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

// "IP:PORT", or "[IPv6]:PORT".
ip::udp::endpoint endpoint_from(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("endpoint needs IP:PORT: " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = std::stoi(text.substr(colon + 1));
    if (port < 1 || port > 65535) throw std::runtime_error("bad port in " + text);
    return {ip::make_address(host), static_cast<std::uint16_t>(port)};
}

// Entries are passed on as given, empty and invalid ones included: dropping them is the manager's job.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, ',')) pieces.push_back(piece);
    return pieces;
}

Options parse_options(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (!flag.starts_with("--") || i + 1 >= argc) throw std::runtime_error("unexpected argument " + flag);
        values[flag.substr(2)] = argv[i + 1];
    }
    auto take = [&](const std::string& name) {
        const auto found = values.find(name);
        if (found == values.end()) throw std::runtime_error("missing --" + name);
        std::string value = found->second;
        values.erase(found);
        return value;
    };

    Options options;
    options.config.private_key = key_from_file(take("private-key-file"));
    options.config.peer_public_key = key_from_file(take("peer-public-key-file"));
    options.config.endpoint = endpoint_from(take("endpoint"));
    options.config.assigned_ip = ip::make_address_v4(take("assigned-ip"));
    options.config.session_id = boost::uuids::random_generator()();
    options.paths.resolv_conf = take("resolv-conf");
    options.paths.journal = take("journal");
    if (values.contains("dns")) options.config.dns = split_commas(take("dns"));
    if (values.contains("bonding-mode")) options.config.bonding_mode = take("bonding-mode");
    if (values.contains("bonding-port")) {
        const int port = std::stoi(take("bonding-port"));
        if (port < 1 || port > 65535) throw std::runtime_error("bad --bonding-port");
        options.config.bonding_port = static_cast<std::uint16_t>(port);
    }
    if (values.contains("bonding-session-token")) options.config.bonding_session_token = take("bonding-session-token");
    if (!values.empty()) throw std::runtime_error("unknown option --" + values.begin()->first);
    return options;
}

// The lab's namespaces are all made by `ip netns add`, which pins each under /run/netns; the machine's
// own namespace is not pinned there.
bool in_named_network_namespace() {
    struct stat own{};
    if (::stat("/proc/self/ns/net", &own) != 0) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        struct stat pinned{};
        if (::stat(entry.path().c_str(), &pinned) == 0 && pinned.st_dev == own.st_dev && pinned.st_ino == own.st_ino) {
            return true;
        }
    }
    return false;
}

class Control {
public:
    Control(Options options, std::FILE* answers)
        : config_(std::move(options.config)), manager_(tunnel::NetworkConfigurator(options.paths)), answers_(answers) {
        (void)runtime_.block_on(manager_.undo_leftovers_of_earlier_run());
    }

    // False once the tool should exit.
    bool handle(const std::string& command) {
        if (command.empty()) return true;
        if (command == "connect") {
            // Each connect gets its own copy: the manager wipes the private key it is given.
            answer(command, runtime_.block_on(manager_.connect(fresh_config())));
        } else if (command == "disconnect") {
            answer(command, runtime_.block_on(manager_.disconnect()));
        } else if (command == "stats") {
            print(command, true, json::OrderedJson(manager_.get_stats()));
        } else if (command == "bonding_status") {
            print(command, true, json::OrderedJson(commands::bonding_status(manager_)));
        } else if (command.starts_with("toggle_channel ")) {
            std::istringstream in(command.substr(15));
            unsigned id = 0;
            std::string enabled;
            in >> id >> enabled;
            commands::toggle_channel(manager_, static_cast<std::uint16_t>(id), enabled == "true");
            print(command, true, nullptr);
        } else if (command.starts_with("bonding_mode ")) {
            answer(command, commands::apply_bonding_mode(manager_, command.substr(13)));
        } else if (command == "quit") {
            shut_down();
            print(command, true, nullptr);
            return false;
        } else {
            print(command, false, "Unknown command: " + command);
        }
        return true;
    }

    void shut_down() {
        if (manager_.is_connected()) (void)runtime_.block_on(manager_.disconnect());
    }

private:
    // Each connect takes its configuration over; the key is duplicated only for that hand-over.
    tunnel::TunnelConfig fresh_config() const {
        tunnel::TunnelConfig config;
        config.private_key = config_.private_key.clone();
        config.peer_public_key = config_.peer_public_key;
        config.endpoint = config_.endpoint;
        config.dns = config_.dns;
        config.session_id = config_.session_id;
        config.bonding_mode = config_.bonding_mode;
        config.bonding_session_token = config_.bonding_session_token;
        config.bonding_port = config_.bonding_port;
        config.assigned_ip = config_.assigned_ip;
        return config;
    }

    void answer(const std::string& command, const Result<void>& outcome) {
        if (outcome) {
            print(command, true, nullptr);
        } else {
            print(command, false, outcome.error().message());
        }
    }

    void print(const std::string& command, bool ok, json::OrderedJson result) {
        json::OrderedJson line = json::OrderedJson::object();
        line["command"] = command;
        line["ok"] = ok;
        line["result"] = std::move(result);
        const auto text = json::to_compact_text(line);
        std::fprintf(answers_, "%s\n", text ? text->c_str() : R"({"ok":false,"result":"unprintable line"})");
        std::fflush(answers_);
    }

    tunnel::TunnelConfig config_;
    runtime::Runtime runtime_{2};
    tunnel::TunnelManager manager_;
    std::FILE* answers_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellora-tunnel: %s\n%s", e.what(), usage_text);
        return 2;
    }
    if (!in_named_network_namespace()) {
        std::fprintf(stderr, "pellora-tunnel: refusing to run outside a namespace made by `ip netns add`\n");
        return 2;
    }

    // The answers keep the real stdout; the logger writes to stdout, so that is pointed at stderr.
    std::FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("pellora-tunnel: stdout");
        return 1;
    }
    (void)logging::install(logging::Filter::from_environment());

    Control control(std::move(options), answers);
    for (std::string line; std::getline(std::cin, line);) {
        if (!control.handle(trimmed(line))) return 0;
    }
    control.shut_down();
    return 0;
}
