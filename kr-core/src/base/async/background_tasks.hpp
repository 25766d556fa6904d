// Handles of tasks nobody waits for, kept so that they can be told apart from finished ones; the AI side
// and the purchase side each hold one.
#pragma once

#include "base/async/task.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace kr {

// Finished tasks are dropped whenever a new one is added.
class BackgroundTasks {
 public:
  void add(TaskHandle<void> task);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TaskHandle<void>> tasks_;
};

}  // namespace kr
