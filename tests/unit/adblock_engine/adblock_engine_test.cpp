#include "adblock/engine/adblock_engine.hpp"

#include "adblock/engine/builtin_rules.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace pellora::adblock::engine {
namespace {

namespace fs = std::filesystem;

class AdblockEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pellora-engine-" + std::to_string(std::random_device{}()));
        lists_ = dir_ / "adblock" / "filter_lists";
        fs::create_directories(lists_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(std::string_view name, std::string_view text) {
        std::ofstream(lists_ / name, std::ios::binary) << text;
    }
    std::uint64_t load(AdblockEngine& engine) {
        auto result = runtime_.block_on(engine.load_from_disk());
        EXPECT_TRUE(result.has_value());
        return result ? *result : 0;
    }
    NetworkDecision check(AdblockEngine& engine, std::string url, std::string source = "", std::string type = "script") {
        return runtime_.block_on(engine.check_network_request(std::move(url), std::move(source), std::move(type)));
    }

    runtime::Runtime runtime_{2};
    fs::path dir_;
    fs::path lists_;
};

TEST_F(AdblockEngineTest, NewEngineBlocksAndHidesNothing) {
    AdblockEngine engine(lists_);
    EXPECT_FALSE(check(engine, "https://ads.example.com/").blocked);
    EXPECT_TRUE(runtime_.block_on(engine.get_cosmetic_filters("https://example.com/")).hide_selectors.empty());
}

TEST_F(AdblockEngineTest, LoadCountsEveryLineOfEveryRegularFile) {
    write("easylist.txt", "! comment\n||ads.example.com^\n\n##div[id^=\"ad\"]\n");
    write("stale.tmp", "||stale.example^\n");
    write("_embedded_minimal.txt", "||embedded.example^");
    write("comments.txt", "!1\n!2\n!3\n!4\n!5\n!6\n!7\n!8\n!9\n!10\n");
    fs::create_directory(lists_ / "subdir");
    logging::CaptureSink sink;
    AdblockEngine engine(lists_);
    EXPECT_EQ(load(engine), 4u + 1u + 1u + 10u);
    EXPECT_EQ(sink.with_message("Loaded filter list").size(), 4u);
    ASSERT_EQ(sink.with_message("Adblock engine loaded with filter rules").size(), 1u);
    EXPECT_EQ(sink.with_message("Adblock engine loaded with filter rules")[0].field("total_rules"), "16");

    const NetworkDecision ads = check(engine, "https://ads.example.com/x.js");
    EXPECT_TRUE(ads.blocked);
    EXPECT_EQ(ads.filter, "||ads.example.com^");
    EXPECT_TRUE(check(engine, "https://stale.example/").blocked);
    EXPECT_TRUE(check(engine, "https://embedded.example/").blocked);
    EXPECT_FALSE(check(engine, "ads.example.com:443").blocked);
}

TEST_F(AdblockEngineTest, MissingOrEmptyDirectoryKeepsThePreviousEngine) {
    write("list.txt", "||ads.example.com^\n");
    AdblockEngine engine(lists_);
    ASSERT_EQ(load(engine), 1u);
    fs::remove(lists_ / "list.txt");
    EXPECT_EQ(load(engine), 0u);
    EXPECT_TRUE(check(engine, "https://ads.example.com/").blocked);

    fs::remove_all(lists_);
    logging::CaptureSink sink;
    EXPECT_EQ(load(engine), 0u);
    ASSERT_EQ(sink.with_message("Filter lists directory does not exist").size(), 1u);
    EXPECT_EQ(sink.with_message("Filter lists directory does not exist")[0].field("dir"), lists_.string());
    EXPECT_TRUE(check(engine, "https://ads.example.com/").blocked);
}

TEST_F(AdblockEngineTest, NonUtf8FileIsSkippedOthersLoad) {
    write("good.txt", "||good.example^\n");
    write("bad.txt", std::string("||bad.example^\n\xff\xfe\n", 18));
    logging::CaptureSink sink;
    AdblockEngine engine(lists_);
    EXPECT_EQ(load(engine), 1u);
    EXPECT_EQ(sink.with_message("Failed to read filter list, skipping").size(), 1u);
    EXPECT_TRUE(check(engine, "https://good.example/").blocked);
    EXPECT_FALSE(check(engine, "https://bad.example/").blocked);
}

TEST_F(AdblockEngineTest, AFilePastTheSizeBoundIsSkippedOthersLoad) {
    write("good.txt", "||good.example^\n");
    std::string huge = "||huge.example^\n";
    huge.resize(kMaxFilterListBytes + 1, '!');
    write("huge.txt", huge);
    logging::CaptureSink sink;
    AdblockEngine engine(lists_);
    EXPECT_EQ(load(engine), 1u);
    const auto skipped = sink.with_message("Failed to read filter list, skipping");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("error"), "file larger than " + std::to_string(kMaxFilterListBytes) + " bytes");
    EXPECT_FALSE(check(engine, "https://huge.example/").blocked);
}

TEST_F(AdblockEngineTest, WhitelistNeverUnblocksDohEndpoints) {
    AdblockEngine engine(lists_);
    runtime_.block_on(engine.load_builtin_doh_rules());
    std::ifstream doh(lists_ / kBuiltinDohFile);
    std::string text((std::istreambuf_iterator<char>(doh)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, BUILTIN_DOH_RULES);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);

    runtime_.block_on(engine.set_whitelist({"dns.google", "cloudflare-dns.com"}));
    const NetworkDecision doh_request = check(engine, "https://dns.google/dns-query?dns=AAAB", "", "xmlhttprequest");
    EXPECT_TRUE(doh_request.blocked);
    EXPECT_EQ(doh_request.filter, "||dns.google/dns-query$xmlhttprequest,important");
    EXPECT_TRUE(check(engine, "https://cloudflare-dns.com/dns-query", "", "xmlhttprequest").blocked);
    EXPECT_FALSE(check(engine, "https://dns.google/dns-query", "", "document").blocked);
}

TEST_F(AdblockEngineTest, WhitelistLetsTheDomainThroughButNotWhatItsPagesLoad) {
    write("list.txt", "||ads.shop.example^\n||tracker.example^\n##div[id^=\"ad\"]\n");
    AdblockEngine engine(lists_);
    runtime_.block_on(engine.set_whitelist({"shop.example"}));
    std::ifstream in(lists_ / kCustomWhitelistFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "@@||shop.example^");

    EXPECT_FALSE(check(engine, "https://ads.shop.example/banner.js").blocked);
    EXPECT_TRUE(check(engine, "https://tracker.example/t.js", "https://shop.example/").blocked);
    EXPECT_THAT(runtime_.block_on(engine.get_cosmetic_filters("https://shop.example/")).hide_selectors,
                ::testing::ElementsAre("div[id^=\"ad\"]"));

    runtime_.block_on(engine.set_whitelist({"a.example", "b.example"}));
    std::ifstream two(lists_ / kCustomWhitelistFile);
    std::string joined((std::istreambuf_iterator<char>(two)), std::istreambuf_iterator<char>());
    EXPECT_EQ(joined, "@@||a.example^\n@@||b.example^");

    logging::CaptureSink sink;
    runtime_.block_on(engine.set_whitelist({}));
    EXPECT_FALSE(fs::exists(lists_ / kCustomWhitelistFile));
    EXPECT_TRUE(check(engine, "https://ads.shop.example/banner.js").blocked);
    runtime_.block_on(engine.set_whitelist({}));
    for (const auto& record : sink.records()) EXPECT_NE(record.level, logging::Level::Warn) << record.message;
}

}  // namespace
}  // namespace pellora::adblock::engine
