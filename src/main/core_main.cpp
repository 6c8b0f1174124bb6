#include "app/core.hpp"

int main() { return pellora::core_entry(); }
