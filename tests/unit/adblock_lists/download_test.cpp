#include "adblock/engine/filter_engine.hpp"
#include "adblock/lists/curl_list_fetcher.hpp"
#include "adblock/lists/filter_lists.hpp"

#include "https_publisher.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace pellora::adblock::lists {
namespace {

namespace fs = std::filesystem;

std::string rules(int count) {
    std::string text = "[Adblock Plus 2.0]\n! Title: test\n";
    for (int i = 0; i < count; ++i) text += "||ad" + std::to_string(i) + ".example^\n";
    return text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = fs::temp_directory_path() / ("pellora-download-" + std::to_string(std::random_device{}()));
        fs::create_directories(data_);
        for (const CatalogueRow& row : FILTER_CATALOGUE) {
            publisher_.set("/" + sanitize_filename(row.name), {200, rules(20)});
        }
    }
    void TearDown() override { fs::remove_all(data_); }

    FilterListManager manager(FilterLevel level = FilterLevel::Standard) {
        FilterListManager m(data_, CurlListFetcher::factory(publisher_.ca_pem()));
        m.level = level;
        for (FilterListSource& source : m.sources) source.url = publisher_.url("/" + sanitize_filename(source.name));
        return m;
    }
    Result<std::uint32_t> download(FilterListManager& m) { return runtime_.block_on(m.download_all()); }
    // The count written, or -1 when the download failed as a whole.
    long long written(FilterListManager& m) {
        auto result = download(m);
        return result ? static_cast<long long>(*result) : -1;
    }
    fs::path file(std::string_view name, std::string_view ext = ".txt") const {
        return data_ / "adblock" / "filter_lists" / (sanitize_filename(name) + std::string(ext));
    }

    runtime::Runtime runtime_{2};
    HttpsPublisher publisher_;
    fs::path data_;
};

TEST_F(DownloadTest, LevelsDownloadTheirRowsInTableOrder) {
    for (auto [level, count] : {std::pair{FilterLevel::Basic, 2LL}, {FilterLevel::Standard, 10LL}, {FilterLevel::Strict, 17LL}}) {
        const std::size_t before = publisher_.requested_paths().size();
        auto m = manager(level);
        logging::CaptureSink sink;
        ASSERT_EQ(written(m), count);
        const auto paths = publisher_.requested_paths();
        ASSERT_EQ(static_cast<long long>(paths.size() - before), count);
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            EXPECT_EQ(paths[before + i], "/" + sanitize_filename(FILTER_CATALOGUE[i].name));
        }
        const auto done = sink.with_message("Filter list download complete");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("downloaded"), std::to_string(count));
        EXPECT_EQ(done[0].field("total"), "17");
        EXPECT_EQ(done[0].field("level"), std::string(to_string(level)));
    }
    EXPECT_EQ(read(file("Anti-Adblock Killer")), rules(20));
    EXPECT_FALSE(fs::exists(file("EasyList", ".tmp")));
}

TEST_F(DownloadTest, EverySkipPathIsLoggedAndSkipped) {
    publisher_.set("/easylist", {200, rules(10)});                        // exactly 10: accepted
    publisher_.set("/easyprivacy", {200, rules(9)});                      // 9: skipped, old file stays
    publisher_.set("/adguard_base", {404, "gone"});
    publisher_.set("/adguard_tracking", {204, ""});
    publisher_.set("/extra_annoyances", {200, ""});
    publisher_.set("/adguard_annoyances", {200, "", "", true});           // connection dropped
    publisher_.set("/ublock_filters", {299, rules(11)});                  // any 2xx counts
    fs::create_directories(file("EasyPrivacy").parent_path());
    std::ofstream(file("EasyPrivacy")) << "old list";
    fs::create_directory(file("uBlock Annoyances", ".tmp"));              // the temporary file cannot be written
    fs::create_directories(file("uBlock Privacy") / "occupied");          // the rename target is a full directory

    auto m = manager();
    m.sources[9].url = "http://127.0.0.1:1/ublock_badware";               // not HTTPS
    logging::CaptureSink sink;
    ASSERT_EQ(written(m), 2);

    EXPECT_EQ(read(file("EasyList")), rules(10));
    EXPECT_EQ(read(file("uBlock Filters")), rules(11));
    EXPECT_EQ(read(file("EasyPrivacy")), "old list");
    auto field = [&](std::string_view message, std::string_view name) {
        const auto records = sink.with_message(message);
        return records.size() == 1 ? records[0].field(name) : std::nullopt;
    };
    EXPECT_EQ(field("Filter list has too few rules, skipping", "rules"), "9");
    EXPECT_EQ(field("Filter list download returned non-200 status", "status"), "404");
    EXPECT_EQ(sink.with_message("Filter list empty").size(), 2u);
    ASSERT_EQ(sink.with_message("Failed to download filter list").size(), 2u);
    EXPECT_EQ(sink.with_message("Failed to download filter list")[0].field("name"), "AdGuard Annoyances");
    EXPECT_EQ(sink.with_message("Failed to download filter list")[1].field("name"), "uBlock Badware");
    EXPECT_EQ(field("Failed to write filter list", "name"), "uBlock Annoyances");
    EXPECT_EQ(field("Failed to rename filter list file", "name"), "uBlock Privacy");
    EXPECT_FALSE(fs::exists(file("uBlock Privacy", ".tmp")));
    EXPECT_EQ(sink.with_message("Filter list downloaded").size(), 2u);
}

