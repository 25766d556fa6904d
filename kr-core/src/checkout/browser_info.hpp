// The browser details a payment carries: the browser's language and its time-zone offset, as the
// extension's hello reports them.
#pragma once

#include <cstdint>
#include <string>

namespace kr {

struct BrowserInfo {
  std::string language = "fr-FR";
  std::int64_t timezone_offset = -60;  // minutes
};

}  // namespace kr
