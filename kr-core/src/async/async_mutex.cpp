#include "async/async_mutex.hpp"

#include <utility>

namespace kr {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard old(std::move(*this));
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (mutex_) mutex_->release();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto enter = [this](auto node) {
    // Waiters cancelled earlier are dropped here rather than when they leave.
    std::erase_if(waiters_, [](const auto& waiter) { return !waiter->waiting(); });
    waiters_.push_back(std::move(node));
  };
  co_return co_await async_detail::park<Guard>(enter);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // The guard travels with the wake-up: if that is dropped unrun, the guard still releases.
    if (next->waiting()) {
      next->resume(Guard(this));
      return;
    }
  }
  locked_ = false;
}

}  // namespace kr
