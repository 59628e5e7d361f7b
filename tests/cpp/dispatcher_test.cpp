/*
 * Tests how a command's arguments are read from its body, and how the dispatcher finds, runs and
 * answers commands. Each test builds a CommandCall by hand from a name, a body, an app and an
 * answer callback. It then passes the call to command_arg, dispatch_command or dispatch_with and
 * captures the answer through the callback, in a flag or, where the answer may come from another
 * thread, in a promise. Error texts are compared word for word, so any change in a reader's
 * wording shows up here. The answer_once tests check that a resolver shared by copies sends
 * exactly one answer, and sends its fallback text as an error when no copy answered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include "commands/commands.hpp"
#include "lib/args.hpp"
#include "support/test_app.hpp"

namespace {

using velumora_lib::Answer;
using velumora_lib::CommandCall;
using velumora_lib::Json;
using velumora_test::TestApp;

// The app pointer is null and the last field is empty, so these calls go only to the argument
// readers; the dispatch tests build their calls with an app and a callback.
CommandCall call_with(std::string name, velumora_lib::Body body) {
  return CommandCall{std::move(name), std::move(body), {}, nullptr, {}};
}

// "ok", or the failure text of reading argument "v" as a T.
template <class T>
std::string read_reason(const CommandCall& call) {
  // The failure text already carries the full "invalid args `v` for command `cmd`: " prefix that
  // the test below checks.
  auto value = velumora_lib::command_arg<T>(call, "v");
  return value ? std::string("ok") : value.error();
}

// Each case pairs a body with the reader to apply and the expected reason after the common prefix.
// A body that is no object, such as an array, reads as a missing key.
TEST(CommandArgs, ReasonsInTheJsonReadersWording) {
  struct Case {
    const char* json;
    std::string (*read)(const CommandCall&);
    const char* expected;
  };
  // Each of these takes the address of one template instance, so a single table can ask for a
  // different target type per row.
  auto str = read_reason<std::string>;
  auto seq = read_reason<std::vector<std::string>>;
  auto u32 = read_reason<std::uint32_t>;
  auto f32 = read_reason<float>;
  const std::string prefix = "invalid args `v` for command `cmd`: ";
  const Case cases[] = {
      {R"({"v":5})", str, "invalid type: integer `5`, expected a string"},
      {R"({"v":"x"})", seq, "invalid type: string \"x\", expected a sequence"},
      {R"({"v":null})", str, "invalid type: null, expected a string"},
      {R"({"v":{}})", str, "invalid type: map, expected a string"},
      {R"({"v":[]})", str, "invalid type: sequence, expected a string"},
      {R"({"v":true})", str, "invalid type: boolean `true`, expected a string"},
      {R"({"v":-1})", u32, "invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296})", u32, "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1.5})", u32, "invalid type: floating point `1.5`, expected u32"},
      {R"({"v":5.0})", u32, "invalid type: floating point `5.0`, expected u32"},
      {R"({"v":["a",1]})", seq, "invalid type: integer `1`, expected a string"},
      {R"({"v":"fast"})", f32, "invalid type: string \"fast\", expected f32"},
      // Floats: shortest digits, positional from 1e-5 to below 1e16, else an unpadded exponent.
      {R"({"v":100000.0})", u32, "invalid type: floating point `100000.0`, expected u32"},
      {R"({"v":1234567890123456.0})", u32, "invalid type: floating point `1234567890123456.0`, expected u32"},
      {R"({"v":1e16})", u32, "invalid type: floating point `1e16`, expected u32"},
      {R"({"v":-2.5e20})", u32, "invalid type: floating point `-2.5e20`, expected u32"},
      {R"({"v":0.00001})", u32, "invalid type: floating point `0.00001`, expected u32"},
      {R"({"v":1.5e-7})", u32, "invalid type: floating point `1.5e-7`, expected u32"},
      {R"({"v":0.0})", u32, "invalid type: floating point `0.0`, expected u32"},
      // Strings are quoted with the reader's own escapes, not JSON's.
      {R"({"v":"a\"b\\c\n\t\r\u0000\u0001\b\u007f\u0085'é"})", seq,
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{8}\\u{7f}\\u{85}'é\", expected a sequence"},
      {R"({})", str, "command cmd missing required key v"},
      {R"([1,2])", str, "command cmd missing required key v"},
  };
  // SCOPED_TRACE puts the JSON text into any failure, so the row that failed can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.read(call_with("cmd", Json::parse(c.json))), prefix + c.expected);
  }
  // These are the edges that pass. 4294967295 is 2^32−1, the largest u32, while 4294967296 above
  // it is refused. An integer is accepted where an f32 is asked for, the reverse of 5.0 being
  // refused as u32. An empty array is a valid sequence.
  EXPECT_EQ(u32(call_with("cmd", Json::parse(R"({"v":4294967295})"))), "ok");
  EXPECT_EQ(f32(call_with("cmd", Json::parse(R"({"v":2})"))), "ok");
  EXPECT_EQ(seq(call_with("cmd", Json::parse(R"({"v":[]})"))), "ok");
}

// A bytes body has no keys at all. Even the optional reader fails here instead of reporting the
// key as absent, and both readers give the same text.
TEST(CommandArgs, RawBodyRefusesEveryNamedArgumentEvenOptionalOnes) {
  auto call = call_with("read_file", velumora_lib::Bytes{1, 2, 3});
  const std::string reason = "invalid args `path` for command `read_file`: command read_file expected a value for key "
                             "path but the IPC call used a bytes payload";
  EXPECT_EQ(velumora_lib::command_arg<std::string>(call, "path").error(), reason);
  EXPECT_EQ(velumora_lib::command_arg_optional<std::string>(call, "path").error(), reason);
}

// The outer result succeeds and holds an empty inner optional both when the key is missing and
// when it is JSON null.
TEST(CommandArgs, OptionalAbsentOrNullReadsAsAbsent) {
  for (const char* body : {R"({})", R"({"speaker":null})"}) {
    auto v = velumora_lib::command_arg_optional<std::int64_t>(call_with("piper_sample", Json::parse(body)), "speaker");
    ASSERT_TRUE(v.has_value()) << body;
    EXPECT_FALSE(v->has_value()) << body;
  }
  // A present value fills both layers, so reading it takes two dereferences.
  auto v = velumora_lib::command_arg_optional<std::int64_t>(call_with("piper_sample", Json::parse(R"({"speaker":3})")), "speaker");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

// Lookup compares names byte for byte: a change of case, a trailing space, a dropped underscore or
// an empty name all miss. The failure text repeats the name exactly as it was given.
TEST(Dispatcher, NamesMatchExactly) {
  auto app = TestApp::create();
  for (std::string name : {"Debug_log", "debug_log ", "debuglog", "DEBUG_LOG", "nope", ""}) {
    SCOPED_TRACE(name);
    Answer answer = app->call(name, Json::object({{"message", "x"}}));
    EXPECT_TRUE(answer.is_error());
    EXPECT_EQ(answer.text, "Command " + name + " not found");
  }
}

// Duplicates show up through set::insert returning false. Names may use only a to z and the
// underscore, so a digit would fail this test too.
TEST(Dispatcher, EveryCommandInTheTableIsUniqueAndSnakeCase) {
  std::set<std::string_view> seen;
  for (const auto& entry : velumora_lib::command_table()) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << entry.name;
  }
}

// The callback runs before dispatch_command returns, so a plain bool needs no waiting. debug_log
// answers with JSON null, which is sent as the text "null".
TEST(Dispatcher, SyncCommandAnswersBeforeReturning) {
  auto app = TestApp::create();
  bool answered = false;
  CommandCall call{"debug_log", Json::object({{"message", ""}}), {}, app, [&](Answer a) {
                     answered = true;
                     EXPECT_EQ(a.text, "null");
                   }};
  ASSERT_TRUE(velumora_lib::dispatch_command(std::move(call)));
  EXPECT_TRUE(answered);
}

// A body that throws still gets its call answered, on the main thread or in its task.
Answer throws_std(const CommandCall&) { throw std::runtime_error("disk on fire"); }
// A thrown value that is not a std::exception still gets an answer, the generic "command failed".
Answer throws_other(const CommandCall&) { throw 42; }
// Run from the table below, this shows that an argument error raised inside a task reaches the
// caller as the answer.
Answer needs_path(const CommandCall& call) {
  auto path = velumora_lib::command_arg<std::string>(call, "path");
  return path ? Answer::null() : Answer::error(path.error());
}

TEST(Dispatcher, ThrowingBodiesAndAsyncArgumentErrorsAreAnswered) {
  // The entries differ in their boolean flag, which the names here pair with sync and async. Each
  // body either throws a std exception, throws an int, or returns an argument error.
  constexpr velumora_lib::CommandEntry table[] = {
      {"sync_std", false, throws_std}, {"sync_other", false, throws_other},
      {"async_std", true, throws_std}, {"async_other", true, throws_other}, {"async_path", true, needs_path},
  };
  auto app = TestApp::create();
  const std::pair<const char*, const char*> cases[] = {
      {"sync_std", "disk on fire"}, {"sync_other", "command failed"},
      {"async_std", "disk on fire"}, {"async_other", "command failed"},
      {"async_path", "invalid args `path` for command `async_path`: command async_path missing required key path"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // A promise is used because the answer may arrive on another thread after dispatch returns.
    // The five-second wait turns a lost answer into a failure instead of a hang.
    std::promise<Answer> answered;
    auto future = answered.get_future();
    CommandCall call{name, Json::object(), {}, app, [&](Answer a) { answered.set_value(std::move(a)); }};
    // dispatch_with takes its table as an argument, so this test table is used in place of
    // command_table.
    ASSERT_TRUE(velumora_lib::dispatch_with(table, std::move(call)));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Answer answer = future.get();
    EXPECT_TRUE(answer.is_error());
    EXPECT_EQ(answer.text, text);
  }
}

// Copies share one state. The copy's answer "1" is sent, the later "2" is dropped, and because an
// answer went out, destroying both copies sends no fallback.
TEST(Answers, ExactlyOnceWhateverTheHandlerDoes) {
  std::vector<std::string> sent;
  {
    velumora_lib::Resolver resolve = velumora_lib::answer_once([&](Answer a) { sent.push_back(a.text); }, "dropped");
    velumora_lib::Resolver copy = resolve;
    copy(Answer::json(Json(1)));
    resolve(Answer::json(Json(2)));
  }
  EXPECT_EQ(sent, std::vector<std::string>{"1"});

  // Here nothing answers before both copies are destroyed. The fallback is sent once, not once per
  // copy, and it is sent as an error.
  sent.clear();
  Answer last;
  {
    velumora_lib::Resolver resolve = velumora_lib::answer_once(
        [&](Answer a) {
          sent.push_back(a.text);
          last = a;
        },
        "command x ended without an answer");
    velumora_lib::Resolver copy = resolve;
  }
  EXPECT_EQ(sent, std::vector<std::string>{"command x ended without an answer"});
  EXPECT_TRUE(last.is_error());
}

TEST(Answers, ErrorTextIsSentAsAJsonString) {
  // The error text goes out as a JSON string, with its inner quotes escaped.
  EXPECT_EQ(velumora_lib::error_reply_value("Command \"x\" not found"), R"("Command \"x\" not found")");
}

}  // namespace
