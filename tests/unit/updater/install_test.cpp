#include "private_tmp.hpp"
#include "updater_fixture.hpp"

#include "logging/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace pellora::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TemporaryRoot;
using testing::read_file;
using testing::write_file;

constexpr uid_t other_user = 65534;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Waits for a file a detached child writes; the test fails on its content, never on the time taken.
std::string wait_for_file(const fs::path& path, std::string_view until = "") {
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) {
            std::string text = read_file(path);
            if (text.find(until) != std::string::npos) return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(path);
}

void write_stub(const fs::path& path, const std::string& script) {
    write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
}

// Stub programs on PATH that write their arguments, one a line, to record files beside them.
struct Stubs {
    Stubs() {
        fs::create_directory(bin());
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    fs::path bin() const { return root.path() / "bin"; }
    fs::path record(const std::string& program) const { return root.path() / (program + ".args"); }

    void add(const std::string& program, const std::string& then = "") {
        write_stub(bin() / program,
                   fmt::format("for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >>'{}'\n{}", record(program).string(), then));
    }

    TemporaryRoot root;
};

// A finished download of `content` under `name`, through the update check and the download.
fs::path downloaded(testing::UpdaterHarness& harness, const std::string& name, const std::string& content = "pkg") {
    harness.announce("/downloads/" + name, {.body = content}, name);
    auto path = harness.download("/downloads/" + name, name);
    if (!path) throw std::runtime_error("download failed: " + path.error().message);
    return *path;
}

using InstallHarness = testing::UpdaterHarness;

TEST(UpdateInstall, PackageGoesToDpkgThroughPkexecWithoutWaitingForIt) {
    Stubs stubs;
    const fs::path release = stubs.root.path() / "answer-the-prompt";
    stubs.add("pkexec", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\necho 'dpkg: error processing archive' >&2\nexit 1",
                                    release.string()));
    logging::CaptureSink logs;
    InstallHarness harness;
    const fs::path package = downloaded(harness, "pellora_0.2.0_amd64.deb");
    auto installed = harness.install(package.string());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_THAT(lines_of(wait_for_file(stubs.record("pkexec"), package.string())),
                ElementsAre(stubs.bin() / "pkexec", "dpkg", "-i", package.string()));
    EXPECT_TRUE(logs.with_message("Package installation failed").empty());  // the prompt is still open

    write_file(release, "");
    for (int i = 0; i < 1000 && logs.with_message("Package installation failed").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto failed = logs.with_message("Package installation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("path"), package.string());
    EXPECT_EQ(failed[0].field("status"), "exit code 1");
    EXPECT_THAT(failed[0].field("stderr").value_or(""), ::testing::HasSubstr("dpkg: error processing archive"));
    EXPECT_EQ(logs.with_message("Launching installer").size(), 1u);
}

TEST(UpdateInstall, AppImageIsMadeExecutableAndRunFromTheCheckedFile) {
    Stubs stubs;
    stubs.add("chmod", "exec /bin/chmod \"$@\"");
    InstallHarness harness;
    const fs::path image = downloaded(harness, "Pellora-0.2.0.AppImage", read_file(INSTALLER_STUB));
    const fs::path record = stubs.root.path() / "appimage.run";
    ::setenv("STUB_RECORD", record.c_str(), 1);
    auto installed = harness.install(image.string());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_THAT(lines_of(read_file(stubs.record("chmod"))), ElementsAre(stubs.bin() / "chmod", "+x", image.string()));
    auto run = lines_of(wait_for_file(record, "argv[0]"));
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // One program name and no arguments, run from the very file that was checked.
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], fmt::format("inode={}", info.st_ino));
    EXPECT_THAT(run[1], ::testing::StartsWith("argv[0]="));
}

TEST(UpdateInstall, AppImageSwappedWhileBeingMadeExecutableNeverRuns) {
    Stubs stubs;
    InstallHarness harness;
    const fs::path image = downloaded(harness, "p.AppImage", read_file(INSTALLER_STUB));
    const fs::path swap = harness.root.path() / "swap";
    write_file(swap, read_file(INSTALLER_STUB));
    stubs.add("chmod", fmt::format("/bin/chmod +x '{0}'; mv -f '{0}' \"$2\"; /bin/chmod \"$@\"", swap.string()));
    const fs::path record = stubs.root.path() / "appimage.run";
    ::setenv("STUB_RECORD", record.c_str(), 1);
    auto installed = harness.install(image.string());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Failed to launch AppImage: the file was replaced");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));
}

