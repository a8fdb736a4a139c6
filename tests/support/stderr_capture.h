// Standard error sent to a temporary file for the life of the object, so a
// test can read the program's log lines.
#pragma once

#include <string>

namespace mo::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // puts standard error back
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // How many lines equal "[mo-desktop] " + `line`.
  int count(const std::string& line) const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace mo::testing
