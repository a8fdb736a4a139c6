// A helper program run as a child process, watched line by line on its
// standard output and ended with SIGKILL, the way a crash or a power cut
// ends the program: for tests that stop the core at a chosen point and then
// look at what a restart finds. Standard error is left to the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mo::testing {

class HeldProcess {
 public:
  // Starts `program` with `args`; started() says whether that worked.
  HeldProcess(const std::string& program, const std::vector<std::string>& args);
  ~HeldProcess();  // kills and reaps a child still running
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits (real time, up to `limit`) for a line equal to `line`; false when
  // the child ended or the time ran out first.
  bool wait_for_line(std::string_view line,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL, then reaps the child.
  void kill();
  // Waits for the child to end by itself; its exit code (-1 when a signal ended it).
  int wait();
  // Everything it printed so far.
  const std::string& output() const { return out_; }

 private:
  // Reads what is there within `ms`; false at end of output.
  bool read_some(int ms);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// The kill tests' helper program (tests/hold), built with the tests.
inline const char* core_hold_program() {
#ifdef MO_CORE_HOLD_PROGRAM
  return MO_CORE_HOLD_PROGRAM;
#else
  return "mo-core-hold";
#endif
}

}  // namespace mo::testing
