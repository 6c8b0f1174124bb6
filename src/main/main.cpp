#include "desktop/entry.hpp"

int main(int argc, char** argv) { return pellora::desktop::program_entry(argc, argv); }