TEST(UpdateInstall, RefusalsAndUnsupportedFormats) {
    Stubs stubs;
    stubs.add("pkexec");
    stubs.add("chmod");
    InstallHarness harness;
    const fs::path directory = harness.updater.download_directory();
    downloaded(harness, "x.deb");
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {(directory / "Pellora.appimage").string(), "Unsupported installer format: .appimage"},
        {(directory / "pellora").string(), "Unsupported installer format: ."},
        {(directory / "pellora.tar.gz").string(), "Unsupported installer format: .gz"},
        {(directory / "gone.deb").string(), "Update file not found: " + (directory / "gone.deb").string()},
        {(harness.root.path() / "x.deb").string(),
         fmt::format("Refusing to install a file outside {}: {}", directory.string(), (harness.root.path() / "x.deb").string())},
        {(directory / ".." / "pellora-updates" / "x.deb").string(),
         fmt::format("Refusing to install a file outside {}: {}/../pellora-updates/x.deb", directory.string(), directory.string())},
        {(directory / "sub" / "x.deb").string(),
         fmt::format("Refusing to install a file outside {}: {}/sub/x.deb", directory.string(), directory.string())},
        {directory.string() + "/", fmt::format("Refusing to install a file outside {}: {}/", directory.string(), directory.string())},
    };
    for (const auto& name : {"Pellora.appimage", "pellora", "pellora.tar.gz"}) downloaded(harness, name);
    for (const auto& c : cases) {
        auto installed = harness.install(c.path);
        ASSERT_FALSE(installed) << c.path;
        EXPECT_EQ(installed.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(stubs.record("pkexec")));
    EXPECT_FALSE(fs::exists(stubs.record("chmod")));
}

// Only the file a download completed, unchanged since, goes to the installer.
TEST(UpdateInstall, OnlyACompletedDownloadIsInstalled) {
    Stubs stubs;
    stubs.add("pkexec");
    InstallHarness harness;
    const auto not_completed = [](const fs::path& path) {
        return fmt::format("Refusing to install {}: the download has not completed", path.string());
    };

    auto directory = DownloadDirectory::create(harness.directory().parent_path()).value();
    const fs::path placed = directory.path() / "placed.deb";
    (void)directory.create_file("placed.deb").value();
    write_file(placed, "pkg");
    auto installed = harness.install(placed.string());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, not_completed(placed));

    const fs::path changed = downloaded(harness, "changed.deb");
    std::ofstream(changed, std::ios::app) << "more";
    installed = harness.install(changed.string());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, not_completed(changed));

    // A download that has written part of the file and then waits for the site, which fell silent.
    InstallHarness stalled({}, std::chrono::seconds(2));
    stalled.site.serve_file("/downloads/slow.deb", {.body = std::string(64 * 1024, 'p'), .chunk_size = 4096,
                                                    .stall_after = 8192});
    stalled.announce_only("/downloads/slow.deb", 64 * 1024, "slow.deb");
    const fs::path slow = stalled.directory() / "slow.deb";
    std::thread download([&] { EXPECT_FALSE(stalled.download("/downloads/slow.deb", "slow.deb")); });
    for (int i = 0; i < 1000 && !(fs::exists(slow) && fs::file_size(slow) >= 8192); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    installed = stalled.install(slow.string());
    download.join();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, not_completed(slow));
    EXPECT_FALSE(fs::exists(stubs.record("pkexec")));
}

TEST(UpdateInstall, MissingProgramsFailTheCommand) {
    Stubs stubs;  // an empty PATH directory first, then the system's, which has no pkexec here
    ::setenv("PATH", stubs.bin().c_str(), 1);
    InstallHarness harness;
    auto package = harness.install(downloaded(harness, "x.deb").string());
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().message, "Failed to install .deb package: Program not found: pkexec");
    auto image = harness.install(downloaded(harness, "x.AppImage").string());
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "Failed to chmod AppImage: Program not found: chmod");
}

// What may happen to the downloaded file, or its directory, between download and install.
TEST(UpdateInstall, SwappedFilesAreRefused) {
    struct Swap {
        std::string name;
        std::function<void(const fs::path& file)> apply;
        std::string reason;  // after "Refusing to install {path}: "
    };
    const std::vector<Swap> swaps = {
        {"a symbolic link to a file of ours",
         [](const fs::path& file) {
             write_file("/tmp/other.deb", "other");
             fs::remove(file);
             fs::create_symlink("/tmp/other.deb", file);
         },
         "it is a symbolic link"},
        {"a file of another user",
         [](const fs::path& file) { (void)::chown(file.c_str(), other_user, other_user); },
         "it belongs to another user (uid 65534)"},
        {"a directory",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         "it is not a regular file"},
        {"a FIFO",
         [](const fs::path& file) {
             fs::remove(file);
             ::mkfifo(file.c_str(), 0600);
         },
         "it is not a regular file"},
        {"the directory handed to another user",
         [](const fs::path& file) { (void)::chown(file.parent_path().c_str(), other_user, other_user); },
         "/var/cache/pellora-updates belongs to another user (uid 65534)"},
        {"the directory replaced by a link",
         [](const fs::path& file) {
             fs::rename(file.parent_path(), "/var/cache/moved");
             fs::create_directory_symlink("/var/cache/moved", file.parent_path());
         },
         "/var/cache/pellora-updates is a symbolic link"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        EXPECT_TRUE(testing::in_private_tmp([&]() -> std::string {
            Stubs stubs;
            stubs.add("pkexec");
            InstallHarness harness("/var/cache");
            const fs::path file = downloaded(harness, "x.deb");
            swap.apply(file);
            auto installed = harness.install(file.string());
            if (installed) return "installed";
            const std::string expected = "Refusing to install /var/cache/pellora-updates/x.deb: " + swap.reason;
            if (installed.error().message != expected) return "wrong error: " + installed.error().message;
            return fs::exists(stubs.record("pkexec")) ? "pkexec ran" : "";
        }));
    }
}

}  // namespace
}  // namespace pellora::updater
