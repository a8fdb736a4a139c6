// The PDF helper this build made, for the tests that read through it.
#pragma once

#include "core/pdf/read_limits.h"

namespace mo::testing {

inline pdf::PdfReaderProgram real_reader() { return pdf::PdfReaderProgram{MO_PDF_READER_PATH}; }

}  // namespace mo::testing
