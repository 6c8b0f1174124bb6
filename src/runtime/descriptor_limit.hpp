#pragma once

#include <cstddef>

namespace pellora::runtime {

// The soft limit on open descriptors raised to the hard one: the soft limit a process inherits
// (often 1024) is no bound of ours, and running out mid-way leaves system changes undone.
void raise_descriptor_limit();

// Descriptors this process may still open: the soft limit less those open now.
std::size_t descriptors_left();

}  // namespace pellora::runtime
