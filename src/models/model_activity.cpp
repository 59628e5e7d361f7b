#include "models/model_activity.hpp"

#include <atomic>
#include <utility>

namespace velumora_lib {

namespace {
std::atomic<std::size_t> open_count{0};
}  // namespace

ModelActivity::ModelActivity() : open_(true) { open_count.fetch_add(1, std::memory_order_relaxed); }

ModelActivity& ModelActivity::operator=(ModelActivity&& other) noexcept {
  if (this != &other) {
    end();
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

void ModelActivity::end() noexcept {
  if (!open_) return;
  open_ = false;
  open_count.fetch_sub(1, std::memory_order_relaxed);
}

ModelActivity begin_model_activity() { return ModelActivity(); }

void end_model_activity(ModelActivity activity) { activity.end(); }

std::size_t open_model_activities() { return open_count.load(std::memory_order_relaxed); }

}  // namespace velumora_lib
