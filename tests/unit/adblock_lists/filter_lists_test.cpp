#include "adblock/lists/filter_lists.hpp"
#include "adblock/lists/text_decoding.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace pellora::adblock::lists {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFilename, StemsOfCatalogueNamesAndOtherScripts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Anti-Adblock Killer", "anti-adblock_killer"},
        {"AdGuard Base", "adguard_base"},
        {"uBlock Filters", "ublock_filters"},
        {"a_b.c/d", "a_b_c_d"},
        {"Ärger Liste", "ärger_liste"},
        {"ΣΥΝΟΛΟ", "συνολο"},
        {"x", "x"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(sanitize_filename(name), stem) << name;
    for (const CatalogueRow& row : FILTER_CATALOGUE) EXPECT_FALSE(sanitize_filename(row.name).empty());
}

TEST(CountRuleLines, CommentsHeadersAndBlankLinesDoNotCount) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"[Adblock Plus 2.0]\n! Title: x\n||a^\n", 1},
        {"   \n\t\n||a^\r\n||b^", 2},
        {"   ! indented comment\n  [header\n  ##.ad  \n", 1},
        {"||a^\n||b^\n||c^\n||d^\n||e^\n||f^\n||g^\n||h^\n||i^\n||j^\n", 10},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(count_rule_lines(text), count) << text;
}

TEST(DecodeBody, Utf8ByDefaultLatin1WhenNamedInvalidBytesReplaced) {
    EXPECT_EQ(decode_body("||caf\xc3\xa9.example^", ""), "||caf\xc3\xa9.example^");
    EXPECT_EQ(decode_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("a\xffz", "text/plain"), "a\xef\xbf\xbdz");
    EXPECT_EQ(decode_body("a\xe2\x82", "text/plain; charset=utf-8"), "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(FilterCatalogue, LevelsSelectRowsInTableOrder) {
    ASSERT_EQ(FILTER_CATALOGUE.size(), 17u);
    std::size_t basic = 0, standard = 0;
    for (const CatalogueRow& row : FILTER_CATALOGUE) {
        basic += row.level == FilterLevel::Basic;
        standard += row.level != FilterLevel::Strict;
        EXPECT_TRUE(row.url.starts_with("https://")) << row.name;
    }
    EXPECT_EQ(basic, 2u);
    EXPECT_EQ(standard, 10u);
    EXPECT_EQ(filter_level_from_string("Strict"), FilterLevel::Strict);
    EXPECT_EQ(filter_level_from_string("strict"), std::nullopt);
}

class ListFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = fs::temp_directory_path() / ("pellora-lists-" + std::to_string(std::random_device{}()));
        fs::create_directories(data_);
    }
    void TearDown() override { fs::remove_all(data_); }

    runtime::Runtime runtime_{2};
    fs::path data_;
};

TEST_F(ListFilesTest, EmbeddedListIsWrittenOnceAndNeverOverwritten) {
    FilterListManager manager(data_, {});
    EXPECT_EQ(manager.level, FilterLevel::Standard);
    EXPECT_EQ(manager.lists_dir, data_ / "adblock" / "filter_lists");
    ASSERT_TRUE(runtime_.block_on(manager.ensure_embedded_list()).has_value());
    const fs::path path = manager.lists_dir / "_embedded_minimal.txt";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, EMBEDDED_MINIMAL_LIST);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 92);
    EXPECT_EQ(count_rule_lines(text), 66u);

    std::ofstream(path, std::ios::trunc) << "";
    ASSERT_TRUE(runtime_.block_on(manager.ensure_embedded_list()).has_value());
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(ListFilesTest, EnsureEmbeddedListFailsWhenTheDirectoryCannotBeMade) {
    std::ofstream(data_ / "adblock") << "a file where the directory should be";
    FilterListManager manager(data_, {});
    auto result = runtime_.block_on(manager.ensure_embedded_list());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to create filter lists directory");
}

TEST_F(ListFilesTest, HasListsOnDiskOnlyForRegularTxtFilesNotStartingWithUnderscore) {
    FilterListManager manager(data_, {});
    EXPECT_FALSE(runtime_.block_on(manager.has_lists_on_disk()));
    fs::create_directories(manager.lists_dir);
    std::ofstream(manager.lists_dir / "_embedded_minimal.txt") << "x";
    std::ofstream(manager.lists_dir / "easylist.tmp") << "x";
    fs::create_directory(manager.lists_dir / "folder.txt");
    EXPECT_FALSE(runtime_.block_on(manager.has_lists_on_disk()));
    std::ofstream(manager.lists_dir / "my own.txt") << "";
    EXPECT_TRUE(runtime_.block_on(manager.has_lists_on_disk()));
}

}  // namespace
}  // namespace pellora::adblock::lists
