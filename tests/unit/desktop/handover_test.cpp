#include "desktop/handover.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>

namespace pellora::desktop {
namespace {

using Urls = std::vector<std::string>;

// A name of its own per test, so parallel tests and a real instance never meet.
std::string fresh_socket_name() {
    static int counter = 0;
    return "org.pellora.client.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class Inbox {
public:
    HandoverReceiver::Delivery sink() {
        return [this](Urls urls) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back(std::move(urls));
            arrived_.notify_all();
        };
    }
    std::vector<Urls> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Urls> deliveries_;
};

// Runs `body` in a child that has switched to `uid`; returns the child's exit status.
int as_uid(uid_t uid, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HandoverTest, DeepLinkArgumentsAreThePelloraLinksInOrder) {
    const Urls arguments{"--verbose", "pellora://auth/callback?code=x", "https://example.test",
                         "PELLORA://other", "pellora:", "pellor"};
    EXPECT_EQ(deep_link_arguments(arguments), (Urls{"pellora://auth/callback?code=x", "PELLORA://other", "pellora:"}));
}

TEST(HandoverTest, DeliveriesArriveIntactAndInOrder) {
    const std::string name = fresh_socket_name();
    auto receiver = HandoverReceiver::bind(65534, name);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().text;
    Inbox inbox;
    receiver->start(inbox.sink());

    const std::vector<Urls> sent{
        {"pellora://auth/callback?code=x"},
        {},
        {"pellora://auth/callback?code=a%20b&state=\"q\"", "pellora://second/ünïcode"},
    };
    for (const auto& urls : sent) EXPECT_EQ(hand_over(urls, name), HandoverOutcome::Delivered);
    EXPECT_EQ(inbox.wait_for(sent.size()), sent);
}

TEST(HandoverTest, OnlyRootAndTheDesktopUserMayDeliver) {
    const std::string name = fresh_socket_name();
    auto receiver = HandoverReceiver::bind(65534, name);
    ASSERT_TRUE(receiver.has_value());
    Inbox inbox;
    receiver->start(inbox.sink());

    const auto send_as = [&](uid_t uid, std::string url) {
        return as_uid(uid, [&] { return static_cast<int>(hand_over({url}, name)); });
    };
    EXPECT_EQ(send_as(65533, "pellora://from-a-stranger"), static_cast<int>(HandoverOutcome::Refused));
    EXPECT_EQ(send_as(65534, "pellora://from-the-desktop-user"), static_cast<int>(HandoverOutcome::Delivered));
    EXPECT_EQ(hand_over({"pellora://from-root"}, name), HandoverOutcome::Delivered);
    // Deliveries are taken one after another, so the stranger's would have come first.
    EXPECT_EQ(inbox.wait_for(2), (std::vector<Urls>{{"pellora://from-the-desktop-user"}, {"pellora://from-root"}}));
}

TEST(HandoverTest, MalformedDeliveriesAreNotAcknowledged) {
    const std::string name = fresh_socket_name();
    auto receiver = HandoverReceiver::bind(65534, name);
    ASSERT_TRUE(receiver.has_value());
    Inbox inbox;
    receiver->start(inbox.sink());

    const std::string payloads[] = {"not json", R"({"url": "pellora://x"})", R"(["pellora://x", 7])",
                                    std::string(70 * 1024, ' ') + "[]"};
    for (const auto& payload : payloads) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        (void)!::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[8];
        EXPECT_LE(::recv(fd, reply, sizeof(reply), 0), 0) << payload.substr(0, 40);
        ::close(fd);
    }
    EXPECT_EQ(hand_over({"pellora://well-formed"}, name), HandoverOutcome::Delivered);
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Urls>{{"pellora://well-formed"}}));
}

TEST(HandoverTest, SecondClaimOfTheSocketReportsItInUse) {
    const std::string name = fresh_socket_name();
    auto first = HandoverReceiver::bind(65534, name);
    ASSERT_TRUE(first.has_value());
    auto second = HandoverReceiver::bind(65534, name);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().in_use);
}

TEST(HandoverTest, NothingListeningOrAListenerThatIsNotRoot) {
    EXPECT_EQ(hand_over({"pellora://x"}, fresh_socket_name()), HandoverOutcome::NoInstance);

    // A user may take the name first; the links must not go to it.
    const std::string name = fresh_socket_name();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        auto receiver = HandoverReceiver::bind(65534, name);
        (void)!::write(ready[1], receiver ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char bound = 0;
    ASSERT_EQ(::read(ready[0], &bound, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(bound, 'y');
    EXPECT_EQ(hand_over({"pellora://auth/callback?code=secret"}, name), HandoverOutcome::Refused);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace pellora::desktop
