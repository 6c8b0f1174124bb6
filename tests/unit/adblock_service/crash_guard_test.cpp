// The watchdog, the task panic handling, the guardian process and the fallback directory.
#include "adblock/background_task.hpp"
#include "adblock/crash_guard/crash_guard.hpp"
#include "adblock/crash_guard/guardian.hpp"
#include "adblock/data_dir.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "fake_programs.hpp"
#include "logging/log.hpp"
#include "runtime_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace pellora::adblock {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::eventually;
using testing::FakePrograms;
using testing::quic_rule_text;

const std::string kReset = "gsettings set org.gnome.system.proxy mode 'none'";

runtime::Task<void> ends_at_once(runtime::OnceEvent) { co_return; }
runtime::Task<void> runs_until_stopped(runtime::OnceEvent stop) { (void)co_await stop.wait_for(std::chrono::hours(1)); }
runtime::Task<void> throws(runtime::OnceEvent) {
    throw std::runtime_error("engine exploded");
    co_return;
}
runtime::Task<void> throws_once_stopped(runtime::OnceEvent stop) {
    co_await runs_until_stopped(stop);
    throw std::runtime_error("engine exploded while stopping");
}

struct WatchdogBench {
    FakePrograms fake;
    runtime::Runtime runtime{2};
    crash_guard::WatchdogShares shares{std::make_shared<crash_guard::ProxyTaskSlot>(),
                                       std::make_shared<std::atomic<bool>>(true),
                                       std::make_shared<crash_guard::PanicFlag>(), fake.commands(),
                                       std::chrono::milliseconds(20)};

    std::shared_ptr<BackgroundTask> task(runtime::Task<void> (*body)(runtime::OnceEvent)) {
        return BackgroundTask::spawn(runtime.executor(), body, nullptr);
    }
    void put(std::shared_ptr<BackgroundTask> task) {
        runtime.block_on([](auto slot, auto t) -> runtime::Task<void> { *co_await slot->lock() = std::move(t); }(
            shares.proxy_task, std::move(task)));
    }
};

std::vector<std::string> failure_counts(const logging::CaptureSink& logs) {
    std::vector<std::string> counts;
    for (const auto& r : logs.with_message("Watchdog: proxy task has exited unexpectedly")) {
        counts.push_back(r.field("consecutive_failures").value_or("?"));
    }
    return counts;
}

TEST(Watchdog, EndedProxyResetsTheDesktopOnceAndGivesUpAtTheThirdCheck) {
    WatchdogBench bench;
    logging::CaptureSink logs;
    auto proxy = bench.task(ends_at_once);
    ASSERT_TRUE(eventually([&] { return proxy->finished(); }));
    bench.put(proxy);

    bench.runtime.block_on(crash_guard::run_watchdog(bench.shares, {}));

    EXPECT_THAT(failure_counts(logs), ElementsAre("1", "2", "3"));
    EXPECT_EQ(logs.with_message("Watchdog: disabling system proxy due to proxy task failure").size(), 1u);
    EXPECT_EQ(logs.with_message("Emergency: Linux proxy disabled").size(), 1u);
    EXPECT_EQ(logs.with_message("Watchdog: too many proxy failures, stopping watchdog").size(), 1u);
    EXPECT_THAT(bench.fake.calls(), ElementsAre(kReset)) << "the QUIC rule is not the watchdog's";
    EXPECT_FALSE(bench.shares.proxy_active->load());
}

TEST(Watchdog, AProxyTaskThatRunsAgainResetsTheCount) {
    WatchdogBench bench;
    logging::CaptureSink logs;
    auto ended = bench.task(ends_at_once);
    ASSERT_TRUE(eventually([&] { return ended->finished(); }));
    bench.put(ended);
    auto watchdog = BackgroundTask::spawn(
        bench.runtime.executor(),
        [shares = bench.shares](runtime::OnceEvent stop) { return crash_guard::run_watchdog(shares, std::move(stop)); },
        nullptr);
    ASSERT_TRUE(eventually([&] { return failure_counts(logs).size() == 1; }));
    auto running = bench.task(runs_until_stopped);
    bench.put(running);
    ASSERT_TRUE(eventually([&] { return !logs.with_message("Watchdog: proxy task recovered").empty(); }));
    watchdog->stop();
    running->stop();
    ASSERT_TRUE(eventually([&] { return watchdog->finished() && running->finished(); }));
    EXPECT_LE(failure_counts(logs).size(), 2u);
    EXPECT_THAT(logs.with_message("Watchdog: too many proxy failures, stopping watchdog"), IsEmpty());
}

TEST(Watchdog, PanicFlagEndsItWithoutTouchingAnything) {
    WatchdogBench bench;
    logging::CaptureSink logs;
    bench.put(bench.task(ends_at_once));
    bench.shares.panic->occurred = true;
    bench.runtime.block_on(crash_guard::run_watchdog(bench.shares, {}));
    EXPECT_EQ(logs.with_message("Watchdog: panic flag set, performing cleanup and exiting").size(), 1u);
    EXPECT_THAT(bench.fake.calls(), IsEmpty());
    EXPECT_TRUE(bench.shares.proxy_active->load());
}

