/*
 * Runs a session once on one caller-supplied float input and reads its first declared output as
 * 32-bit floats. Only that output's name is passed to the run. The answer keeps the output value
 * together with the float view of its elements.
 */
#include "manga/model_runs.hpp"

#include <array>
#include <fmt/format.h>

namespace velumora_lib::manga {

std::expected<FloatOutput, std::string> run_first_float_output(const InferenceSession& session, const char* input_name,
                                                               std::span<float> input, std::span<const std::int64_t> shape,
                                                               std::string_view what) {
  auto tensor = tensor_over(input, shape);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  // Checked before the run, since the output name is taken from the first declared output.
  if (session.outputs().empty()) return std::unexpected(fmt::format("{}: the model has no output", what));
  const std::array<const char*, 1> input_names{input_name};
  const std::array<const OrtValue*, 1> inputs{tensor->get()};
  const std::array<const char*, 1> output_names{session.outputs().front().name.c_str()};
  auto outputs = run_session(session, input_names, inputs, output_names);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  // Names the model, so an output of the wrong element type is reported as from the detector or
  // another caller's `what`.
  const std::string subject = fmt::format("{}: the first output", what);
  auto data = read_floats(outputs->front().get(), FloatOutputWording{.subject = subject});
  if (!data) return std::unexpected(std::move(data.error()));
  // The value moves along with `data`, which points into its elements.
  return FloatOutput{std::move(outputs->front()), std::move(*data)};
}

}  // namespace velumora_lib::manga
