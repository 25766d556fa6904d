#include "base/async/async_mutex.hpp"

#include <utility>

namespace kr {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (state_) release(state_);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!state_->locked) {
    state_->locked = true;
    co_return Guard(state_);
  }
  // Raw: the parked frame keeps this lambda, and a shared state there would keep itself alive.
  auto enter = [state = state_.get()](auto node) {
    // Waiters cancelled earlier are dropped here rather than when they leave.
    std::erase_if(state->waiters, [](const auto& waiter) { return !waiter->waiting(); });
    state->waiters.push_back(std::move(node));
  };
  co_return co_await async_detail::park<Guard>(std::move(enter));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  return state_->locked;
}

void AsyncMutex::release(const std::shared_ptr<State>& state) {
  while (!state->waiters.empty()) {
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    // The guard travels with the wake-up: if that is dropped unrun, the guard still releases.
    if (next->waiting()) {
      next->resume(Guard(state));
      return;
    }
  }
  state->locked = false;
}

}  // namespace kr
