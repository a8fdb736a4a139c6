// The processor time a piece of work takes on the calling thread: for
// tests that weigh two spellings of the same input against each other on
// the same machine, never against a clock.
#pragma once

#include <time.h>

#include <utility>

namespace mo::test {

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `work` and returns the processor time it took, in seconds.
template <class Work>
double cpu_seconds_of(Work&& work) {
  const double start = thread_cpu_seconds();
  std::forward<Work>(work)();
  return thread_cpu_seconds() - start;
}

}  // namespace mo::test
