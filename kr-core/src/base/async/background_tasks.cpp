/*
 * Keeps handles of tasks nobody awaits, under a mutex. Each add first drops finished handles, so
 * size also counts tasks that finished since the last add.
 */
#include "base/async/background_tasks.hpp"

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

}  // namespace kr
