// One run of a manga model on a single float input, answering its first output as 32-bit floats.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "models/inference.hpp"
#include "models/ort_values.hpp"

namespace velumora_lib::manga {

struct FloatOutput {
  OrtValuePtr value;  // owns the elements `data` points at
  FloatTensor data;
};

// The library's text when the run fails; our own, naming the model (`what`), when the model has
// no output or its first output does not hold 32-bit floats.
std::expected<FloatOutput, std::string> run_first_float_output(const InferenceSession& session, const char* input_name,
                                                               std::span<float> input, std::span<const std::int64_t> shape,
                                                               std::string_view what);

}  // namespace velumora_lib::manga
