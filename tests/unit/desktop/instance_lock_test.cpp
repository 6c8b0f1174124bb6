// One core on the machine: the lock and the descriptor limit the core takes at start.
#include "app/instance_lock.hpp"
#include "runtime/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace pellora::app {
namespace {

struct LockDir {
    std::filesystem::path dir;
    LockDir() {
        char pattern[] = "/tmp/pellora-lock-test-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    ~LockDir() { std::filesystem::remove_all(dir); }
    std::filesystem::path file() const { return dir / "pellora" / "core.lock"; }
};

TEST(InstanceLock, ASecondCoreIsRefusedUntilTheFirstAndItsChildrenAreGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the lock directory must be root's";
    LockDir where;
    auto first = InstanceLock::acquire(where.file());
    ASSERT_TRUE(first) << first.error().message();
    auto second = InstanceLock::acquire(where.file());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Another Pellora core is already running on this machine");

    // A child forked meanwhile (the guardian) keeps it until it ends.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    { auto gone = std::move(*first); }
    EXPECT_FALSE(InstanceLock::acquire(where.file())) << "the child still holds it";
    ::close(release[1]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(InstanceLock, ADirectoryOthersCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the lock directory must be root's";
    LockDir where;
    std::filesystem::create_directory(where.file().parent_path());
    ::chmod(where.file().parent_path().c_str(), 0777);
    auto refused = InstanceLock::acquire(where.file());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), where.file().parent_path().string() + " is not root's own directory");
    std::filesystem::remove(where.file().parent_path());
    std::filesystem::create_directory_symlink("/tmp", where.file().parent_path());
    EXPECT_FALSE(InstanceLock::acquire(where.file()));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_LT(runtime::descriptors_left(), 256u);
    runtime::raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace pellora::app
