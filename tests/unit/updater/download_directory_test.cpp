#include "private_tmp.hpp"
#include "updater_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pellora::updater {
namespace {

namespace fs = std::filesystem;
using testing::in_private_tmp;
using testing::read_file;
using testing::write_file;

constexpr uid_t other_user = 65534;
const fs::path shared_tmp = "/tmp";
const fs::path download_dir = shared_tmp / "pellora-updates";

// What another local user may have put at the directory's name before the first download.
struct Attack {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // empty: the download succeeds
    std::function<std::string()> afterwards;  // "" when nothing leaked
};

std::string check_untouched(const fs::path& path, const std::string& content) {
    return read_file(path) == content ? "" : path.string() + " was changed";
}

TEST(DownloadDirectoryAttacks, PreparedNamesInTheSharedTemporaryDirectory) {
    const std::vector<Attack> attacks = {
        {"a directory of another user",
         [] {
             fs::create_directory(download_dir);
             fs::permissions(download_dir, fs::perms::all);
             (void)::chown(download_dir.c_str(), other_user, other_user);
         },
         "Failed to create temp directory: /tmp/pellora-updates belongs to another user (uid 65534)",
         [] { return fs::is_empty(download_dir) ? "" : std::string("a file was written into it"); }},
        {"a symbolic link to a directory of ours",
         [] {
             fs::create_directory(shared_tmp / "elsewhere");
             fs::create_directory_symlink(shared_tmp / "elsewhere", download_dir);
         },
         "Failed to create temp directory: /tmp/pellora-updates is a symbolic link",
         [] { return fs::is_empty(shared_tmp / "elsewhere") ? "" : std::string("written through the link"); }},
        {"a dangling symbolic link",
         [] { fs::create_directory_symlink(shared_tmp / "planted", download_dir); },
         "Failed to create temp directory: /tmp/pellora-updates is a symbolic link",
         [] { return fs::exists(shared_tmp / "planted") ? "the link's target was created" : ""; }},
        {"a regular file",
         [] { write_file(download_dir, "x"); },
         "Failed to create temp directory: /tmp/pellora-updates is not a directory",
         [] { return check_untouched(download_dir, "x"); }},
        {"our own directory left open, with a link at the file's name",
         [] {
             fs::create_directory(download_dir);
             fs::permissions(download_dir, fs::perms::all);
             write_file(shared_tmp / "victim", "keep");
             fs::create_symlink(shared_tmp / "victim", download_dir / "p.deb");
         },
         "",
         [] {
             if (auto changed = check_untouched(shared_tmp / "victim", "keep"); !changed.empty()) return changed;
             if (fs::is_symlink(download_dir / "p.deb")) return std::string("the link is still there");
             struct stat info {};
             ::stat(download_dir.c_str(), &info);
             return (info.st_mode & 07777) == 0700 ? "" : fmt::format("mode {:o}", info.st_mode & 07777);
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        EXPECT_TRUE(in_private_tmp([&]() -> std::string {
            attack.prepare();
            testing::UpdaterHarness harness(shared_tmp);
            harness.announce("/downloads/p.deb", {.body = "installer"});
            auto path = harness.download("/downloads/p.deb", "p.deb");
            if (attack.error.empty() && !path) return "download failed: " + path.error().message;
            if (!attack.error.empty()) {
                if (path) return "download succeeded into " + *path;
                if (path.error().message != attack.error) return "wrong error: " + path.error().message;
            } else if (read_file(*path) != "installer") {
                return "wrong content";
            }
            return attack.afterwards();
        }));
    }
}

}  // namespace
}  // namespace pellora::updater
