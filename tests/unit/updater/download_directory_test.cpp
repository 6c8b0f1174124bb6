#include "private_tmp.hpp"
#include "updater_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellora::updater {
namespace {

namespace fs = std::filesystem;
using testing::in_private_tmp;
using testing::read_file;
using testing::write_file;

constexpr uid_t other_user = 65534;
const fs::path cache = "/var/cache";
const fs::path download_dir = cache / "pellora-updates";

// errno of mkdir(path) run as another account; 0 when it succeeded.
int mkdir_as_other_user(const fs::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(other_user, other_user, other_user) != 0 || ::setresuid(other_user, other_user, other_user) != 0) {
            ::_exit(255);
        }
        ::_exit(::mkdir(path.c_str(), 0777) == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(DownloadDirectory, LiesWhereNoOtherAccountCanTakeItsNameFirst) {
    EXPECT_TRUE(in_private_tmp([]() -> std::string {
        if (int error = mkdir_as_other_user(download_dir); error != EACCES) {
            return fmt::format("another account's mkdir gave {}", error);
        }
        testing::UpdaterHarness harness(cache);
        harness.announce("/downloads/p.deb", {.body = "installer"});
        auto path = harness.download("/downloads/p.deb", "p.deb");
        if (!path) return "download failed: " + path.error().message;
        if (*path != (download_dir / "p.deb").string()) return "downloaded to " + *path;
        struct stat info {};
        ::stat(download_dir.c_str(), &info);
        if (info.st_uid != 0 || (info.st_mode & 07777) != 0700) {
            return fmt::format("directory uid {} mode {:o}", info.st_uid, info.st_mode & 07777);
        }
        return mkdir_as_other_user(download_dir / "x") == EACCES ? "" : "another account could enter it";
    }));
}

TEST(DownloadDirectory, RootThatOthersCanWriteToIsRefused) {
    EXPECT_TRUE(in_private_tmp([]() -> std::string {
        fs::create_directory(cache / "shared");
        fs::permissions(cache / "shared", fs::perms::all | fs::perms::sticky_bit);
        fs::create_directory(cache / "theirs");
        (void)::chown((cache / "theirs").c_str(), other_user, other_user);
        const std::pair<fs::path, std::string> cases[] = {
            {"/tmp", "Failed to create temp directory: /tmp is writable by other users"},
            {cache / "shared", "Failed to create temp directory: /var/cache/shared is writable by other users"},
            {cache / "theirs", "Failed to create temp directory: /var/cache/theirs belongs to another user (uid 65534)"},
        };
        for (const auto& [root, error] : cases) {
            testing::UpdaterHarness harness(root);
            harness.announce("/downloads/p.deb", {.body = "installer"});
            auto path = harness.download("/downloads/p.deb", "p.deb");
            if (path) return "download succeeded into " + *path;
            if (path.error().message != error) return "wrong error: " + path.error().message;
            if (fs::exists(root / "pellora-updates")) return root.string() + "/pellora-updates was created";
        }
        return "";
    }));
}

// What an earlier run, or anyone with root, may have left at the directory's name.
struct Attack {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // empty: the download succeeds
    std::function<std::string()> afterwards;  // "" when nothing leaked
};

std::string check_untouched(const fs::path& path, const std::string& content) {
    return read_file(path) == content ? "" : path.string() + " was changed";
}

TEST(DownloadDirectoryAttacks, PreparedNamesAreRefusedOrRepaired) {
    const std::vector<Attack> attacks = {
        {"a directory of another user",
         [] {
             fs::create_directory(download_dir);
             fs::permissions(download_dir, fs::perms::all);
             (void)::chown(download_dir.c_str(), other_user, other_user);
         },
         "Failed to create temp directory: /var/cache/pellora-updates belongs to another user (uid 65534)",
         [] { return fs::is_empty(download_dir) ? "" : std::string("a file was written into it"); }},
        {"a symbolic link to a directory of ours",
         [] {
             fs::create_directory(cache / "elsewhere");
             fs::create_directory_symlink(cache / "elsewhere", download_dir);
         },
         "Failed to create temp directory: /var/cache/pellora-updates is a symbolic link",
         [] { return fs::is_empty(cache / "elsewhere") ? "" : std::string("written through the link"); }},
        {"a dangling symbolic link",
         [] { fs::create_directory_symlink(cache / "planted", download_dir); },
         "Failed to create temp directory: /var/cache/pellora-updates is a symbolic link",
         [] { return fs::exists(cache / "planted") ? "the link's target was created" : ""; }},
        {"a regular file",
         [] { write_file(download_dir, "x"); },
         "Failed to create temp directory: /var/cache/pellora-updates is not a directory",
         [] { return check_untouched(download_dir, "x"); }},
        {"our own directory left open, with a link at the file's name",
         [] {
             fs::create_directory(download_dir);
             fs::permissions(download_dir, fs::perms::all);
             write_file(cache / "victim", "keep");
             fs::create_symlink(cache / "victim", download_dir / "p.deb");
         },
         "",
         [] {
             if (auto changed = check_untouched(cache / "victim", "keep"); !changed.empty()) return changed;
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
            testing::UpdaterHarness harness(cache);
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
