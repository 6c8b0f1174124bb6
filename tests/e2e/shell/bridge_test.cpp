#include "logging/log.hpp"
#include "window_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

namespace pellora::shell::testing_support {
namespace {

// What one invoke settles with, as JSON text: {"ok":...,"value"|"error":...}.
std::string settle(WindowTest& test, const std::string& call) {
    return test.js("try { return JSON.stringify({ok: true, value: await " + call +
                   "}); } catch (e) { return JSON.stringify({ok: false, error: e}); }");
}

TEST_F(WindowTest, CommandsAnswerThroughTheBridge) {
    struct Case {
        std::string call;
        nlohmann::json settled;
    };
    const Case cases[] = {
        {R"(__PELLORA_IPC__.invoke('echo', {text: 'h\u00e9llo \u2028 "x"', extra: 1}))",
         {{"ok", true}, {"value", "h\u00e9llo \u2028 \"x\""}}},
        {"__PELLORA_IPC__.invoke('Connect', {})", {{"ok", false}, {"error", "Command Connect not found"}}},
        {"__PELLORA_IPC__.invoke('echo ', {text: 'a'})", {{"ok", false}, {"error", "Command echo  not found"}}},
        {"__PELLORA_IPC__.invoke('login', {email: 'a@b.c'})",
         {{"ok", false},
          {"error", "invalid args `password` for command `login`: command login missing required key password"}}},
        {"__PELLORA_IPC__.invoke('login', {email: 'a@b.c', password: 'pw'})", {{"ok", true}, {"value", "signed in"}}},
        {"__PELLORA_IPC__.invoke('fail', {})", {{"ok", false}, {"error", "Not connected"}}},
        {"__PELLORA_IPC__.invoke('record')", {{"ok", true}, {"value", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(settle(*this, c.call)), c.settled) << c.call;

    const auto undecodable = nlohmann::json::parse(settle(*this, "__PELLORA_IPC__.invoke('login', {email: 'a', password: 5})"));
    EXPECT_FALSE(undecodable["ok"]);
    EXPECT_TRUE(undecodable["error"].get<std::string>().starts_with("invalid args `password` for command `login`: "))
        << undecodable;
}

// What a page script can post past the bridge object: raw text straight into the channel.
TEST_F(WindowTest, RawMessagesAreBoundedAndRepeatedKeysRefused) {
    const std::string deep = "'{\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"text\":' + '['.repeat(100000) + "
                             "']'.repeat(100000) + '}}'";
    struct Case {
        std::string text;  // a JavaScript expression for the posted string
        nlohmann::json answer;
    };
    const Case cases[] = {
        {deep, {{"ok", false}, {"error", "Malformed IPC request"}}},
        {R"('{"kind":"invoke","cmd":"login","args":{"email":"a@b.c","password":"pw","password":"pw2"}}')",
         {{"ok", false}, {"error", "invalid args `password` for command `login`: duplicate field `password`"}}},
        {R"('{"kind":"invoke","cmd":"login","args":{"email":"a@b.c","password":"pw"}}')",
         {{"ok", true}, {"value", "signed in"}}},
    };
    for (const auto& c : cases) {
        const std::string answer = js("return await window.webkit.messageHandlers.pellora.postMessage(" + c.text + ");");
        EXPECT_EQ(nlohmann::json::parse(answer), c.answer) << c.text.substr(0, 80);
    }
}

TEST_F(WindowTest, OverlappingRequestsEachGetTheirOwnAnswer) {
    const auto answers = js(
        "const calls = []; for (let i = 0; i < 20; ++i) calls.push(__PELLORA_IPC__.invoke('echo', {text: String(i)}));"
        "return JSON.stringify(await Promise.all(calls));");
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(nlohmann::json::parse(answers), expected);
}

TEST_F(WindowTest, EventPayloadArrivesAsDataAndRunsNothing) {
    bool dialog = false;
    g_signal_connect(view(), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, bool* seen) -> gboolean {
                         *seen = true;
                         return TRUE;
                     }),
                     &dialog);
    ASSERT_EQ(js("window.__got = [];"
                 "window.__stop = __PELLORA_IPC__.listen('oauth-callback', (p) => window.__got.push(p));"
                 "__PELLORA_IPC__.listen('tray-connect', (p) => window.__got.push(p));"
                 "return 'ready';"),
              "ready");
    const std::string hostile = "\"');alert(1)//\u2028</script><img src=x onerror=alert(2)> \u00e9\u00df\u4e2d \\ '\"";
    const nlohmann::json record = {{"message", hostile}, {"n", 1}};
    // From a runtime worker, as commands emit.
    runtime_.block_on([](std::shared_ptr<WindowEvents> events, nlohmann::json a, nlohmann::json b) -> runtime::Task<void> {
        events->emit("oauth-callback", a);
        events->emit("tray-connect", nullptr);
        events->emit("oauth-callback", b);
        events->emit("nobody-listens", "x");
        co_return;
    }(events_, hostile, record));
    ASSERT_TRUE(spin_until([&] { return js("return String(window.__got.length);") == "3"; }));

    EXPECT_EQ(js("return window.__got[0];"), hostile);
    EXPECT_EQ(js("return String(window.__got[1]);"), "null");
    EXPECT_EQ(nlohmann::json::parse(js("return JSON.stringify(window.__got[2]);")), record);
    EXPECT_EQ(js("return typeof window.__xss + String(document.images.length);"), "undefined0");
    EXPECT_FALSE(dialog);

    // The removal function drops exactly that listener; calling it twice is harmless.
    js("window.__stop(); window.__stop(); return '';");
    events_->emit("oauth-callback", "after");
    events_->emit("tray-connect", "last");
    ASSERT_TRUE(spin_until([&] { return js("return String(window.__got.length);") == "4"; }));
    EXPECT_EQ(js("return window.__got[3];"), "last");
}

class LoopbackListener {
public:
    LoopbackListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) { acceptor_.non_blocking(true); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    // Whether any request has arrived so far. The network process may open a connection ahead of
    // the navigation decision; only bytes on it would mean a page was asked for.
    bool asked() {
        for (;;) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket peer(io_);
            acceptor_.accept(peer, error);
            if (error) break;
            peer.non_blocking(true);
            peers_.push_back(std::move(peer));
        }
        for (auto& peer : peers_) {
            char byte = 0;
            boost::system::error_code error;
            if (peer.read_some(boost::asio::buffer(&byte, 1), error) == 1) return true;
        }
        return false;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> peers_;
};

TEST_F(WindowTest, NavigationAwayIsRefusedAndLinksGoToTheBrowser) {
    LoopbackListener web;
    logging::CaptureSink logs;
    const std::string start = webkit_web_view_get_uri(view());

    // A script redirect: refused, opened nowhere.
    js("location.href = '" + web.url() + "'; return '';");
    ASSERT_TRUE(spin_until([&] { return !logs.with_message("Navigation away from the application refused").empty(); }));
    EXPECT_TRUE(opened_.empty());

    // A followed link and a new-window link: refused here, opened as the desktop user.
    js("const a = document.createElement('a'); a.href = '" + web.url() + "page'; document.body.append(a); a.click();"
       "const b = document.createElement('a'); b.href = 'mailto:someone@example.org'; b.target = '_blank';"
       "document.body.append(b); b.click(); return '';");
    ASSERT_TRUE(spin_until([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_, (std::vector<std::string>{web.url() + "page", "mailto:someone@example.org"}));

    // A direct load from the native side is refused too; a page there could never reach the bridge.
    webkit_web_view_load_uri(view(), web.url().c_str());
    ASSERT_TRUE(spin_until([&] { return logs.with_message("Navigation away from the application refused").size() >= 2; }));
    EXPECT_EQ(settle(*this, "__PELLORA_IPC__.invoke('record', {})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(webkit_web_view_get_uri(view()), start);
    EXPECT_FALSE(web.asked());
    EXPECT_EQ(recorded_, 1);
}

TEST_F(WindowTest, FramesGetNoBridgeAndForeignFramesNeverLoad) {
    LoopbackListener web;
    logging::CaptureSink logs;
    const auto outcome = js(
        "window.__violations = 0;"
        "document.addEventListener('securitypolicyviolation', () => ++window.__violations);"
        "const blank = document.createElement('iframe'); document.body.append(blank);"
        "const foreign = document.createElement('iframe'); foreign.src = '" + web.url() + "'; document.body.append(foreign);"
        "return typeof blank.contentWindow.__PELLORA_IPC__;");
    EXPECT_EQ(outcome, "undefined");
    // Either the policy or the navigation guard stops it; both leave a trace to wait for.
    ASSERT_TRUE(spin_until([&] {
        return !logs.with_message("Navigation away from the application refused").empty() ||
               js("return String(window.__violations);") != "0";
    }));
    EXPECT_FALSE(web.asked());
}

TEST_F(WindowTest, BridgeObjectCannotBeReplaced) {
    EXPECT_EQ(js("try { window.__PELLORA_IPC__ = {}; } catch (e) {}"
                 "try { window.__PELLORA_IPC__.invoke = null; } catch (e) {}"
                 "return typeof window.__PELLORA_IPC__.invoke;"),
              "function");
}

}  // namespace
}  // namespace pellora::shell::testing_support
