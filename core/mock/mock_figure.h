// The figure of the test-mock service's richer paper: a bar chart drawn at
// run time and written as a PNG (8-bit palette, stored deflate blocks), so the
// reader shows a figure one can see.
#pragma once

#include <string>

namespace mo::mock {

// A 480 by 270 bar chart of four bars (violet, blue, green, red) on white.
// The same bytes every call.
const std::string& mock_chart_png();

}  // namespace mo::mock
