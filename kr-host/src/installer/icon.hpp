// The program's icon, drawn here so that no picture file ships beside the program: a rounded square with
// a white "K", as PNG pictures (8-bit RGBA, uncompressed deflate blocks) and the ICO file that holds the
// 16, 32 and 48 pixel pictures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr int kDesktopIconSize = 48;

// The icon as a PNG file of size x size pixels.
std::string build_icon_png(int size);

// An ICO file around the given PNG files, in order; each directory entry takes its size from the PNG.
std::string build_ico(const std::vector<std::string>& pngs);

// The icon file: the 16, 32 and 48 pixel pictures.
std::string build_icon_file();

}  // namespace kr
