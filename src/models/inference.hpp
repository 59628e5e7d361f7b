// The shared inference set-up of the model features: the one ONNX Runtime environment of the
// process and the builder of sessions from model bytes held in memory, with the thread and device
// settings that every model shares.
#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velumora_lib {

// The library's API table at the version this program is written against; null when the
// installed library is older.
inline constexpr std::uint32_t kOrtApiVersion = 31;
const OrtApi* ort_api();

// The library's message of a failed call (the status is consumed), or nothing on success.
std::optional<std::string> status_message(const OrtApi& api, OrtStatus* status);

// The environment is kept until the process exits (sessions may still be released during exit).
using InferenceEnvironment = std::shared_ptr<OrtEnv>;

// A cell that is set once. Readers after the first success take no lock; creators are serialised
// by the cell's own lock and look again once they hold it, so at most one creation succeeds.
// A failed creation leaves the cell empty and the next caller tries again.
template <class T>
class SetOnceCell {
 public:
  using Value = std::shared_ptr<T>;

  // `make` () -> std::expected<Value, std::string>, called with the cell's lock held.
  template <class Make>
  std::expected<Value, std::string> get_or_create(Make&& make) {
    if (ready_.load(std::memory_order_acquire)) return value_;
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return value_;
    std::expected<Value, std::string> made = std::forward<Make>(make)();
    if (!made) return made;
    value_ = std::move(*made);
    ready_.store(true, std::memory_order_release);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  Value value_;  // written once, before `ready_`, and never again
};

// The most memory all sessions together may hold in the inference library's arena (weights,
// intermediate values and outputs): far above what the program's models need at once, far below
// what would bring the machine down.
inline constexpr std::uint64_t kInferenceMemoryLimit = std::uint64_t{4} << 30;

// The library's message, or, when the arena refused an allocation past kInferenceMemoryLimit, a
// short text that says so (the library's names a source file and a function).
std::string inference_failure_text(std::string message);

// The process's environment, created on first use (messages go to a logger that discards them).
// Errors are the library's message.
std::expected<InferenceEnvironment, std::string> init_inference_environment();

// What the library reports for one input or output of a session.
struct TensorPort {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // tensors only
  std::vector<std::int64_t> shape;  // tensors only; -1 for a dimension without a fixed size
};

class InferenceSession {
 public:
  struct Release {
    void operator()(OrtSession* session) const;
  };

  InferenceSession(std::unique_ptr<OrtSession, Release> session, InferenceEnvironment environment,
                   std::vector<TensorPort> inputs, std::vector<TensorPort> outputs, int intra_op_threads)
      : session_(std::move(session)), environment_(std::move(environment)), inputs_(std::move(inputs)),
        outputs_(std::move(outputs)), intra_op_threads_(intra_op_threads) {}

  OrtSession* get() const { return session_.get(); }
  const std::vector<TensorPort>& inputs() const { return inputs_; }
  const std::vector<TensorPort>& outputs() const { return outputs_; }
  int intra_op_threads() const { return intra_op_threads_; }

 private:
  std::unique_ptr<OrtSession, Release> session_;
  InferenceEnvironment environment_;
  std::vector<TensorPort> inputs_;
  std::vector<TensorPort> outputs_;
  int intra_op_threads_;
};

// The number of logical processors this process may run on, when it can be read.
std::optional<unsigned> available_logical_cpus();
// Intra-op threads of every session: the processors clamped to 1..8, 4 when unknown.
int intra_op_threads_for(std::optional<unsigned> logical_cpus);

// Why no session could be built: the library's message, and whether the failure says that the
// model file itself is bad (empty, not parseable as a model, or a graph that is not valid) rather
// than that this runtime or this machine could not build it (an operator the runtime lacks, too
// little memory): only the first is mended by fetching the file again.
struct SessionFailure {
  std::string text;
  bool bad_model_file = false;
};

// The failure codes that mean the model file itself is bad.
bool says_bad_model_file(OrtErrorCode code);

// A session from the bytes of a model file (only read during the call), preferring the CPU.
// `logical_cpus` is the processor count the thread rule starts from.
std::expected<InferenceSession, SessionFailure> build_inference_session(
    const InferenceEnvironment& environment, std::span<const std::uint8_t> model,
    std::optional<unsigned> logical_cpus = available_logical_cpus());
// The same, failing with the library's message alone.
std::expected<InferenceSession, std::string> load_inference_session(
    const InferenceEnvironment& environment, std::span<const std::uint8_t> model,
    std::optional<unsigned> logical_cpus = available_logical_cpus());

}  // namespace velumora_lib
