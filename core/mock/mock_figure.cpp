/*
 * Draws a bar chart pixel by pixel and encodes it as a PNG without an image library. draw_chart
 * writes one palette index per pixel, zlib_stored wraps the rows as a zlib stream, and chunk
 * frames each piece with its length and checksum. mock_chart_png does this work once and hands out
 * the same string afterwards.
 */
#include "core/mock/mock_figure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace mo::mock {

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 270;

// The CRC-32 that PNG chunks carry, taken a byte at a time; the table of 256 remainders is built
// at the first call.
uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, but the CRC covers the type and the data, so the two are
// joined before either is written.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  put_u32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png.append(body);
  put_u32(png, crc32(body));
}

// A zlib stream of `raw` in stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view raw) {
  std::string z = "\x78\x01";
  size_t at = 0;
  // A stored block holds at most 65535 bytes. The chart's 270 rows of 481 bytes make 129870, so it
  // takes two blocks, of 65535 and 64335 bytes. The test comes after the body so that empty input
  // still gets its final block.
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  // The stream ends with the Adler-32 sum of the uncompressed bytes, high byte first.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(z, (b << 16) | a);
  return z;
}

std::string draw_chart() {
  // Palette: white, the axes' grey, then one colour per bar.
  constexpr std::string_view kPalette =
      "\xff\xff\xff"
      "\x33\x33\x33"
      "\x7b\x3f\xbf"
      "\x2f\x6f\xd0"
      "\x3f\xa0\x4f"
      "\xd0\x3f\x3f";
  // The relative intensities of the paper's table, 400 to 700 nm (violet, blue, green, red).
  constexpr std::array<double, 4> bars = {9.4, 5.9, 3.0, 1.0};
  constexpr int kBase = kHeight - 30, kTop = 20, kLeft = 40, kBarWidth = 70, kGap = 35;
  std::string raw;
  raw.reserve(static_cast<size_t>(kHeight) * (1 + kWidth));
  for (int y = 0; y < kHeight; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < kWidth; ++x) {
      char index = 0;
      const bool axis = (x == kLeft - 6 && y >= kTop && y <= kBase) ||
                        (y == kBase && x >= kLeft - 6 && x < kWidth - 20);
      if (axis) index = 1;
      for (size_t i = 0; i < bars.size(); ++i) {
        const int left = kLeft + static_cast<int>(i) * (kBarWidth + kGap);
        // Rows count downwards, so a taller bar has a smaller top: 9.4 gives 206.8, cut to 206,
        // and the bar starts at row 240 - 206 = 34.
        const int top = kBase - static_cast<int>(bars[i] / 10.0 * (kBase - kTop));
        if (x >= left && x < left + kBarWidth && y >= top && y < kBase) index = static_cast<char>(2 + i);
      }
      raw.push_back(index);
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, kWidth);
  put_u32(header, kHeight);
  // The length is given because the zero bytes would otherwise end the literal early.
  header.append("\x08\x03\x00\x00\x00", 5);  // 8-bit palette, deflate, no filter choice, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "PLTE", kPalette);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

const std::string& mock_chart_png() {
  static const std::string png = draw_chart();
  return png;
}

}  // namespace mo::mock
