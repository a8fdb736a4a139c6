/*
 * Points the process's stderr at an unlinked temporary file and puts the old one back on
 * destruction. Both flush first, so buffered text lands on the side it was written for.
 */
#include "support/stderr_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace mo::testing {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/mo-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone; stderr shares it, so moving it would misplace later
    // output.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

int StderrCapture::count(const std::string& line) const {
  std::istringstream in(text());
  std::string l;
  int n = 0;
  while (std::getline(in, l))
    if (l == "[mo-desktop] " + line) ++n;
  return n;
}

}  // namespace mo::testing