TEST_F(DownloadTest, AListPastTheSizeBoundIsSkipped) {
    std::string huge = rules(20);
    huge.resize(engine::kMaxFilterListBytes + 1, '!');
    publisher_.set("/easylist", {200, std::move(huge)});
    auto m = manager(FilterLevel::Basic);
    logging::CaptureSink sink;
    EXPECT_EQ(written(m), 1);  // the other list of the level
    EXPECT_FALSE(fs::exists(file("EasyList")));
    const auto failures = sink.with_message("Failed to download filter list");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("error"), "list larger than " + std::to_string(engine::kMaxFilterListBytes) + " bytes");
}

TEST_F(DownloadTest, NothingWrittenStillReportsCompletion) {
    for (const CatalogueRow& row : FILTER_CATALOGUE) publisher_.set("/" + sanitize_filename(row.name), {500, "down"});
    auto m = manager(FilterLevel::Basic);
    logging::CaptureSink sink;
    EXPECT_EQ(written(m), 0);
    ASSERT_EQ(sink.with_message("Filter list download complete").size(), 1u);
    EXPECT_EQ(sink.with_message("Filter list download complete")[0].field("downloaded"), "0");
}

TEST_F(DownloadTest, DirectoryAndClientFailuresFailTheWholeDownload) {
    auto no_client = FilterListManager(data_, [](std::chrono::seconds) -> Result<std::unique_ptr<ListFetcher>> {
        return AppError::other("no TLS");
    });
    auto result = download(no_client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to create HTTP client");

    fs::remove_all(data_);
    std::ofstream(data_) << "a file where the data directory should be";
    auto m = manager();
    result = download(m);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to create filter lists directory");
    fs::remove(data_);
}

TEST_F(DownloadTest, UntrustedPublisherIsATransportFailure) {
    FilterListManager m(data_, CurlListFetcher::factory(std::nullopt));  // system roots: our test CA is unknown
    m.level = FilterLevel::Basic;
    for (FilterListSource& source : m.sources) source.url = publisher_.url("/" + sanitize_filename(source.name));
    logging::CaptureSink sink;
    EXPECT_EQ(written(m), 0);
    EXPECT_EQ(sink.with_message("Failed to download filter list").size(), 2u);
}

TEST_F(DownloadTest, ConcurrentDownloadsIntoOneDirectoryDoNotInterleave) {
    auto first = manager(FilterLevel::Basic);
    auto second = manager(FilterLevel::Basic);
    fs::create_directories(first.lists_dir);
    auto a = boost::asio::co_spawn(runtime_.executor(), first.download_all(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(runtime_.executor(), second.download_all(), boost::asio::use_future);
    EXPECT_EQ(a.get().value(), 2u);
    EXPECT_EQ(b.get().value(), 2u);
    const auto paths = publisher_.requested_paths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths, (std::vector<std::string>{"/easylist", "/easyprivacy", "/easylist", "/easyprivacy"}));
}

}  // namespace
}  // namespace pellora::adblock::lists
