/*
 * Builds the command error from a link error's code and display text; only a store failure also
 * has its raw text logged, through `link_command_error`, to which the per-PDF variant falls back.
 */
#include "core/engine/link_errors.h"

#include "core/base/log.h"

namespace mo::engine {

app::CommandError link_command_error(const sync::LinkError& e) {
  if (e.kind == sync::LinkError::Kind::Store) logf("sync settings: {}", e.text);
  return app::command_error(e.code(), e.display());
}

app::CommandError pdf_command_error(const sync::LinkError& e) {
  switch (e.kind) {
    case sync::LinkError::Kind::BadIdentifier:
    case sync::LinkError::Kind::PdfNotInFolder: return app::command_error(e.code(), e.display());
    default: return link_command_error(e);
  }
}

}  // namespace mo::engine
