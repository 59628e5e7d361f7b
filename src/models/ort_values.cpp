#include "models/ort_values.hpp"

#include <fmt/format.h>
#include <optional>

namespace velumora_lib {

namespace {

std::optional<std::string> failure(const OrtApi& api, OrtStatus* status) { return status_message(api, status); }

std::string missing_api_text() { return fmt::format("ONNX Runtime does not offer API version {}", kOrtApiVersion); }

// Tensors over our own buffers live in ordinary CPU memory; the description is made once and
// kept for the life of the process.
std::expected<const OrtMemoryInfo*, std::string> cpu_memory() {
  static const std::expected<const OrtMemoryInfo*, std::string> info = []() -> std::expected<const OrtMemoryInfo*, std::string> {
    const OrtApi* api = ort_api();
    if (api == nullptr) return std::unexpected(missing_api_text());
    OrtMemoryInfo* made = nullptr;
    if (auto error = failure(*api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &made)))
      return std::unexpected(std::move(*error));
    return made;
  }();
  return info;
}

template <class T>
std::expected<OrtValuePtr, std::string> make_tensor(std::span<T> data, std::span<const std::int64_t> shape,
                                                    ONNXTensorElementDataType element) {
  const OrtApi* api = ort_api();
  if (api == nullptr) return std::unexpected(missing_api_text());
  auto memory = cpu_memory();
  if (!memory) return std::unexpected(memory.error());
  // An empty tensor still needs an address to describe.
  static T empty{};
  void* address = data.empty() ? static_cast<void*>(&empty) : static_cast<void*>(data.data());
  OrtValue* value = nullptr;
  if (auto error = failure(*api, api->CreateTensorWithDataAsOrtValue(*memory, address, data.size_bytes(), shape.data(),
                                                                     shape.size(), element, &value)))
    return std::unexpected(std::move(*error));
  return OrtValuePtr(value);
}

struct ShapeInfoRelease {
  void operator()(OrtTensorTypeAndShapeInfo* info) const { ort_api()->ReleaseTensorTypeAndShapeInfo(info); }
};

std::string_view element_type_name(ONNXTensorElementDataType element) {
  switch (element) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "unknown";
  }
}

// Why a value is not readable as 32-bit floats; each reader words it for its callers.
struct FloatReadFailure {
  enum class Kind { Library, Missing, NotTensor, OtherElement };
  Kind kind = Kind::Library;
  std::string library_text;                                                     // Kind::Library
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // Kind::OtherElement
};

std::unexpected<FloatReadFailure> read_failure(FloatReadFailure::Kind kind, std::string library_text = {},
                                               ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED) {
  return std::unexpected(FloatReadFailure{kind, std::move(library_text), element});
}

std::expected<FloatTensor, FloatReadFailure> float_tensor(OrtValue* value) {
  using Kind = FloatReadFailure::Kind;
  auto library = [](std::string text) { return read_failure(Kind::Library, std::move(text)); };
  const OrtApi* api = ort_api();
  if (api == nullptr) return library(missing_api_text());
  if (value == nullptr) return read_failure(Kind::Missing);
  int is_tensor = 0;
  if (auto error = failure(*api, api->IsTensor(value, &is_tensor))) return library(std::move(*error));
  if (!is_tensor) return read_failure(Kind::NotTensor);
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto error = failure(*api, api->GetTensorTypeAndShape(value, &raw_info))) return library(std::move(*error));
  std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoRelease> info(raw_info);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto error = failure(*api, api->GetTensorElementType(info.get(), &element))) return library(std::move(*error));
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return read_failure(Kind::OtherElement, {}, element);
  FloatTensor tensor;
  std::size_t rank = 0;
  if (auto error = failure(*api, api->GetDimensionsCount(info.get(), &rank))) return library(std::move(*error));
  tensor.shape.resize(rank);
  if (auto error = failure(*api, api->GetDimensions(info.get(), tensor.shape.data(), rank))) return library(std::move(*error));
  if (auto error = failure(*api, api->GetTensorShapeElementCount(info.get(), &tensor.count))) return library(std::move(*error));
  void* data = nullptr;
  if (auto error = failure(*api, api->GetTensorMutableData(value, &data))) return library(std::move(*error));
  tensor.data = static_cast<float*>(data);
  return tensor;
}

}  // namespace

void OrtValueRelease::operator()(OrtValue* value) const { ort_api()->ReleaseValue(value); }

std::expected<OrtValuePtr, std::string> tensor_over(std::span<float> data, std::span<const std::int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
std::expected<OrtValuePtr, std::string> tensor_over(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}
std::expected<OrtValuePtr, std::string> tensor_over(std::span<bool> data, std::span<const std::int64_t> shape) {
  static_assert(sizeof(bool) == 1, "the library's booleans are one byte");
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

std::expected<std::vector<OrtValuePtr>, std::string> run_session(const InferenceSession& session,
                                                                 std::span<const char* const> input_names,
                                                                 std::span<const OrtValue* const> inputs,
                                                                 std::span<const char* const> output_names) {
  const OrtApi* api = ort_api();
  if (api == nullptr) return std::unexpected(missing_api_text());
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  OrtStatus* status = api->Run(session.get(), nullptr, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                               output_names.size(), raw.data());
  std::vector<OrtValuePtr> outputs;
  outputs.reserve(raw.size());
  for (OrtValue* value : raw) outputs.emplace_back(value);
  if (auto error = failure(*api, status)) return std::unexpected(inference_failure_text(std::move(*error)));
  return outputs;
}

std::expected<FloatTensor, std::string> read_floats(OrtValue* value, std::string_view name) {
  auto tensor = float_tensor(value);
  if (tensor) return std::move(*tensor);
  const FloatReadFailure& why = tensor.error();
  switch (why.kind) {
    case FloatReadFailure::Kind::Missing: return std::unexpected(fmt::format("output {} is missing", name));
    case FloatReadFailure::Kind::NotTensor: return std::unexpected(fmt::format("output {} is not a tensor", name));
    case FloatReadFailure::Kind::OtherElement:
      return std::unexpected(
          fmt::format("output {} does not hold 32-bit floats (element type {})", name, static_cast<int>(why.element)));
    case FloatReadFailure::Kind::Library: break;
  }
  return std::unexpected(why.library_text);
}

std::expected<FloatTensor, std::string> read_floats(OrtValue* value, const FloatOutputWording& wording) {
  auto tensor = float_tensor(value);
  if (tensor) return std::move(*tensor);
  const FloatReadFailure& why = tensor.error();
  switch (why.kind) {
    case FloatReadFailure::Kind::Missing: return std::unexpected(fmt::format("{}: the value is missing", wording.subject));
    case FloatReadFailure::Kind::NotTensor:
      return std::unexpected(fmt::format("{}: the value is not a tensor", wording.subject));
    case FloatReadFailure::Kind::OtherElement:
      return std::unexpected(fmt::format("{} {} {} values, not {}", wording.subject, wording.holds,
                                         element_type_name(why.element), wording.wanted));
    case FloatReadFailure::Kind::Library: break;
  }
  return std::unexpected(fmt::format("{}: {}", wording.subject, why.library_text));
}

}  // namespace velumora_lib
