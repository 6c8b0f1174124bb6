#pragma once

#include "commands/command_registry.hpp"
#include "runtime/runtime.hpp"
#include "shell/main_window.hpp"
#include "shell/ui_scheme.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace pellora::shell {

std::span<const BundleFile> fixture_bundle();

namespace testing_support {

// The real window on the fixture bundle, with a few commands that show what crossed the bridge.
class WindowTest : public ::testing::Test {
public:
    void SetUp() override {
        ensure_gtk();
        registry_ = std::make_unique<commands::CommandRegistry>(runtime_.executor(), commands::SharedObjects{}, events_);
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
        window_ = std::make_unique<MainWindow>(MainWindowOptions{
            bundle_, index_policy(), *registry_, events_,
            [this](const std::string& url) { opened_.push_back(url); }, [this] { ++closed_; }});
        window_->open();
        ASSERT_TRUE(wait_for_page());
    }

    void TearDown() override { window_.reset(); }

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
    std::unique_ptr<commands::CommandRegistry> registry_;
    std::unique_ptr<MainWindow> window_;
    std::vector<std::string> opened_;
    int closed_ = 0;
    std::atomic<int> recorded_{0};
};

}  // namespace testing_support
}  // namespace pellora::shell