TEST(TaskPanic, AnEscapingExceptionUndoesTheSettingsUnlessTheTaskWasStopped) {
    FakePrograms fake;
    runtime::Runtime runtime(2);
    logging::CaptureSink logs;
    crash_guard::PanicFlag panic;
    const auto commands = fake.commands();
    auto handler = [&](std::exception_ptr error) { crash_guard::handle_task_panic(commands, panic, error); };

    auto stopped = BackgroundTask::spawn(runtime.executor(), throws_once_stopped, handler);
    stopped->stop();
    ASSERT_TRUE(eventually([&] { return stopped->finished(); }));
    EXPECT_FALSE(panic.occurred);
    EXPECT_THAT(fake.calls(), IsEmpty());

    auto failing = BackgroundTask::spawn(runtime.executor(), throws, handler);
    ASSERT_TRUE(eventually([&] { return failing->finished() && fake.calls().size() == 3; }));
    EXPECT_TRUE(panic.occurred);
    EXPECT_THAT(fake.calls(), ElementsAre(kReset, "iptables -D " + quic_rule_text(), "ip6tables -D " + quic_rule_text()));
    const auto panics = logs.with_message("Adblock system panic detected \u2014 performing emergency cleanup");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].field("error"), "engine exploded");
}

// The main process is a forked child here; the test adopts the guardian as its sub-reaper.
TEST(CrashGuardian, UndoesTheSettingsOnlyWhenTheMainProcessDiesArmed) {
    struct Case {
        const char* name;
        std::vector<char> steps;  // 'A' arm, 'D' disarm, 'R' repair at exit
        bool killed;              // SIGKILL, else an orderly exit through the destructor
        bool undone;
    };
    const std::vector<Case> cases = {
        {"armed, kill -9", {'A'}, true, true},
        {"armed twice, kill -9", {'A', 'A'}, true, true},
        {"disarmed again, kill -9", {'A', 'D'}, true, false},
        {"never armed, kill -9", {}, true, false},
        {"armed, orderly exit", {'A'}, false, false},
        {"a stop that could not undo, orderly exit", {'A', 'R'}, false, true},
        {"repair at exit, then a stop that could, orderly exit", {'A', 'R', 'D'}, false, false},
    };
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fake;
        const std::vector<runtime::ProgramSpec> undo = {
            fake.spec("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}),
            fake.spec("iptables", quic::rule_arguments("-D")), fake.spec("ip6tables", quic::rule_arguments("-D"))};
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t main_process = ::fork();
        ASSERT_GE(main_process, 0);
        if (main_process == 0) {
            std::string error;
            auto guardian = crash_guard::CrashGuardian::start(undo, error);
            const pid_t guardian_pid = guardian ? guardian->pid() : -1;
            (void)!::write(report[1], &guardian_pid, sizeof(guardian_pid));
            for (char step : c.steps) {
                if (step == 'A') guardian->arm();
                if (step == 'D') guardian->disarm();
                if (step == 'R') guardian->repair_at_exit();
            }
            if (c.killed) ::raise(SIGKILL);
            guardian.reset();
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t guardian_pid = -1;
        ASSERT_EQ(::read(report[0], &guardian_pid, sizeof(guardian_pid)), static_cast<ssize_t>(sizeof(guardian_pid)));
        ::close(report[0]);
        ASSERT_GT(guardian_pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(main_process, &status, 0), main_process);
        EXPECT_EQ(c.killed, WIFSIGNALED(status));
        // Adopted by us once the main process is gone; ends after its undo programs.
        if (c.killed) {
            ASSERT_EQ(::waitpid(guardian_pid, &status, 0), guardian_pid);
        }
        EXPECT_EQ(::kill(guardian_pid, 0), -1);
        const std::vector<std::string> expected = {kReset, "iptables -D " + quic_rule_text(),
                                                   "ip6tables -D " + quic_rule_text()};
        EXPECT_EQ(fake.calls(), c.undone ? expected : std::vector<std::string>{});
    }
}

TEST(FallbackDirectory, UsedOnlyWhenPrivateAndOurs) {
    char pattern[] = "/tmp/pellora-fallback-test-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"missing: created", [](const auto&) {}, true},
        {"ours, owner only", [](const auto& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"writable by others", [](const auto& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0777); }, false},
        {"writable by the group", [](const auto& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0770); }, false},
        {"another user's", [](const auto& p) { ::mkdir(p.c_str(), 0700); (void)!::chown(p.c_str(), 65534, 65534); }, false},
        {"a symlink to a private directory of ours",
         [root](const auto& p) {
             const auto target = root / (p.filename().string() + "-target");
             ::mkdir(target.c_str(), 0700);
             std::filesystem::create_directory_symlink(target, p);
         },
         false},
        {"a file", [](const auto& p) { std::ofstream(p) << "x"; }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = root / ("case" + std::to_string(index++));
        c.arrange(path);
        auto prepared = prepare_private_directory(path);
        EXPECT_EQ(static_cast<bool>(prepared), c.usable);
        if (c.usable) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pellora::adblock
