// Morsella Desktop's entry point.
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/tour.h"

int main(int argc, char** argv) {
  if (auto rc = mo::shell::run_core_tour(argc, argv)) return *rc;
  mo::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  return mo::shell::run_app(std::move(options));
}
