// The page's round trip for `get_connection_status`, 1,000 calls one after another: straight into
// the command registry in this process (how the window called it before the split) beside the same
// calls over the channel to a core in a child process (the split).
#include "channel/core_channel.hpp"
#include "channel/core_client.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "supabase/supabase_client.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using namespace pellora;

constexpr int calls = 1000;
constexpr int warm_up = 100;

commands::SharedObjects shared_objects() {
    commands::SharedObjects shared;
    shared.supabase = std::make_shared<supabase::SupabaseClient>(supabase::BackendSettings{});
    shared.app_state = new_shared_state();
    shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>();
    shared.pkce_state = std::make_shared<runtime::AsyncMutex<commands::PkceState>>();
    return shared;
}

// One registry with the real command table, its events going to `events`.
struct Core {
    explicit Core(std::shared_ptr<commands::EventSink> events)
        : registry(workers.executor(), shared_objects(), std::move(events)) {
        commands::register_commands(registry, {});
    }
    runtime::Runtime workers;
    commands::CommandRegistry registry;
};

bool call(const commands::CommandDispatcher& dispatcher) {
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    dispatcher.dispatch("get_connection_status", nlohmann::json::object(),
                        [answered](commands::CommandAnswer answer) { answered->set_value(answer.ok); });
    return future.get();
}

// Mean microseconds per call, or a negative figure when a call failed.
double mean_round_trip_us(const commands::CommandDispatcher& dispatcher) {
    for (int i = 0; i < warm_up; ++i) (void)call(dispatcher);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!call(dispatcher)) return -1;
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

[[noreturn]] void serve_as_core(int fd) {
    auto channel = channel::CoreChannel::adopt(fd);
    {
        Core core(channel);
        channel->send_ready();
        channel->serve(core.registry);
    }
    std::_Exit(0);
}

}  // namespace

int main() {
    // The core is forked before any thread exists in this process.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[1]);
        serve_as_core(fds[0]);
    }
    ::close(fds[0]);

    double in_process = 0;
    {
        Core core(nullptr);
        in_process = mean_round_trip_us(core.registry);
    }
    double over_channel = 0;
    {
        channel::CoreClient client(fds[1]);
        if (!client.wait_until_ready()) return 1;
        client.start({});
        over_channel = mean_round_trip_us(client);
    }
    ::waitpid(child, nullptr, 0);
    if (in_process <= 0 || over_channel <= 0) {
        fmt::print("a get_connection_status call failed\n");
        return 1;
    }
    fmt::print("get_connection_status, {} calls one after another (mean round trip)\n", calls);
    fmt::print("  in-process registry (before the split):   {:8.1f} us\n", in_process);
    fmt::print("  over the channel to a core process:       {:8.1f} us\n", over_channel);
    fmt::print("ratio channel / in-process: {:.2f}\n", over_channel / in_process);
    return 0;
}
