// What the user can do to one PDF of a linked folder: try it again, ignore
// it, or type the identifier identification did not find. Each rewrites the
// PDF's record and answers with its row as the page shows it; trying again
// and typing an identifier also start a pass of the link.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/app/command_error.h"
#include "core/app/core.h"
#include "core/sync/identify_row.h"
#include "core/sync/link_error.h"

namespace mo::engine {

// The blocking parts: the PDF found by its exact key, its record changed
// and written under one hold of the store's lock.
Result<sync::IdentifyRow, sync::LinkError> sync_retry_pdf_blocking(app::Core& core, int64_t link_id,
                                                                   std::string_view path);
Result<sync::IdentifyRow, sync::LinkError> sync_ignore_pdf_blocking(app::Core& core,
                                                                    int64_t link_id,
                                                                    std::string_view path);
// The typed text is read before the link is looked at.
Result<sync::IdentifyRow, sync::LinkError> sync_set_identifier_blocking(app::Core& core,
                                                                        int64_t link_id,
                                                                        std::string_view path,
                                                                        std::string_view typed);

// The commands' bodies: the id checked first, errors as the page sees them.
app::CommandResult<sync::IdentifyRow> sync_retry_pdf(app::Core& core, int64_t link_id,
                                                     std::string_view path);
app::CommandResult<sync::IdentifyRow> sync_ignore_pdf(app::Core& core, int64_t link_id,
                                                      std::string_view path);
app::CommandResult<sync::IdentifyRow> sync_set_identifier(app::Core& core, int64_t link_id,
                                                          std::string_view path,
                                                          std::string_view typed);

}  // namespace mo::engine
