#include "desktop/handover.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace pellora::desktop {
namespace {

using Urls = std::vector<std::string>;

void testing_file(const std::string& path) { std::ofstream(path) << "not a directory"; }

constexpr uid_t desktop_uid = 65534;

// A directory of its own per test, open to every account so that strangers can try their luck.
class SocketDir {
public:
    SocketDir() {
        char pattern[] = "/tmp/pellora-handover-test-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
        ::chmod(path_.c_str(), 0777);
    }
    ~SocketDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string socket() const { return path_ + "/instance"; }

private:
    std::string path_;
};

// Bound by root for `desktop_uid`, reachable by anyone, so the receiver's own check is what refuses.
boost::system::result<HandoverReceiver, InstanceSocketError> bind_open(const std::string& path) {
    auto receiver = HandoverReceiver::bind(desktop_uid, path);
    ::chmod(path.c_str(), 0777);
    return receiver;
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
    SocketDir dir;
    const std::string name = dir.socket();
    auto receiver = bind_open(name);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().text;
    Inbox inbox;
    receiver->start(inbox.sink());

    const std::vector<Urls> sent{
        {"pellora://auth/callback?code=x"},
        {},
        {"pellora://auth/callback?code=a%20b&state=\"q\"", "pellora://second/ünïcode"},
    };
    for (const auto& urls : sent) EXPECT_EQ(hand_over(urls, name, desktop_uid), HandoverOutcome::Delivered);
    EXPECT_EQ(inbox.wait_for(sent.size()), sent);
}

TEST(HandoverTest, OnlyRootAndTheDesktopUserMayDeliver) {
    SocketDir dir;
    const std::string name = dir.socket();
    auto receiver = bind_open(name);
    ASSERT_TRUE(receiver.has_value());
    Inbox inbox;
    receiver->start(inbox.sink());

    const auto send_as = [&](uid_t uid, std::string url) {
        return as_uid(uid, [&] { return static_cast<int>(hand_over({url}, name, desktop_uid)); });
    };
    EXPECT_EQ(send_as(65533, "pellora://from-a-stranger"), static_cast<int>(HandoverOutcome::Refused));
    EXPECT_EQ(send_as(65534, "pellora://from-the-desktop-user"), static_cast<int>(HandoverOutcome::Delivered));
    EXPECT_EQ(hand_over({"pellora://from-root"}, name, desktop_uid), HandoverOutcome::Delivered);
    // Deliveries are taken one after another, so the stranger's would have come first.
    EXPECT_EQ(inbox.wait_for(2), (std::vector<Urls>{{"pellora://from-the-desktop-user"}, {"pellora://from-root"}}));
}

TEST(HandoverTest, MalformedDeliveriesAreNotAcknowledged) {
    SocketDir dir;
    const std::string name = dir.socket();
    auto receiver = bind_open(name);
    ASSERT_TRUE(receiver.has_value());
    Inbox inbox;
    receiver->start(inbox.sink());

    const std::string payloads[] = {"not json", R"({"url": "pellora://x"})", R"(["pellora://x", 7])",
                                    std::string(70 * 1024, ' ') + "[]"};
    for (const auto& payload : payloads) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        (void)!::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[8];
        EXPECT_LE(::recv(fd, reply, sizeof(reply), 0), 0) << payload.substr(0, 40);
        ::close(fd);
    }
    EXPECT_EQ(hand_over({"pellora://well-formed"}, name, desktop_uid), HandoverOutcome::Delivered);
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Urls>{{"pellora://well-formed"}}));
}

TEST(HandoverTest, SecondClaimOfTheSocketReportsItInUse) {
    SocketDir dir;
    auto first = HandoverReceiver::bind(desktop_uid, dir.socket());
    ASSERT_TRUE(first.has_value());
    auto second = HandoverReceiver::bind(desktop_uid, dir.socket());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().in_use);
}

TEST(HandoverTest, ASocketLeftByACrashedInstanceIsReplaced) {
    SocketDir dir;
    {
        // A bound socket nobody listens on any more, as a killed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, dir.socket().data(), dir.socket().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    auto receiver = HandoverReceiver::bind(desktop_uid, dir.socket());
    ASSERT_TRUE(receiver.has_value()) << receiver.error().text;
    Inbox inbox;
    receiver->start(inbox.sink());
    EXPECT_EQ(hand_over({"pellora://after-a-crash"}, dir.socket(), desktop_uid), HandoverOutcome::Delivered);
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Urls>{{"pellora://after-a-crash"}}));
}

TEST(HandoverTest, TheSocketLivesOnlyInARuntimeDirectoryNobodyElseCanEnter) {
    SocketDir base;
    const std::string dir = base.path() + "/run";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool accepted;
    };
    const Case cases[] = {
        {"0700, owned by the user", [&] { ::mkdir(dir.c_str(), 0700); ::chown(dir.c_str(), desktop_uid, desktop_uid); }, true},
        {"0700, owned by another account", [&] { ::mkdir(dir.c_str(), 0700); ::chown(dir.c_str(), 65533, 65533); }, false},
        {"0755, owned by the user", [&] { ::mkdir(dir.c_str(), 0700); ::chmod(dir.c_str(), 0755); ::chown(dir.c_str(), desktop_uid, desktop_uid); }, false},
        {"a symlink to the user's directory", [&] {
             ::mkdir((dir + ".real").c_str(), 0700);
             ::chown((dir + ".real").c_str(), desktop_uid, desktop_uid);
             ::symlink((dir + ".real").c_str(), dir.c_str());
         }, false},
        {"a file", [&] { testing_file(dir); }, false},
        {"missing", [] {}, false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::filesystem::remove_all(dir + ".real", ignored);
        c.make();
        const auto socket = private_instance_socket(dir, desktop_uid);
        EXPECT_EQ(socket.has_value(), c.accepted) << c.name;
        if (socket) {
            EXPECT_EQ(*socket, dir + "/org.pellora.client.instance");
        }
    }
    EXPECT_FALSE(private_instance_socket("relative/dir", desktop_uid).has_value());
}

TEST(HandoverTest, NothingListeningOrAListenerThatIsNeitherTheUserNorRoot) {
    SocketDir dir;
    EXPECT_EQ(hand_over({"pellora://x"}, dir.socket(), desktop_uid), HandoverOutcome::NoInstance);

    // Where another account could take the name first, the links must not go to it.
    const std::string name = dir.socket();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        auto receiver = HandoverReceiver::bind(65534, name);
        ::chmod(name.c_str(), 0777);
        (void)!::write(ready[1], receiver ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char bound = 0;
    ASSERT_EQ(::read(ready[0], &bound, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(bound, 'y');
    EXPECT_EQ(hand_over({"pellora://auth/callback?code=secret"}, name, 65533), HandoverOutcome::Refused);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace pellora::desktop
