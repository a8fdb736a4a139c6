/*
 * Hands all callers one shared spare, built on first use.
 */
#include "core/base/spare.h"

namespace mo {

Spare<std::string>& spare_text() {
  static Spare<std::string> spare;
  return spare;
}

}  // namespace mo
