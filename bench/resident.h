// The process's resident memory and its high-water mark, in bytes.
#pragma once

#include <fstream>
#include <string>

namespace mo::bench {

struct Resident {
  double now = 0;
  double peak = 0;
};

inline Resident resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(status, line)) {
    auto kb = [&] { return std::stod(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmRSS:")) r.now = kb();
    if (line.starts_with("VmHWM:")) r.peak = kb();
  }
  return r;
}

}  // namespace mo::bench
