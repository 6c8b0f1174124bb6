#pragma once

#include "channel/core_channel.hpp"
#include "channel/core_client.hpp"
#include "commands/command_registry.hpp"
#include "runtime/runtime.hpp"
#include "shell/main_window.hpp"
#include "shell/ui_scheme.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace pellora::shell {

std::span<const BundleFile> fixture_bundle();

namespace testing_support {

// Records what the page asked of the desktop.
class RecordingDesktop final : public DesktopOperations {
public:
    void features(std::function<void(DesktopFeatures)> done) override { done(offered); }
    Result<void> set_launch_on_startup(bool enabled) override {
        launch_requests.push_back(enabled);
        if (!launch_error.empty()) return AppError::other(launch_error);
        return {};
    }
    void notify(const std::string& summary, const std::string& body) override { notices.emplace_back(summary, body); }

    DesktopFeatures offered{true, false};
    std::string launch_error;
    std::vector<bool> launch_requests;
    std::vector<std::pair<std::string, std::string>> notices;
};

// The real window on the fixture bundle, with a few commands that show what crossed the bridge. As in
// the application, the commands are served at the far end of the channel, here by a thread of the test.
class WindowTest : public ::testing::Test {
public:
    void SetUp() override {
        ensure_gtk();
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        core_ = channel::CoreChannel::adopt(ends[0]);
        registry_ = std::make_unique<commands::CommandRegistry>(runtime_.executor(), commands::SharedObjects{}, core_);
        registry_->add(
            "echo", [](commands::CommandContext, std::string text) -> runtime::Task<Result<std::string>> { co_return text; },
            commands::Arg<std::string>{"text"});
        registry_->add(
            "login",
            [](commands::CommandContext, std::string, std::string) -> runtime::Task<Result<std::string>> {
                co_return std::string("signed in");
            },
            commands::Arg<std::string>{"email"}, commands::Arg<std::string>{"password"});
        registry_->add(
            "record",
            [this](commands::CommandContext) -> runtime::Task<Result<void>> {
                ++recorded_;
                co_return Result<void>{};
            });
        registry_->add(
            "fail", [](commands::CommandContext) -> runtime::Task<Result<void>> { co_return AppError::not_connected(); });
        serving_ = std::thread([this] { core_->serve(*registry_); });
        ASSERT_TRUE(core_->send_ready());
        client_ = std::make_unique<channel::CoreClient>(ends[1]);
        ASSERT_TRUE(client_->wait_until_ready());
        client_->start({events_, {}});
        window_ = std::make_unique<MainWindow>(MainWindowOptions{
            bundle_, index_policy(), *client_, events_,
            [this](const std::string& url) { opened_.push_back(url); }, [this] { ++closed_; }, &desktop_});
        window_->open();
        ASSERT_TRUE(wait_for_page());
    }

    void TearDown() override {
        window_.reset();
        client_.reset();
        if (serving_.joinable()) serving_.join();
    }

    virtual std::string index_policy() const { return content_security_policy(default_probe_services()); }

    bool wait_for_page() {
        return spin_until([&] {
            return !webkit_web_view_is_loading(view()) &&
                   run_js(view(), "return String(!!window.__PELLORA_IPC__ && !!window.__fixtureLoaded);") == "true";
        });
    }

    WebKitWebView* view() const { return window_->view(); }
    std::string js(const std::string& body) { return run_js(view(), body).value_or("timed out"); }

    runtime::Runtime runtime_{2};
    Bundle bundle_{fixture_bundle()};
    std::shared_ptr<WindowEvents> events_ = WindowEvents::create();
    std::shared_ptr<channel::CoreChannel> core_;
    std::unique_ptr<commands::CommandRegistry> registry_;
    std::thread serving_;
    std::unique_ptr<channel::CoreClient> client_;
    std::unique_ptr<MainWindow> window_;
    std::vector<std::string> opened_;
    RecordingDesktop desktop_;
    int closed_ = 0;
    std::atomic<int> recorded_{0};
};

}  // namespace testing_support
}  // namespace pellora::shell
