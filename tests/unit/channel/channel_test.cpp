#include "channel/channel_wire.hpp"
#include "channel/core_channel.hpp"
#include "channel/core_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
        client_.reset();
        if (server_.joinable()) server_.join();
    }

    static CommandAnswer await(const commands::CommandDispatcher& dispatcher, std::string name, nlohmann::json args) {
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        auto future = answered->get_future();
        dispatcher.dispatch(std::move(name), std::move(args), [answered](CommandAnswer a) { answered->set_value(a); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    runtime::Runtime runtime_{2};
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

TEST(ChannelServeTest, AnOverlongLineOrGarbageNeverReachesACommand) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    runtime::Runtime runtime{2};
    auto core = CoreChannel::adopt(fds[0]);
    std::atomic<int> runs{0};
    commands::CommandRegistry registry(runtime.executor(), commands::SharedObjects{}, core);
    registry.add("record", [&runs](CommandContext) -> runtime::Task<Result<void>> {
        ++runs;
        co_return Result<void>{};
    });
    std::promise<void> served;
    std::thread server([&] {
        core->serve(registry);
        served.set_value();
    });
    // Garbage is dropped and serving goes on; a line past the bound ends it.
    EXPECT_TRUE(send_line(fds[1], R"({"id":1,"command":"record","args":{},"id":2})"));
    EXPECT_TRUE(send_line(fds[1], "{\"id\":3,\"command\":\"record\""));
    std::thread flood([fd = fds[1]] {
        const std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent <= max_line_bytes + chunk.size(); sent += chunk.size()) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    flood.join();
    server.join();
    EXPECT_EQ(runs.load(), 0);
    ::close(fds[1]);
}

using Gate = boost::asio::steady_timer;

runtime::Task<void> pass(std::shared_ptr<Gate> gate) {
    (void)co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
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
