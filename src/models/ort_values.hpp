// Tensors in and out of an inference session: tensors over the caller's buffers, a run with named
// inputs and outputs, and reading an output as 32-bit floats with its shape. Errors are the
// inference library's message, or a plain description when the value is of another kind.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/inference.hpp"

namespace velumora_lib {

struct OrtValueRelease {
  void operator()(OrtValue* value) const;
};
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueRelease>;

// A tensor that reads the caller's buffer in place (nothing is copied): the buffer must outlive
// the value and every run that uses it. `data` holds exactly the shape's element count.
std::expected<OrtValuePtr, std::string> tensor_over(std::span<float> data, std::span<const std::int64_t> shape);
std::expected<OrtValuePtr, std::string> tensor_over(std::span<std::int64_t> data, std::span<const std::int64_t> shape);
std::expected<OrtValuePtr, std::string> tensor_over(std::span<bool> data, std::span<const std::int64_t> shape);

// Runs the session; answers one value per requested output name, in that order.
std::expected<std::vector<OrtValuePtr>, std::string> run_session(const InferenceSession& session,
                                                                 std::span<const char* const> input_names,
                                                                 std::span<const OrtValue* const> inputs,
                                                                 std::span<const char* const> output_names);

// A float tensor's shape and values, read in place (valid while the value lives).
struct FloatTensor {
  std::vector<std::int64_t> shape;
  float* data = nullptr;
  std::size_t count = 0;
  std::span<float> values() const { return {data, count}; }
};

// `name` only serves the error text of a value that is not a tensor of 32-bit floats ("output
// {name} is not a tensor", ...); the library's own failures are its message alone.
std::expected<FloatTensor, std::string> read_floats(OrtValue* value, std::string_view name);

// How a model's errors name the output they read: "{subject}: {why}" when the value cannot be
// read ("the value is not a tensor", or the library's message), "{subject} {holds} {element}
// values, not {wanted}" for a tensor of another element type ("int64", ...).
struct FloatOutputWording {
  std::string_view subject;
  std::string_view holds = "holds";
  std::string_view wanted = "32-bit floats";
};
std::expected<FloatTensor, std::string> read_floats(OrtValue* value, const FloatOutputWording& wording);

}  // namespace velumora_lib
