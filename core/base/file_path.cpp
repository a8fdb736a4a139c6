/*
 * Resolves paths through realpath and compares them as text, which is meaningful only once both
 * are canonical.
 */
#include "core/base/file_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace mo {

Result<std::string, std::error_code> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(std::error_code(errno, std::generic_category()));
  return std::string(resolved.get());
}

bool path_lies_under(std::string_view path, std::string_view root) {
  // "/" already ends in its slash, so the test below would look for a second one at index 1.
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace mo
