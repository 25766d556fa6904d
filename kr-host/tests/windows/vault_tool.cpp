// The vault of the Windows program, driven from the command line, so that the end-to-end tests (Linux
// programs) can store and read API keys where the Windows program under Wine reads them.
//   kr_vault_tool get PROVIDER          prints the key in hex, or "-" when there is none
//   kr_vault_tool set PROVIDER HEX      stores the key given in hex
//   kr_vault_tool erase PROVIDER
// Exit status 0 on success; 1 with the vault's error text on standard error; 2 for bad arguments.
#include "vault.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

int report(const kr::Result<void>& done) {
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view op = argv[1];
  const std::string provider = argv[2];
  kr::SecretStore& vault = *kr::build_secret_store().store;
  if (op == "get" && argc == 3) {
    const std::optional<std::string> key = vault.get(provider);
    if (!key) {
      std::puts("-");
      return 0;
    }
    for (const char c : *key) std::printf("%02x", static_cast<unsigned char>(c));
    std::puts("");
    return 0;
  }
  if (op == "set" && argc == 4) {
    const std::optional<std::string> key = from_hex(argv[3]);
    if (!key) return 2;
    return report(vault.set(provider, *key));
  }
  if (op == "erase" && argc == 3) return report(vault.erase(provider));
  return 2;
}
