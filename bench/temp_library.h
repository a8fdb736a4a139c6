// A fresh local database in a temporary folder, removed when the benchmark
// process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/store/store.h"

namespace mo::bench {

struct TempLibrary {
  std::filesystem::path dir;
  store::StorePtr store;

  TempLibrary() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto s = store::open_store(dir);
    if (!s) throw std::runtime_error(s.error().display());
    store = *s;
  }
  ~TempLibrary() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;
};

}  // namespace mo::bench
