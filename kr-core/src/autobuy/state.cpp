/*
 * Reads and writes the browser details under a reader-writer lock, so a reader always copies a
 * whole value.
 */
#include "autobuy/state.hpp"

namespace kr {

BrowserInfo read_browser_info(const AutoBuyState& state) {
  std::shared_lock lock(state.browser_info_lock);
  return state.browser_info;
}

void set_browser_info(AutoBuyState& state, std::string language, std::int64_t timezone_offset) {
  std::unique_lock lock(state.browser_info_lock);
  state.browser_info = BrowserInfo{std::move(language), timezone_offset};
}

}  // namespace kr
