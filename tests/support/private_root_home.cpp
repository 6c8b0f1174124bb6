// Linked into test programs that run commands as root: root's preference files live in root's own
// home from the password database, so before anything else starts (threads included) the process
// moves into a mount namespace of its own with an empty, private root home.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct PrivateRootHome {
    PrivateRootHome() {
        if (::geteuid() != 0) return;  // an ordinary user's files follow XDG_DATA_HOME
        const passwd* root = ::getpwuid(0);
        const bool isolated = root != nullptr && ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("tmpfs", root->pw_dir, "tmpfs", 0, "mode=0700") == 0;
        if (!isolated) {
            std::fputs("cannot give the tests a private root home; refusing to touch the real one\n", stderr);
            std::_Exit(1);
        }
    }
};

const PrivateRootHome private_root_home;

}  // namespace
