/*
 * Each pool's threads share one mutex-guarded job queue: post appends and may start a thread,
 * every thread loops taking jobs, and threads above the minimum leave after an idle timeout. A
 * Runtime pairs a fixed worker pool (minimum equals maximum) with a blocking pool that starts
 * empty.
 */
#include "base/runtime.hpp"

#include <chrono>

namespace velumora_base {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, int idle_seconds)
    : min_threads_(min_threads), max_threads_(max_threads < min_threads ? min_threads : max_threads),
      idle_seconds_(idle_seconds) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Threads leave only once the queue is empty, so queued jobs still run before this returns.
  all_gone_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // With 1 idle thread and 2 queued jobs, a thread is started.
  if (idle_ < jobs_.size() && threads_ < max_threads_) start_thread_locked();
  wake_.notify_one();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPool::start_thread_locked() {
  ++threads_;
  std::thread([this] { loop(); }).detach();
}

void ThreadPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, std::chrono::seconds(idle_seconds_),
                               [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ && jobs_.empty()) break;
    if (!woke) {
      // Only a thread above the minimum leaves on timeout.
      if (threads_ > min_threads_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A task's failure stays inside the task; the worker keeps serving.
    }
    lock.lock();
  }
  if (--threads_ == 0) all_gone_.notify_all();
}

std::string describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::future_error&) {
    return "task was cancelled";
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

std::size_t Runtime::default_workers() {
  // hardware_concurrency answers 0 when unknown; one worker then.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : workers_(workers, workers, 3600), blocking_(0, max_blocking, 10) {}

void Runtime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

}  // namespace velumora_base
