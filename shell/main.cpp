// Morsella Desktop entry point. The desktop window is not built yet. The
// test-mock program walks the core through a save against its built-in mock
// service; the production program opens (or creates) the local library on
// the data folder given as the first argument and reports its schema version.
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/log.h"
#include "core/store/store.h"
#include "shell/tour.h"

int main(int argc, char** argv) {
  if (auto rc = mo::shell::run_core_tour(argc, argv)) return *rc;

  std::filesystem::path data_dir =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() / "mo-desktop-data";
  auto store = mo::store::open_store(data_dir);
  if (!store) {
    mo::logf("the offline library could not be opened: {}", store.error().display());
    return 1;
  }
  auto version = (*store)->with([](mo::sql::Connection& c) { return c.pragma_i64("user_version"); });
  std::printf("Morsella Desktop: the desktop window is not built yet.\n");
  std::printf("Local library at %s, schema version %lld.\n",
              (data_dir / mo::store::kDatabaseFileName).c_str(),
              version ? static_cast<long long>(*version) : -1LL);
  return 0;
}
