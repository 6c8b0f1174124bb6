// The whole browser sign-in as the root instance does it: the authorize page opened by xdg-open
// running as the desktop user, the deep link back, the code exchanged, both tokens in that user's
// keyring.
#include "commands/auth_commands.hpp"
#include "desktop/desktop_session.hpp"
#include "keychain/keychain.hpp"

#include "fake_backend.hpp"
#include "secret_service_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace pellora {
namespace {

using namespace std::chrono_literals;
constexpr uid_t desktop_uid = 65534;

// The backend the child is to use; sent to it once the parent has started one.
struct BackendAddress {
    std::string base_url;
    std::string api_key;
    std::string ca_pem;
};

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Runs `body` in a forked child (a fresh process for GIO and the uid switches) and returns its text.
// The child is forked before the fake backend's thread exists, so no lock (OpenSSL's, the
// allocator's) can be inherited held; the backend's address follows through a pipe.
std::string in_child(const std::function<std::string(const BackendAddress&)>& body,
                     const std::function<BackendAddress()>& start_backend) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::string sent = read_all(to_child[0]);
        BackendAddress address;
        auto first = sent.find('\n');
        auto second = sent.find('\n', first + 1);
        address.base_url = sent.substr(0, first);
        address.api_key = sent.substr(first + 1, second - first - 1);
        address.ca_pem = sent.substr(second + 1);
        const std::string result = body(address);
        (void)!::write(from_child[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    BackendAddress address = start_backend();
    std::string message = address.base_url + "\n" + address.api_key + "\n" + address.ca_pem;
    (void)!::write(to_child[1], message.data(), message.size());
    ::close(to_child[1]);
    std::string result = read_all(from_child[0]);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + result;
    return result;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BrowserSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::getuid(), 0u) << "needs root to act as the elevated instance";
        ASSERT_EQ(sandbox_.failure(), "");
        stub_dir_ = sandbox_.runtime_dir() + "/stub-bin";
        std::filesystem::create_directories(stub_dir_);
        ::chmod(stub_dir_.c_str(), 01777);
        // The browser: remembers who ran it and follows the authorize redirect to the deep link.
        std::ofstream(stub_dir_ + "/xdg-open")
            << "#!/bin/sh\n"
            << "dir=\"$(dirname \"$0\")\"\n"
            << "id -u > \"$dir/opened-by.tmp\" && mv \"$dir/opened-by.tmp\" \"$dir/opened-by\"\n"
            << "curl -s --noproxy '*' --cacert \"$dir/ca.pem\" -o /dev/null -w '%{redirect_url}' \"$1\""
            << " > \"$dir/deep-link.tmp\" && mv \"$dir/deep-link.tmp\" \"$dir/deep-link\"\n";
        ::chmod((stub_dir_ + "/xdg-open").c_str(), 0755);
    }

    // The root instance after pkexec: the invoking user's uid and runtime directory, nothing else.
    void become_elevated_instance() const {
        ::setenv("PKEXEC_UID", std::to_string(desktop_uid).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", sandbox_.runtime_dir().c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        std::string path = stub_dir_ + ":/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", path.c_str(), 1);
    }

    std::string wait_for(const std::string& name) const {
        const std::string path = stub_dir_ + "/" + name;
        for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
        return read_file(path);
    }

    testing_support::SecretServiceSandbox sandbox_{
        testing_support::SandboxOptions{.owner = desktop_uid, .owner_group = desktop_uid}};
    std::optional<fake::FakeBackend> backend_;
    std::string stub_dir_;
};

TEST_F(BrowserSignInTest, DeepLinkFromTheUsersBrowserSignsInWithTokensInTheUsersKeyring) {
    auto start_backend = [&] {
        backend_.emplace();
        std::ofstream(stub_dir_ + "/ca.pem") << backend_->ca_pem();
        return BackendAddress{backend_->base_url(), backend_->api_key(), backend_->ca_pem()};
    };
    const std::string outcome = in_child([&](const BackendAddress& backend) -> std::string {
        become_elevated_instance();
        auto user = desktop::desktop_user_from_process_environment();
        if (!user) return user.error().message();
        auto session = desktop::DesktopSession::open(*user);
        if (!session.bus_error().empty()) return "bridge: " + session.bus_error();

        runtime::Runtime runtime(2);
        commands::AuthContext context;
        context.supabase = std::make_shared<supabase::SupabaseClient>(
            supabase::BackendSettings{backend.base_url, backend.api_key, backend.ca_pem});
        context.app_state = new_shared_state();
        context.pkce_state = std::make_shared<runtime::AsyncMutex<commands::PkceState>>();
        context.open_browser = commands::desktop_browser_opener(*user);
        if (auto started = runtime.block_on(commands::start_oauth_flow(context, "google")); !started) {
            return "start: " + started.error().message();
        }
        const std::string deep_link = wait_for("deep-link");
        const std::string prefix = "pellora://auth/callback?code=";
        if (!deep_link.starts_with(prefix)) return "deep link: " + deep_link;
        auto profile = runtime.block_on(commands::finish_oauth_flow(context, deep_link.substr(prefix.size())));
        if (!profile) return "finish: " + profile.error().message();
        auto tokens = Keychain::load_auth_tokens();
        if (!tokens || !*tokens) return "no tokens in the keyring";
        return profile->email + "|" + (*tokens)->first;
    }, start_backend);
    ASSERT_THAT(outcome, ::testing::StartsWith("oauth.user@pellora.test|")) << outcome;
    const std::string access_token = outcome.substr(outcome.find('|') + 1);

    EXPECT_EQ(read_file(stub_dir_ + "/opened-by"), std::to_string(desktop_uid) + "\n");
    EXPECT_EQ(sandbox_.run_in_session({"secret-tool", "lookup", "service", "pellora", "account", "access_token"}),
              std::optional<std::string>(access_token));
    EXPECT_TRUE(sandbox_.run_in_session({"secret-tool", "lookup", "service", "pellora", "account", "refresh_token"}));

    auto authorize = backend_->requests_to("GET /auth/v1/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_THAT(authorize[0].target, ::testing::HasSubstr("&code_challenge_method=s256"));
    ASSERT_EQ(backend_->requests_to("POST /auth/v1/token").size(), 1u);
    EXPECT_EQ(backend_->requests_to("POST /auth/v1/token")[0].target, "/auth/v1/token?grant_type=pkce");
}

}  // namespace
}  // namespace pellora
