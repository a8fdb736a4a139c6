// Every C++ allocation of the program is counted, for the peak memory of an
// operation: link heap_count.cpp into the bench, which replaces the global
// operator new and delete.
#pragma once

#include <cstddef>

namespace mo::bench {

// Starts a new high-water mark at the bytes the heap holds now, and returns
// them.
size_t restart_heap_peak();
// The most bytes the heap has held since the last restart.
size_t heap_peak();

}  // namespace mo::bench
