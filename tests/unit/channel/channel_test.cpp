#include "channel/channel_wire.hpp"
#include "channel/core_channel.hpp"
#include "channel/core_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace pellora::channel {
namespace {

using commands::CommandAnswer;
using commands::CommandContext;

TEST(ChannelWireTest, OnlyWellFormedRequestsAreServed) {
    struct Case {
        std::string line;
        bool accepted;
    };
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const Case cases[] = {
        {R"({"id":7,"command":"connect","args":{"server_id":"x"}})", true},
        {R"({"args":{},"command":"get_auth_state","id":0})", true},
        {R"({"id":7,"command":"connect","args":{"nested":)" + std::string(28, '[') + std::string(28, ']') + "}}", true},
        {R"({"command":"connect","args":{}})", false},
        {R"({"id":-1,"command":"connect","args":{}})", false},
        {R"({"id":1.5,"command":"connect","args":{}})", false},
        {R"({"id":"1","command":"connect","args":{}})", false},
        {R"({"id":1,"command":7,"args":{}})", false},
        {R"({"id":1,"command":"connect","args":[]})", false},
        {R"({"id":1,"command":"connect"})", false},
        {R"({"id":1,"command":"connect","args":{},"extra":1})", false},
        {R"({"id":1,"command":"connect","command":"logout","args":{}})", false},
        // Repeated argument keys reach the command table, which answers them with its own text.
        {R"({"id":1,"command":"connect","args":{"server_id":"a","server_id":"b"}})", true},
        {R"({"id":1,"command":"connect","args":{"deep":)" + deep + "}}", false},
        {R"({"id":1,"command":"connect","args":{}} trailing)", false},
        {"not json", false},
        {"[1,2,3]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_request(c.line).has_value(), c.accepted) << c.line.substr(0, 80);
    }
    const auto request = parse_request(R"({"id":18446744073709551615,"command":"echo","args":{"text":"a\nb"}})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 18446744073709551615u);
    EXPECT_EQ(request->command, "echo");
    EXPECT_EQ(request->args.root(), (nlohmann::json{{"text", "a\nb"}}));
}

class Events final : public commands::EventSink {
public:
    void emit(std::string_view event, nlohmann::json payload) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(std::string(event), std::move(payload));
        arrived_.notify_all();
    }
    std::vector<std::pair<std::string, nlohmann::json>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

using Gate = boost::asio::steady_timer;

runtime::Task<void> pass(std::shared_ptr<Gate> gate) {
    (void)co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A core serving a small command table on one end of a socket pair, a window's client on the other.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        core_ = CoreChannel::adopt(fds[0]);
        registry_ = std::make_unique<commands::CommandRegistry>(runtime_.executor(), commands::SharedObjects{}, core_);
        registry_->add(
            "echo", [](CommandContext, std::string text) -> runtime::Task<Result<json::OrderedJson>> {
                co_return json::OrderedJson{{"zeta", text}, {"alpha", 1.25}, {"mid", nullptr}};
            },
            commands::Arg<std::string>{"text"});
        registry_->add("fail", [](CommandContext) -> runtime::Task<Result<void>> { co_return AppError::not_connected(); });
        registry_->add("slow", [](CommandContext) -> runtime::Task<Result<void>> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, slow_command_time);
            (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return Result<void>{};
        });
        registry_->add("hold", [this](CommandContext) -> runtime::Task<Result<void>> {
            ++held_;
            co_await boost::asio::co_spawn(gate_strand_, pass(gate_), boost::asio::use_awaitable);
            co_return Result<void>{};
        });
        registry_->add("notify", [](CommandContext context) -> runtime::Task<Result<void>> {
            context.emit("connection-state-changed", {{"state", "connecting"}});
            co_return Result<void>{};
        });
        server_ = std::thread([this] {
            core_->serve(*registry_);
            served_.set_value();
        });
        ASSERT_TRUE(core_->send_ready());
        client_ = std::make_unique<CoreClient>(fds[1]);
        ASSERT_TRUE(client_->wait_until_ready());
        client_->start({events_, [this] { closed_.set_value(); }});
    }
    void TearDown() override {
        release_held();
        client_.reset();
        if (server_.joinable()) server_.join();
    }
    void release_held() {
        boost::asio::post(gate_strand_, [gate = gate_] { gate->expires_at(std::chrono::steady_clock::time_point::min()); });
    }

    static CommandAnswer await(const commands::CommandDispatcher& dispatcher, std::string name, nlohmann::json args) {
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        auto future = answered->get_future();
        dispatcher.dispatch(std::move(name), std::move(args), [answered](CommandAnswer a) { answered->set_value(a); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    static constexpr std::chrono::seconds slow_command_time{2};

    runtime::Runtime runtime_{2};
    // Every held command waits on this one timer, which is not thread-safe: its waits start on a strand.
    boost::asio::strand<runtime::Executor> gate_strand_ = boost::asio::make_strand(runtime_.executor());
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(gate_strand_, std::chrono::hours(1));
    std::atomic<std::size_t> held_{0};
    std::shared_ptr<CoreChannel> core_;
    std::unique_ptr<commands::CommandRegistry> registry_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::unique_ptr<CoreClient> client_;
    std::thread server_;
    std::promise<void> served_;
    std::promise<void> closed_;
};

TEST_F(ChannelTest, AnswersOverTheChannelAreTheRegistrysOwn) {
    const std::pair<std::string, nlohmann::json> requests[] = {
        {"echo", {{"text", "h\u00e9llo \"quoted\"\n"}}},
        {"echo", nlohmann::json::object()},
        {"echo", {{"text", 7}}},
        {"fail", nlohmann::json::object()},
        {"Echo", nlohmann::json::object()},
        {"no_such_command", {{"x", 1}}},
    };
    for (const auto& [name, args] : requests) {
        const auto direct = await(*registry_, name, args);
        const auto remote = await(*client_, name, args);
        EXPECT_EQ(remote.ok, direct.ok) << name << " " << args.dump();
        EXPECT_EQ(remote.text(), direct.text()) << name << " " << args.dump();
    }
}

TEST_F(ChannelTest, CoreEventsReachTheWindowsSink) {
    EXPECT_TRUE(await(*client_, "notify", nlohmann::json::object()).ok);
    const auto seen = events_->wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "connection-state-changed");
    EXPECT_EQ(seen[0].second, (nlohmann::json{{"state", "connecting"}}));
}

TEST_F(ChannelTest, ClosingTheWindowsEndEndsTheCoresServing) {
    client_->close_channel();
    EXPECT_EQ(served_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ChannelTest, WhenTheCoreIsGoneEveryRequestFailsAndTheWindowHears) {
    core_->stop_reading();
    server_.join();
    core_.reset();
    registry_.reset();  // the core's last hold on its end
    EXPECT_EQ(closed_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = await(*client_, "echo", {{"text", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(), R"("The Pellora core is not running")");
}

// A core serving `record` on one end of a socket pair; the test holds the window's raw end.
struct RecordingCore {
    RecordingCore() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        window = fds[1];
        core = CoreChannel::adopt(fds[0]);
        registry.emplace(runtime.executor(), commands::SharedObjects{}, core);
        registry->add("record", [this](CommandContext) -> runtime::Task<Result<void>> {
            ++runs;
            co_return Result<void>{};
        });
        server = std::thread([this] {
            core->serve(*registry);
            served.set_value();
        });
    }
    ~RecordingCore() {
        core->stop_reading();
        server.join();
        ::close(window);
    }
    bool ended() { return served_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

    runtime::Runtime runtime{2};
    int window = -1;
    std::shared_ptr<CoreChannel> core;
    std::optional<commands::CommandRegistry> registry;
    std::atomic<int> runs{0};
    std::promise<void> served;
    std::future<void> served_future = served.get_future();
    std::thread server;
};

// The window dispatches from its GTK thread: a core that answers slowly, or not at all, must never
// hold that thread, and every request must still be settled one way or the other.
TEST_F(ChannelTest, ADispatchNeverWaitsForABusyCoreAndEveryRequestIsSettled) {
    constexpr std::size_t requests = 2000;
    std::mutex mutex;
    std::condition_variable all_settled;
    std::size_t answered = 0;
    std::vector<std::string> refusals;
    std::chrono::steady_clock::duration longest_dispatch{};
    for (std::size_t i = 0; i < requests; ++i) {
        const auto before = std::chrono::steady_clock::now();
        client_->dispatch("slow", nlohmann::json::object(), [&](CommandAnswer answer) {
            std::lock_guard lock(mutex);
            if (answer.ok) ++answered;
            else refusals.push_back(answer.text());
            all_settled.notify_all();
        });
        longest_dispatch = std::max(longest_dispatch, std::chrono::steady_clock::now() - before);
    }
    // Generous: a dispatch that waited for the core at all would wait for a whole command.
    EXPECT_LT(longest_dispatch, slow_command_time);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(all_settled.wait_for(lock, std::chrono::seconds(90),
                                         [&] { return answered + refusals.size() == requests; }));
        EXPECT_GE(answered, CoreClient::max_outstanding);
        for (const auto& refusal : refusals) {
            EXPECT_EQ(refusal, R"("Too many requests are waiting for the Pellora core")");
        }
    }
    EXPECT_TRUE(await(*client_, "echo", {{"text", "still serving"}}).ok);
}

// Quit while the core holds as many requests as it serves at once: it must hear the window leave.
TEST_F(ChannelTest, TheCoreHearsTheWindowLeaveWhileEveryRequestSlotIsTaken) {
    for (std::size_t i = 0; i < CoreChannel::max_in_flight + 100; ++i) {
        client_->dispatch("hold", nlohmann::json::object(), [](CommandAnswer) {});
    }
    for (int i = 0; i < 1000 && held_ < CoreChannel::max_in_flight; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(held_.load(), CoreChannel::max_in_flight);
    client_->close_channel();
    EXPECT_EQ(served_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A window that stopped reading: events pile up only to their bound, and closing still ends at once.
TEST(ChannelServeTest, AWindowThatStopsReadingNeverHoldsTheCore) {
    RecordingCore core;
    const nlohmann::json payload = {{"padding", std::string(64 * 1024, 'p')}};
    // Twice the backlog, and far more than the socket holds. Generous bounds: a blocked call would never return.
    std::chrono::steady_clock::duration longest_emit{};
    for (std::size_t i = 0; i < 2 * CoreChannel::max_event_backlog / (64 * 1024); ++i) {
        const auto before = std::chrono::steady_clock::now();
        core.core->emit("update-download-progress", payload);
        longest_emit = std::max(longest_emit, std::chrono::steady_clock::now() - before);
    }
    EXPECT_LT(longest_emit, std::chrono::seconds(5));
    const auto before_close = std::chrono::steady_clock::now();
    core.core->close(std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - before_close, std::chrono::seconds(10));
    // What reached the window is whole lines, no more than the socket and the backlog held.
    LineReader events(core.window);
    std::size_t received = 0;
    while (auto line = events.next()) {
        EXPECT_TRUE(parse_core_message(*line)) << line->substr(0, 80);
        ++received;
    }
    EXPECT_GT(received, 0u);
    EXPECT_LT(received * payload.dump().size(), 2 * CoreChannel::max_event_backlog);
}

TEST(ChannelServeTest, GarbageIsDroppedAndALineLongerThanTheBoundEndsServing) {
    RecordingCore core;
    EXPECT_TRUE(send_line(core.window, R"({"id":1,"command":"record","args":{},"id":2})"));
    EXPECT_TRUE(send_line(core.window, "{\"id\":3,\"command\":\"record\""));
    EXPECT_TRUE(send_line(core.window, std::string(max_line_bytes, ' ')));
    EXPECT_TRUE(send_line(core.window, request_line(4, "record", nlohmann::json::object())));
    LineReader answers(core.window);
    EXPECT_TRUE(answers.next());
    EXPECT_EQ(core.runs.load(), 1);

    struct Case {
        const char* name;
        std::string text;  // sent as it is
    };
    const Case cases[] = {
        {"one byte too long, then its newline", std::string(max_line_bytes + 1, 'x') + "\n"},
        {"no newline ever", std::string(max_line_bytes + (1 << 20), 'x')},
    };
    for (const auto& c : cases) {
        RecordingCore overlong;
        std::thread flood([&] {
            for (std::string_view rest = c.text; !rest.empty();) {
                const ssize_t n = ::send(overlong.window, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
        EXPECT_TRUE(overlong.ended()) << c.name;
        flood.join();
        EXPECT_EQ(overlong.runs.load(), 0) << c.name;
    }
}

TEST(ChannelServeTest, AFloodOfRequestsIsTakenNoFasterThanTheCoreAnswers) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    runtime::Runtime runtime{2};
    auto core = CoreChannel::adopt(fds[0]);
    // Every held command waits on this one timer, which is not thread-safe: its waits start on a strand.
    const auto strand = boost::asio::make_strand(runtime.executor());
    auto gate = std::make_shared<Gate>(strand, std::chrono::hours(1));
    std::atomic<std::size_t> started{0};
    commands::CommandRegistry registry(runtime.executor(), commands::SharedObjects{}, core);
    registry.add("hold", [gate, strand, &started](CommandContext) -> runtime::Task<Result<void>> {
        ++started;
        co_await boost::asio::co_spawn(strand, pass(gate), boost::asio::use_awaitable);
        co_return Result<void>{};
    });
    std::thread server([&] { core->serve(registry); });

    const std::size_t sent = CoreChannel::max_in_flight + 40;
    for (std::size_t id = 0; id < sent; ++id) {
        ASSERT_TRUE(send_line(fds[1], request_line(id, "hold", nlohmann::json::object())));
    }
    for (int i = 0; i < 1000 && started < CoreChannel::max_in_flight; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(started.load(), CoreChannel::max_in_flight);

    // Once they are answered, the rest is served too.
    boost::asio::post(strand, [gate] { gate->expires_at(std::chrono::steady_clock::time_point::min()); });
    LineReader answers(fds[1]);
    std::size_t answered = 0;
    while (answered < sent && answers.next()) ++answered;
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(started.load(), sent);
    core->stop_reading();
    server.join();
    ::close(fds[1]);
}

}  // namespace
}  // namespace pellora::channel

namespace pellora::channel {
namespace {

// The window hands the page's arguments on as parsed; a key the page repeated, at any depth, must
// still be repeated when the core reads the line, or the core could not refuse it.
TEST(ChannelWireTest, RepeatedArgumentKeysSurviveTheTrip) {
    auto page = json::Document::parse(R"({"email":"a","email":"b","prefs":{"theme":"x","theme":"y"},"list":[{"k":1,"k":2}]})");
    ASSERT_TRUE(page);
    const auto line = request_line(3, "login", *page);
    const auto request = parse_request(line);
    ASSERT_TRUE(request) << line;
    const auto& root = request->args.root();
    EXPECT_EQ(request->args.duplicate_keys(root), std::vector<std::string>{"email"});
    EXPECT_EQ(request->args.duplicate_keys(root.at("prefs")), std::vector<std::string>{"theme"});
    EXPECT_EQ(request->args.duplicate_keys(root.at("list").at(0)), std::vector<std::string>{"k"});
    EXPECT_EQ(root.at("email"), "a");
}

}  // namespace
}  // namespace pellora::channel
