#include "autobuy/state.hpp"

#include <algorithm>

namespace kr {

void BackgroundTasks::add(TaskHandle<void> task) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

std::size_t BackgroundTasks::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

BrowserInfo read_browser_info(const AutoBuyState& state) {
  std::shared_lock lock(state.browser_info_lock);
  return state.browser_info;
}

void set_browser_info(AutoBuyState& state, std::string language, std::int64_t timezone_offset) {
  std::unique_lock lock(state.browser_info_lock);
  state.browser_info = BrowserInfo{std::move(language), timezone_offset};
}

}  // namespace kr
