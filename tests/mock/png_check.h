// Decodes the PNGs the mock serves (8-bit RGBA or 8-bit palette, no
// interlace, filter 0 rows) far enough to check their pixels, verifying
// every chunk's CRC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mo::mock::testing {

struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t colour_type = 0;
  uint8_t interlace = 0;
  std::string palette;  // PLTE's bytes (RGB triples), when there is one
  std::string rows;  // the inflated image data, filter bytes included
};

// Nothing when the signature, a length, a CRC, the chunk order or the zlib
// stream is wrong.
std::optional<DecodedPng> decode_png(std::string_view bytes);

}  // namespace mo::mock::testing
