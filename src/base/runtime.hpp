// The asynchronous runtime: a fixed set of workers (one per core) for command tasks and a
// pool of blocking threads, grown on demand, for model loads and inference.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velumora_base {

class ThreadPool {
 public:
  // `min_threads` start at once and stay; further threads (up to `max_threads`) are started when
  // every thread is busy and leave again after `idle_seconds` without work.
  ThreadPool(std::size_t min_threads, std::size_t max_threads, int idle_seconds);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  void start_thread_locked();
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  int idle_seconds_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Text given for a job that ended without a result.
std::string describe_failure(std::exception_ptr error);

// What run_blocking answers for a job that returns R: a job that can fail with a text already
// (std::expected<T, std::string>) keeps its own answer, the failure of the job itself joining
// its failures; any other job's value is wrapped.
template <class R>
struct BlockingAnswer {
  using type = std::expected<R, std::string>;
};
template <class T>
struct BlockingAnswer<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_workers(), std::size_t max_blocking = 64);

  static std::size_t default_workers();

  // Starts a task on a worker and forgets it.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool and waits for it. A job that throws gives the failure's
  // description instead of a value (see BlockingAnswer).
  template <class F>
  auto run_blocking(F&& job) -> typename BlockingAnswer<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(job));
    auto result = task.get_future();
    blocking_.post([task = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*task)(); });
    try {
      if constexpr (std::is_void_v<R>) {
        result.get();
        return {};
      } else {
        return result.get();
      }
    } catch (...) {
      return std::unexpected(describe_failure(std::current_exception()));
    }
  }

  std::size_t worker_count() const { return workers_.thread_count(); }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace velumora_base
