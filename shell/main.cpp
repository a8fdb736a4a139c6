// Morsella Desktop's entry point.
#include <string>
#include <vector>

#include "shell/shell.h"

int main(int argc, char** argv) {
  mo::shell::ShellOptions options;
  // Starts at 1 to leave out argv[0], by convention the program's own name.
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  return mo::shell::run_app(std::move(options));
}
