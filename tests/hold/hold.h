// mo-core-hold: a helper program the tests run as a child process. It opens a
// core on a data folder the way the program does, runs one command, and can
// hold at a named test-hook point (core/base/test_hook.h) so the test kills it
// there with SIGKILL and then looks at what a restart finds.
//
//   mo-core-hold [--without-file-rights] --data DIR [--site URL]
//                [--hold-at POINT [--hold-count N]] [--scan-cap N]
//                [--scan-max-bytes N] [--scan-max-depth N] [--files-max-path N]
//                [--fs-view VIEW] COMMAND [ARGS...]
//
// --site points the core at a mock site (the test-mock environment) and signs
// it in with the mock session; without it the core has no service to reach.
// --scan-cap, --scan-max-bytes and --scan-max-depth set the folder scan's
// limits, --files-max-path the longest path the Files walk takes. --fs-view shows the files through a stand-in file system
// (core/sync/file_identity.h, `serialize_file_system_view`). --without-file-rights runs the program without the right to pass
// over permission bits (support/unreadable.h), so that a folder without
// rights stays unreadable to it when the tests run as root.
// At POINT (the Nth time it is reached, with --hold-count) the program prints
// "held at POINT" on its own line and waits to be killed; a command that ends without reaching it prints "finished" and exits
// with the command's code. Each command lives in its own file here and
// registers itself with MO_HOLD_COMMAND.
#pragma once

#include <span>
#include <string_view>

#include "core/app/core.h"

namespace mo::hold {

// A command gets the opened core and the arguments after its own name, and
// returns the exit code.
using Command = int (*)(app::Core& core, std::span<char* const> args);

struct Registration {
  Registration(std::string_view name, std::string_view usage, Command run);
};

// The line printed at the point the program holds at: "held at " + point.
inline constexpr std::string_view kHeldPrefix = "held at ";
inline constexpr std::string_view kFinishedLine = "finished";

// A paper id argument (1 or more), or 0 when it is not one.
int64_t paper_id_arg(std::span<char* const> args, size_t index);

// The sync engine the helper's core runs (sync_commands.cpp).
app::SyncEngineMaker sync_engine_maker();

}  // namespace mo::hold

// MO_HOLD_COMMAND(cancel, "cancel", "PAPER") { ... uses core and args ... }
#define MO_HOLD_COMMAND(ident, name, usage)                                                 \
  static int mo_hold_cmd_##ident(::mo::app::Core& core, std::span<char* const> args);        \
  static const ::mo::hold::Registration mo_hold_reg_##ident{name, usage, &mo_hold_cmd_##ident}; \
  static int mo_hold_cmd_##ident([[maybe_unused]] ::mo::app::Core& core,                     \
                                 [[maybe_unused]] std::span<char* const> args)
