// Result type and early-return helpers shared by every layer.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

namespace mo {

template <class T, class E>
using Result = std::expected<T, E>;

// Empty success value for operations that only report failure.
using Unit = std::monostate;

template <class E>
[[nodiscard]] auto fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace mo

#define MO_CONCAT_INNER(a, b) a##b
#define MO_CONCAT(a, b) MO_CONCAT_INNER(a, b)

// MO_TRY(expr): evaluates a Result; on failure returns its error from the enclosing
// function (converted to that function's error type by the error's constructors).
#define MO_TRY(expr)                                                     \
  do {                                                                   \
    auto&& mo_try_result_ = (expr);                                      \
    if (!mo_try_result_) return std::unexpected(std::move(mo_try_result_).error()); \
  } while (false)

// MO_TRY_ASSIGN(lhs, expr): like MO_TRY, then moves the value into `lhs`
// (a declaration such as `auto x` or an existing variable).
#define MO_TRY_ASSIGN(lhs, expr) MO_TRY_ASSIGN_IMPL(MO_CONCAT(mo_try_r_, __LINE__), lhs, expr)
#define MO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  lhs = std::move(*tmp)
