/*
 * Walks a PNG chunk by chunk, gathering header, palette and IDAT data, then inflates the joined
 * IDAT data into raw rows. Each chunk passes its bounds and CRC checks before its contents are
 * used. A failed check returns nothing, not a partial image.
 */
#include "mock/png_check.h"

#include <zlib.h>

#include <vector>

namespace mo::mock::testing {

namespace {
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
}  // namespace

std::optional<DecodedPng> decode_png(std::string_view bytes) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (!bytes.starts_with(signature)) return std::nullopt;
  DecodedPng png;
  std::string idat;
  bool seen_header = false, seen_end = false;
  size_t at = signature.size();
  while (at < bytes.size()) {
    // A chunk takes at least 12 bytes: length, type and CRC, four each. Checking that first keeps
    // the next subtraction from wrapping. Bytes after IEND are refused as well.
    if (seen_end || bytes.size() - at < 12) return std::nullopt;
    const uint32_t length = be32(bytes, at);
    if (bytes.size() - at - 12 < length) return std::nullopt;
    std::string_view type = bytes.substr(at + 4, 4);
    std::string_view data = bytes.substr(at + 8, length);
    // The CRC covers type and data but not the length field, hence the four extra bytes.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
    if (crc != be32(bytes, at + 8 + length)) return std::nullopt;
    if (!seen_header && type != "IHDR") return std::nullopt;
    if (type == "IHDR") {
      if (seen_header || length != 13) return std::nullopt;
      seen_header = true;
      png.width = be32(data, 0);
      png.height = be32(data, 4);
      png.bit_depth = uint8_t(data[8]);
      png.colour_type = uint8_t(data[9]);
      png.interlace = uint8_t(data[12]);
    } else if (type == "PLTE") {
      png.palette.assign(data);
    } else if (type == "IDAT") {
      idat.append(data);
    } else if (type == "IEND") {
      seen_end = true;
    }
    at += 12 + length;
  }
  if (!seen_end) return std::nullopt;
  // Only what this decoder understands: 8-bit RGBA, or 8-bit indices into a
  // palette, without interlace.
  const bool rgba = png.colour_type == 6;
  const bool indexed = png.colour_type == 3 && !png.palette.empty() && png.palette.size() % 3 == 0;
  if (png.bit_depth != 8 || !(rgba || indexed) || png.interlace != 0) return std::nullopt;
  // Each row has one filter byte in front: 2x3 RGBA needs 3 * (2 * 4 + 1) = 27 bytes. The buffer
  // is exact, so surplus data makes uncompress fail and a shortfall shows in rows_size.
  std::vector<Bytef> rows(size_t(png.height) * (size_t(png.width) * (rgba ? 4 : 1) + 1));
  uLongf rows_size = rows.size();
  if (uncompress(rows.data(), &rows_size, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      rows_size != rows.size())
    return std::nullopt;
  png.rows.assign(reinterpret_cast<const char*>(rows.data()), rows.size());
  return png;
}

}  // namespace mo::mock::testing
