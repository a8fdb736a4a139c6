// A fresh temporary folder, removed with everything in it when dropped.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace mo::bench {

struct TempFolder {
  std::filesystem::path dir;

  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace mo::bench
