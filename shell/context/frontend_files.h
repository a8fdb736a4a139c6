// The pages compiled into this program: the tables the build generates
// from the frontend folder (see shell/tools/embed_frontend.cpp).
#pragma once

#include "shell/context/embedded_frontend.h"

namespace mo::shell {

EmbeddedFrontend compiled_frontend();

}  // namespace mo::shell
