// The PDF helper this build made, for the tests that read through it.
#pragma once

#include "core/sync/pdf_limits.h"

namespace mo::testing {

inline sync::PdfReaderProgram real_reader() { return sync::PdfReaderProgram{MO_PDF_READER_PATH}; }

}  // namespace mo::testing
