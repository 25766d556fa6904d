#include "icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace kr {
namespace {

void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_u16_le(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put_u32_le(std::string& out, std::uint32_t v) {
  put_u16_le(out, v & 0xFFFF);
  put_u16_le(out, v >> 16);
}

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (const char byte : bytes) {
    a = (a + static_cast<unsigned char>(byte)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  put_u32_be(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  put_u32_be(png, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    put_u16_le(out, static_cast<std::uint32_t>(n));
    put_u16_le(out, static_cast<std::uint32_t>(~n & 0xFFFF));
    out.append(raw.substr(pos, n));
    pos += n;
  } while (pos < raw.size());
  put_u32_be(out, adler32(raw));
  return out;
}

struct Point {
  double x, y;
};

double segment_distance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

bool in_rounded_square(Point p) {
  constexpr double kRadius = 0.22;
  const double cx = std::clamp(p.x, kRadius, 1 - kRadius);
  const double cy = std::clamp(p.y, kRadius, 1 - kRadius);
  return std::hypot(p.x - cx, p.y - cy) <= kRadius;
}

bool in_letter(Point p) {
  constexpr double kHalfStroke = 0.065;
  return segment_distance(p, {0.34, 0.24}, {0.34, 0.76}) <= kHalfStroke ||
         segment_distance(p, {0.38, 0.54}, {0.68, 0.24}) <= kHalfStroke ||
         segment_distance(p, {0.47, 0.46}, {0.70, 0.76}) <= kHalfStroke;
}

}  // namespace

std::string build_icon_png(int size) {
  constexpr int kSamples = 4;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (1 + 4 * static_cast<std::size_t>(size)));
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < size; ++x) {
      int inside = 0, letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{(x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size};
          if (!in_rounded_square(p)) continue;
          ++inside;
          if (in_letter(p)) ++letter;
        }
      }
      // A deep teal that lightens towards the bottom, the letter white.
      const double depth = (y + 0.5) / size;
      const double base[3] = {18 + 20 * depth, 78 + 50 * depth, 110 + 40 * depth};
      const double share = inside == 0 ? 0.0 : static_cast<double>(letter) / inside;
      for (const double channel : base) {
        raw += static_cast<char>(std::lround(channel + (255 - channel) * share));
      }
      raw += static_cast<char>(std::lround(255.0 * inside / (kSamples * kSamples)));
    }
  }
  std::string header;
  put_u32_be(header, static_cast<std::uint32_t>(size));
  put_u32_be(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, standard filters, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return png;
}

std::string build_ico(const std::vector<std::string>& pngs) {
  const auto png_number = [](const std::string& png, std::size_t at) -> std::uint32_t {
    if (png.size() < at + 4) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  std::string ico;
  put_u16_le(ico, 0);
  put_u16_le(ico, 1);
  put_u16_le(ico, static_cast<std::uint32_t>(pngs.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
  for (const std::string& png : pngs) {
    const std::uint32_t width = png_number(png, 16);
    const std::uint32_t height = png_number(png, 20);
    ico += static_cast<char>(width < 256 ? width : 0);
    ico += static_cast<char>(height < 256 ? height : 0);
    ico += '\0';  // colour count
    ico += '\0';  // reserved
    put_u16_le(ico, 1);
    put_u16_le(ico, 32);
    put_u32_le(ico, static_cast<std::uint32_t>(png.size()));
    put_u32_le(ico, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const std::string& png : pngs) ico += png;
  return ico;
}

std::string build_icon_file() {
  return build_ico({build_icon_png(16), build_icon_png(32), build_icon_png(48)});
}

}  // namespace kr
