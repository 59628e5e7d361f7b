/*
 * Tests for the shared inference environment, the inference session and the model activity
 * counter. The environment must come out of one shared cell, so racing first callers all get the
 * same pointer and a failed creation is retried. A session built from model bytes reports its
 * ports and a thread-pool size clamped from the processor count. Every model job holds an activity
 * token, and the open count returns to zero however the job ends. The helpers load generated tiny
 * models from disk and count the process's threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/inference.hpp"
#include "models/model_activity.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velumora_lib::Bytes;
using velumora_lib::TensorPort;

// Reads the whole generated model file. A missing file only records a failure and yields empty
// bytes, so the calling test keeps running.
Bytes tiny_model(const std::string& name) {
  std::ifstream in(fs::path(VELUMORA_TINY_MODELS_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing generated model " << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Records the error text on failure and returns a null environment, which each caller then stops
// on with ASSERT_TRUE.
velumora_lib::InferenceEnvironment environment() {
  auto env = velumora_lib::init_inference_environment();
  EXPECT_TRUE(env) << env.error();
  return env ? *env : nullptr;
}

// Counts the entries under /proc/self/task, where Linux lists one entry per thread of the process.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(InferenceEnvironment, CreatedOnceEvenWhenFirstAskedFromManyThreads) {
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together, so their first requests for the environment
  // really race.
  std::barrier start(kThreads);
  std::vector<OrtEnv*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto env = velumora_lib::init_inference_environment();
      if (env) seen[i] = env->get();
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (OrtEnv* env : seen) EXPECT_EQ(env, seen[0]);
  // A later call on the main thread must also return the pointer the racing threads saw.
  EXPECT_EQ(environment().get(), seen[0]);
}

TEST(InferenceEnvironment, CellCreatesOnceAndRetriesAfterAFailure) {
  velumora_lib::SetOnceCell<int> cell;
  auto failing = [] { return std::expected<std::shared_ptr<int>, std::string>(std::unexpected("no luck")); };
  auto first = cell.get_or_create(failing);
  // A failed creation is not stored; the cell stays empty and the next caller tries again.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no luck");

  // The next callers all arrive together; exactly one of them creates.
  constexpr int kThreads = 12;
  std::atomic<int> creations{0};
  std::barrier start(kThreads);
  std::vector<const int*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto value = cell.get_or_create([&] {
        ++creations;
        // The sleep keeps the first creator busy while the other eleven threads arrive, so if
        // creation were not serialised the counter would exceed one.
        std::this_thread::sleep_for(20ms);
        return std::expected<std::shared_ptr<int>, std::string>(std::make_shared<int>(42));
      });
      if (value) seen[i] = value->get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations.load(), 1);
  for (const int* value : seen) {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, seen[0]);
  }
  // Once set, a failing creator is never consulted again.
  auto later = cell.get_or_create(failing);
  ASSERT_TRUE(later);
  EXPECT_EQ(**later, 42);
}

TEST(InferenceSession, ReportsTheModelsInputsAndOutputs) {
  auto env = environment();
  ASSERT_TRUE(env);
  auto session = velumora_lib::load_inference_session(env, tiny_model("mixed_ports.onnx"));
  ASSERT_TRUE(session) << session.error();
  auto describe = [](const std::vector<TensorPort>& ports) {
    std::vector<std::tuple<std::string, int, std::vector<std::int64_t>>> out;
    for (const auto& p : ports) {
      EXPECT_EQ(p.type, ONNX_TYPE_TENSOR);
      out.emplace_back(p.name, p.element, p.shape);
    }
    return out;
  };
  using Ports = std::vector<std::tuple<std::string, int, std::vector<std::int64_t>>>;
  // A dimension of -1 is how the runtime reports a dimension the model leaves open, such as batch
  // and sequence length here.
  EXPECT_EQ(describe(session->inputs()), (Ports{{"input_ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {-1, -1}},
                                                 {"scales", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3}}}));
  EXPECT_EQ(describe(session->outputs()), (Ports{{"ids_as_float", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {-1, -1}},
                                                  {"mask", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {-1, -1}},
                                                  {"flags", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2}}}));
}

TEST(InferenceSession, BadModelBytesGiveTheLibrarysTextAndTheEnvironmentStaysUsable) {
  auto env = environment();
  ASSERT_TRUE(env);
  const std::string junk = "this is not an ONNX model";
  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;  // part of the library's message
  };
  // Cutting the file to half its size leaves bytes that still begin like a model but cannot be
  // parsed.
  Bytes truncated = tiny_model("mixed_ports.onnx");
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"text", Bytes(junk.begin(), junk.end()), "protobuf parsing failed"},
      {"half a model", truncated, "protobuf parsing failed"},
      {"no bytes", Bytes{}, "Model data pointer is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = velumora_lib::load_inference_session(env, c.bytes);
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().find(c.expected), std::string::npos) << session.error();
    // After each rejected load, a valid model must still load on the same environment, so a
    // failure must not damage it.
    auto next = velumora_lib::load_inference_session(env, tiny_model("identity_f32.onnx"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->inputs().at(0).name, "x");
    EXPECT_EQ(next->outputs().at(0).name, "y");
  }
}

TEST(InferenceSession, IntraOpThreadsAreTheProcessorsClampedToOneToEight) {
  // An unknown processor count falls back to 4. Known counts are clamped to 1..8, for example 0
  // gives 1 and 12 gives 8.
  const std::pair<std::optional<unsigned>, int> cases[] = {
      {std::nullopt, 4}, {0u, 1}, {1u, 1}, {2u, 2}, {8u, 8}, {12u, 8}, {256u, 8}};
  for (auto [cpus, threads] : cases) {
    SCOPED_TRACE(cpus ? std::to_string(*cpus) : "unknown");
    EXPECT_EQ(velumora_lib::intra_op_threads_for(cpus), threads);
  }
  auto available = velumora_lib::available_logical_cpus();
  ASSERT_TRUE(available);
  EXPECT_GE(*available, 1u);
}

TEST(InferenceSession, TheSessionsThreadPoolHasTheChosenSize) {
  // The library's pool runs n - 1 threads of its own beside the caller's.
  auto env = environment();
  ASSERT_TRUE(env);
  const Bytes model = tiny_model("identity_f32.onnx");
  // Asking for 12 processors gives 8 intra-op threads, so 7 new process threads are expected.
  // Asking for 2 gives 2, so 1 new thread is expected.
  for (auto [cpus, threads] : {std::pair{12u, 8}, std::pair{2u, 2}}) {
    SCOPED_TRACE(cpus);
    // The session from the previous pass is destroyed at the end of its iteration, so this count
    // starts without its threads.
    const std::size_t before = process_threads();
    auto session = velumora_lib::load_inference_session(env, model, cpus);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->intra_op_threads(), threads);
    EXPECT_EQ(process_threads() - before, static_cast<std::size_t>(threads - 1));
  }
}

TEST(ModelActivity, EveryWayOutOfAJobEndsItsActivity) {
  auto app = velumora_test::TestApp::create();
  auto& runtime = app->runtime();
  // The counter is process-wide, so it must start at zero for the later checks to mean anything.
  ASSERT_EQ(velumora_lib::open_model_activities(), 0u);

  struct Case {
    const char* what;
    std::function<std::expected<int, std::string>()> job;
  };
  auto env = environment();
  const Case cases[] = {
      {"success", [] { auto activity = velumora_lib::begin_model_activity(); return std::expected<int, std::string>(1); }},
      {"error answer", [] {
         auto activity = velumora_lib::begin_model_activity();
         return std::expected<int, std::string>(std::unexpected("failed"));
       }},
      {"exception", []() -> std::expected<int, std::string> {
         auto activity = velumora_lib::begin_model_activity();
         throw std::runtime_error("boom");
       }},
      {"a load job whose model is damaged", [env]() -> std::expected<int, std::string> {
         auto activity = velumora_lib::begin_model_activity();
         auto environment = velumora_lib::init_inference_environment();
         if (!environment) return std::unexpected(environment.error());
         const Bytes junk{1, 2, 3};
         auto session = velumora_lib::load_inference_session(*environment, junk);
         if (!session) return std::unexpected(session.error());
         return 1;
       }},
      {"explicit end before the answer", [] {
         auto activity = velumora_lib::begin_model_activity();
         EXPECT_TRUE(activity.is_open());
         EXPECT_EQ(activity.reason(), "Reading aloud and translating");
         // Ending the token explicitly inside the job must already drop the count. The job
         // therefore answers with the count it sees right afterwards.
         velumora_lib::end_model_activity(std::move(activity));
         return std::expected<int, std::string>(velumora_lib::open_model_activities());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = runtime.run_blocking([&] { return c.job(); });
    (void)result;
    // Checked after every case, including the thrown exception, whose result is deliberately
    // ignored.
    EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
  }
  // The explicit-end case, run once more, must report zero open activities from inside the job.
  EXPECT_EQ(runtime.run_blocking([&] { return cases[4].job(); }).value(), 0);
}

TEST(ModelActivity, OverlappingJobsHoldOverlappingActivities) {
  auto app = velumora_test::TestApp::create();
  // Each barrier counts three: the two jobs and the main thread. The main thread can therefore
  // check the count while both tokens are open, then let both jobs finish.
  std::barrier both_open(3);
  std::barrier release(3);
  auto job = [&] {
    auto activity = velumora_lib::begin_model_activity();
    both_open.arrive_and_wait();
    release.arrive_and_wait();
  };
  std::thread a([&] { (void)app->runtime().run_blocking(job); });
  std::thread b([&] { (void)app->runtime().run_blocking(job); });
  both_open.arrive_and_wait();
  EXPECT_EQ(velumora_lib::open_model_activities(), 2u);
  release.arrive_and_wait();
  a.join();
  b.join();
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);

  // A moved token ends once.
  auto first = velumora_lib::begin_model_activity();
  // Moving leaves the source closed, so only one end is counted for this activity.
  auto second = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(velumora_lib::open_model_activities(), 1u);
  // Assigning a new token ends the one held by second and opens another, so the count stays at
  // one.
  second = velumora_lib::begin_model_activity();
  EXPECT_EQ(velumora_lib::open_model_activities(), 1u);
}

}  // namespace
