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
  const OrtApi* api = ort_api();
  if (api == nullptr) return std::unexpected(missing_api_text());
  if (value == nullptr) return std::unexpected(fmt::format("output {} is missing", name));
  int is_tensor = 0;
  if (auto error = failure(*api, api->IsTensor(value, &is_tensor))) return std::unexpected(std::move(*error));
  if (!is_tensor) return std::unexpected(fmt::format("output {} is not a tensor", name));
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto error = failure(*api, api->GetTensorTypeAndShape(value, &raw_info))) return std::unexpected(std::move(*error));
  std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoRelease> info(raw_info);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto error = failure(*api, api->GetTensorElementType(info.get(), &element))) return std::unexpected(std::move(*error));
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(fmt::format("output {} does not hold 32-bit floats (element type {})", name, static_cast<int>(element)));
  FloatTensor tensor;
  std::size_t rank = 0;
  if (auto error = failure(*api, api->GetDimensionsCount(info.get(), &rank))) return std::unexpected(std::move(*error));
  tensor.shape.resize(rank);
  if (auto error = failure(*api, api->GetDimensions(info.get(), tensor.shape.data(), rank))) return std::unexpected(std::move(*error));
  if (auto error = failure(*api, api->GetTensorShapeElementCount(info.get(), &tensor.count))) return std::unexpected(std::move(*error));
  void* data = nullptr;
  if (auto error = failure(*api, api->GetTensorMutableData(value, &data))) return std::unexpected(std::move(*error));
  tensor.data = static_cast<float*>(data);
  return tensor;
}

std::expected<TensorData, std::string> tensor_data(OrtValue* value) {
  const OrtApi& api = *ort_api();
  ONNXType type = ONNX_TYPE_UNKNOWN;
  if (auto error = failure(api, api.GetValueType(value, &type))) return std::unexpected(std::move(*error));
  if (type != ONNX_TYPE_TENSOR) return std::unexpected("the value is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto error = failure(api, api.GetTensorTypeAndShape(value, &info))) return std::unexpected(std::move(*error));
  TensorData out;
  auto error = failure(api, api.GetTensorElementType(info, &out.element));
  if (!error) error = failure(api, api.GetTensorShapeElementCount(info, &out.count));
  std::size_t rank = 0;
  if (!error) error = failure(api, api.GetDimensionsCount(info, &rank));
  if (!error) {
    out.shape.resize(rank);
    error = failure(api, api.GetDimensions(info, out.shape.data(), rank));
  }
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (error) return std::unexpected(std::move(*error));
  void* data = nullptr;
  if (auto failed = failure(api, api.GetTensorMutableData(value, &data))) return std::unexpected(std::move(*failed));
  out.data = data;
  return out;
}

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

}  // namespace velumora_lib
