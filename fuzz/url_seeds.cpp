// Writes the URL conformance cases of the test data as seeds of url_fuzz: "<base>\0<input>", or the input
// alone when a case has no base. Usage: url_seeds <urltestdata.json> <output folder>
#include "base/js.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <urltestdata.json> <output folder>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const kr::Result<kr::Json> cases = kr::read_json(text);
  if (!cases || !cases->is_array()) {
    std::fprintf(stderr, "url_seeds: %s is not a JSON array\n", argv[1]);
    return 1;
  }
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);
  std::size_t written = 0;
  for (const kr::Json& item : cases->as_array()) {
    const kr::Json& input = kr::member(item, "input");
    if (!input.is_string()) continue;
    std::string seed;
    if (const kr::Json& base = kr::member(item, "base"); base.is_string()) {
      seed.append(base.get_string()).push_back('\0');
    }
    seed.append(input.get_string());
    std::ofstream out(folder / ("case-" + std::to_string(++written)), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "url_seeds: cannot write into %s\n", argv[2]);
      return 1;
    }
  }
  return written > 0 ? 0 : 1;
}
