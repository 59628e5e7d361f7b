// The model activity: every model job (voice load and synthesis, translation load and inference,
// manga load, detection and recognition) declares itself as user-initiated work from its start
// to its end, also when it fails. An activity is a process-wide count of open activities, each
// with its reason, which tests and diagnostics read. The job's thread keeps the blocking pool's
// normal time-sharing priority: raising it needs privileges, and lowering it would starve the job.
#pragma once

#include <cstddef>
#include <string_view>

namespace velumora_lib {

inline constexpr std::string_view kModelActivityReason = "Reading aloud and translating";

// The token of one open activity. It is a scope guard: a token that goes out of scope ends its
// activity, so no way out of a job (error return, exception) can leave one open. Declare it
// before the job takes a registry lock, so the lock is released first.
class [[nodiscard]] ModelActivity {
 public:
  ModelActivity(ModelActivity&& other) noexcept : open_(other.open_) { other.open_ = false; }
  ModelActivity& operator=(ModelActivity&& other) noexcept;
  ModelActivity(const ModelActivity&) = delete;
  ModelActivity& operator=(const ModelActivity&) = delete;
  ~ModelActivity() { end(); }

  bool is_open() const { return open_; }
  std::string_view reason() const { return kModelActivityReason; }

 private:
  friend ModelActivity begin_model_activity();
  friend void end_model_activity(ModelActivity activity);
  ModelActivity();
  void end() noexcept;

  bool open_ = false;
};

// First thing on the blocking thread of a model job. Never fails.
ModelActivity begin_model_activity();
// Ends the activity now (consumes the token). Never fails.
void end_model_activity(ModelActivity activity);

// How many activities are open in the process right now.
std::size_t open_model_activities();

}  // namespace velumora_lib
