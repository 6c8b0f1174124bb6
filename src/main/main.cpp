#include "logging/log.hpp"

#include <cstdio>

int main() {
    // The window shell and privilege elevation are not built yet; say so instead of pretending.
    std::fprintf(stderr, "pellora: the desktop application is not built yet; see README.md\n");
    return 1;
}
