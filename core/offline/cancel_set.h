// The papers whose save the user cancelled: filled by the cancel command,
// read by a running save before each step, cleared when the save's job ends.
#pragma once

#include "core/base/id_set.h"

namespace mo::offline {

using CancelSet = IdSet;

}  // namespace mo::offline
