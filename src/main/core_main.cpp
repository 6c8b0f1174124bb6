#include "app/core.hpp"

int main(int argc, char** argv) { return pellora::core_entry({argv + 1, argv + argc}); }
