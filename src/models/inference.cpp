#include "models/inference.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "lib/fs_util.hpp"

namespace velumora_lib {

const OrtApi* ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  return api;
}

std::optional<std::string> status_message(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return message;
}

namespace {

std::optional<std::string> failure(const OrtApi& api, OrtStatus* status) { return status_message(api, status); }

std::string missing_api_text() {
  return "ONNX Runtime does not offer API version " + std::to_string(kOrtApiVersion) + " (installed: " +
         OrtGetApiBase()->GetVersionString() + ")";
}

// Messages are neither shown nor stored.
void discard_message(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

struct MemoryInfoRelease {
  void operator()(OrtMemoryInfo* info) const { ort_api()->ReleaseMemoryInfo(info); }
};
struct ArenaCfgRelease {
  void operator()(OrtArenaCfg* config) const { ort_api()->ReleaseArenaCfg(config); }
};

// Every session allocates from one arena of the environment, bounded by kInferenceMemoryLimit: a
// model from the hub whose graph asks for more (a 300-byte file can ask for 16 GB) fails with the
// library's message instead of taking the machine's memory. Blocks are taken as requested, not
// rounded up to powers of two, so that the bound is what is in use.
std::optional<std::string> register_bounded_allocator(const OrtApi& api, OrtEnv* env) {
  OrtMemoryInfo* raw_info = nullptr;
  if (auto error = failure(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_info))) return error;
  std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease> info(raw_info);
  const char* keys[] = {"max_mem", "arena_extend_strategy"};
  const std::size_t values[] = {static_cast<std::size_t>(kInferenceMemoryLimit), 1 /* same as requested */};
  OrtArenaCfg* raw_config = nullptr;
  if (auto error = failure(api, api.CreateArenaCfgV2(keys, values, 2, &raw_config))) return error;
  std::unique_ptr<OrtArenaCfg, ArenaCfgRelease> config(raw_config);
  return failure(api, api.CreateAndRegisterAllocator(env, info.get(), config.get()));
}

std::expected<InferenceEnvironment, std::string> create_environment() {
  const OrtApi* api = ort_api();
  if (api == nullptr) return std::unexpected(missing_api_text());
  OrtEnv* env = nullptr;
  if (auto error = failure(*api, api->CreateEnvWithCustomLogger(discard_message, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                                "velumora", &env)))
    return std::unexpected(std::move(*error));
  if (auto error = failure(*api, api->EnableTelemetryEvents(env))) {
    api->ReleaseEnv(env);
    return std::unexpected(std::move(*error));
  }
  if (auto error = register_bounded_allocator(*api, env)) {
    api->ReleaseEnv(env);
    return std::unexpected(std::move(*error));
  }
  // Never released: sessions owned by long-lived registries may outlive any scope here.
  return InferenceEnvironment(env, [](OrtEnv*) {});
}

constinit SetOnceCell<OrtEnv> environment_cell;

struct OptionsRelease {
  void operator()(OrtSessionOptions* options) const { ort_api()->ReleaseSessionOptions(options); }
};
struct TypeInfoRelease {
  void operator()(OrtTypeInfo* info) const { ort_api()->ReleaseTypeInfo(info); }
};

enum class Side { Input, Output };

std::expected<std::vector<TensorPort>, std::string> describe(const OrtApi& api, const OrtSession* session, Side side) {
  OrtAllocator* allocator = nullptr;
  if (auto error = failure(api, api.GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(std::move(*error));
  std::size_t count = 0;
  if (auto error = failure(api, side == Side::Input ? api.SessionGetInputCount(session, &count)
                                                    : api.SessionGetOutputCount(session, &count)))
    return std::unexpected(std::move(*error));

  std::vector<TensorPort> ports(count);
  for (std::size_t i = 0; i < count; ++i) {
    TensorPort& port = ports[i];
    char* name = nullptr;
    if (auto error = failure(api, side == Side::Input ? api.SessionGetInputName(session, i, allocator, &name)
                                                      : api.SessionGetOutputName(session, i, allocator, &name)))
      return std::unexpected(std::move(*error));
    port.name = name;
    if (OrtStatus* freed = api.AllocatorFree(allocator, name)) api.ReleaseStatus(freed);

    OrtTypeInfo* raw_info = nullptr;
    if (auto error = failure(api, side == Side::Input ? api.SessionGetInputTypeInfo(session, i, &raw_info)
                                                      : api.SessionGetOutputTypeInfo(session, i, &raw_info)))
      return std::unexpected(std::move(*error));
    std::unique_ptr<OrtTypeInfo, TypeInfoRelease> info(raw_info);
    if (auto error = failure(api, api.GetOnnxTypeFromTypeInfo(info.get(), &port.type))) return std::unexpected(std::move(*error));
    if (port.type != ONNX_TYPE_TENSOR) continue;
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `info`
    if (auto error = failure(api, api.CastTypeInfoToTensorInfo(info.get(), &tensor))) return std::unexpected(std::move(*error));
    std::size_t rank = 0;
    if (auto error = failure(api, api.GetTensorElementType(tensor, &port.element))) return std::unexpected(std::move(*error));
    if (auto error = failure(api, api.GetDimensionsCount(tensor, &rank))) return std::unexpected(std::move(*error));
    port.shape.resize(rank);
    if (auto error = failure(api, api.GetDimensions(tensor, port.shape.data(), rank))) return std::unexpected(std::move(*error));
  }
  return ports;
}

}  // namespace

std::string inference_failure_text(std::string message) {
  if (message.find("Available memory of") == std::string::npos || message.find("smaller than requested bytes") == std::string::npos)
    return message;
  return fmt::format("the model asks for more memory than the {} a model may use", size_text(kInferenceMemoryLimit));
}

std::expected<InferenceEnvironment, std::string> init_inference_environment() {
  return environment_cell.get_or_create(create_environment);
}

void InferenceSession::Release::operator()(OrtSession* session) const { ort_api()->ReleaseSession(session); }

std::optional<unsigned> available_logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<unsigned>(online);
  return std::nullopt;
}

int intra_op_threads_for(std::optional<unsigned> logical_cpus) {
  if (!logical_cpus) return 4;
  return static_cast<int>(std::clamp(*logical_cpus, 1u, 8u));
}

bool says_bad_model_file(OrtErrorCode code) { return code == ORT_INVALID_PROTOBUF || code == ORT_INVALID_GRAPH; }

std::expected<InferenceSession, SessionFailure> build_inference_session(const InferenceEnvironment& environment,
                                                                       std::span<const std::uint8_t> model,
                                                                       std::optional<unsigned> logical_cpus) {
  auto fail = [](std::string text) { return std::unexpected(SessionFailure{std::move(text), false}); };
  const OrtApi* api = ort_api();
  if (api == nullptr) return fail(missing_api_text());
  const int threads = intra_op_threads_for(logical_cpus);

  OrtSessionOptions* raw_options = nullptr;
  if (auto error = failure(*api, api->CreateSessionOptions(&raw_options))) return fail(std::move(*error));
  std::unique_ptr<OrtSessionOptions, OptionsRelease> options(raw_options);
  if (auto error = failure(*api, api->SessionOptionsSetEpSelectionPolicy(options.get(), OrtExecutionProviderDevicePolicy_PREFER_CPU)))
    return fail(std::move(*error));
  if (auto error = failure(*api, api->SetIntraOpNumThreads(options.get(), threads))) return fail(std::move(*error));
  if (auto error = failure(*api, api->AddSessionConfigEntry(options.get(), "session.use_env_allocators", "1")))
    return fail(std::move(*error));

  OrtSession* raw_session = nullptr;
  if (OrtStatus* status = api->CreateSessionFromArray(environment.get(), model.data(), model.size(), options.get(), &raw_session)) {
    // An empty file is no model either; the library only says that it got no data.
    const bool bad_file = model.empty() || says_bad_model_file(api->GetErrorCode(status));
    return std::unexpected(SessionFailure{inference_failure_text(*status_message(*api, status)), bad_file});
  }
  std::unique_ptr<OrtSession, InferenceSession::Release> session(raw_session);

  auto inputs = describe(*api, session.get(), Side::Input);
  if (!inputs) return fail(std::move(inputs.error()));
  auto outputs = describe(*api, session.get(), Side::Output);
  if (!outputs) return fail(std::move(outputs.error()));
  return InferenceSession(std::move(session), environment, std::move(*inputs), std::move(*outputs), threads);
}

std::expected<InferenceSession, std::string> load_inference_session(const InferenceEnvironment& environment,
                                                                    std::span<const std::uint8_t> model,
                                                                    std::optional<unsigned> logical_cpus) {
  auto session = build_inference_session(environment, model, logical_cpus);
  if (!session) return std::unexpected(std::move(session.error().text));
  return std::move(*session);
}

}  // namespace velumora_lib
