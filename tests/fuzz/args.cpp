// The named-argument reader: any JSON body (or a raw one), every argument type, required and
// optional. A reading either succeeds with exactly the member's value or fails with the complete
// "invalid args" text; a float named in a message reads back as the same number.
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "lib/args.hpp"
#include "lib/json_text.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velumora_fuzz::expect;
using velumora_lib::CommandCall;
using velumora_lib::Json;

// Fuzzes the named-argument reader by reading arbitrary input as a command body, then reading each
// of a few keys as every argument type (required, optional and as a list) and checking each
// outcome against a judgment made directly from the JSON member. check_all expands each key over
// the type list. check_one and check_list compare the reader's result with accepts, fits_integer
// and same_value. check_tree walks the parsed value to test descriptions of floats. A second call
// carries the input as raw bytes, and every named read from it must fail.
constexpr std::string_view kCommand = "fuzz_cmd";

// The member as the reader may take it, or nullptr when absent.
const Json* member_of(const CommandCall& call, const std::string& key) {
  if (call.has_raw_body()) return nullptr;
  const Json& body = std::get<Json>(call.body);
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

// Unsigned values are never negative, so they are checked only against high; signed ones are
// converted to double and checked against both bounds; floats and non-numbers are refused. For
// uint32, -1 fails low 0 and 4294967296 exceeds 4294967295.
bool fits_integer(const Json& value, double low, double high) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>()) <= high;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return static_cast<double>(n) >= low && static_cast<double>(n) <= high;
  }
  return false;
}

template <class T>
bool same_value(const T& read, const Json& value) {
  // The expected float is the member's double narrowed by float_from_double; NaN never equals
  // itself, so both sides being NaN counts as equal.
  if constexpr (std::is_same_v<T, float>) {
    const float expected = velumora_lib::float_from_double(value.get<double>());
    return read == expected || (std::isnan(read) && std::isnan(expected));
  } else if constexpr (std::is_same_v<T, double>) {
    return read == value.get<double>();
  } else {
    return read == value.get<T>();
  }
}

template <class T>
bool accepts(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) return value.is_string();
  else if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
  else if constexpr (std::is_floating_point_v<T>) return value.is_number();
  else if constexpr (std::is_same_v<T, std::uint32_t>) return fits_integer(value, 0, 4294967295.0);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  else return value.is_number_integer();  // int64: every integer the reader stores but those above 2^63 - 1
}

template <class T>
void check_one(const CommandCall& call, const std::string& key) {
  const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", key, kCommand);
  const Json* member = member_of(call, key);
  auto required = velumora_lib::command_arg<T>(call, key);
  auto optional = velumora_lib::command_arg_optional<T>(call, key);
  // Each reading contributes its error text or nullptr on success; every error must carry the full
  // prefix and serialize to a JSON string reply.
  for (const std::string* error : {required ? nullptr : &required.error(), optional ? nullptr : &optional.error()}) {
    if (error == nullptr) continue;
    expect(error->starts_with(prefix), "an argument error without its prefix", *error);
    expect(velumora_fuzz::is_json_text(velumora_lib::error_reply_value(*error)), "an error that is not a JSON string");
  }
  if (call.has_raw_body()) {
    expect(!required && !optional, "a named argument read from a raw body");
    return;
  }
  // An absent member fails the required read but gives an empty optional.
  if (member == nullptr) {
    expect(!required && optional && !optional->has_value(), "an absent member read as present");
    return;
  }
  bool fits = accepts<T>(*member);
  // accepts<int64> takes any integer, including unsigned ones, so narrow it: 9223372036854775807
  // fits, 9223372036854775808 must be refused.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (member->is_number_unsigned()) fits = member->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  expect(required.has_value() == fits, "the reader and the value's type disagree", member->dump());
  if (required) expect(same_value(*required, *member), "the value read differs from the member", member->dump());
  // Null fits no type, so the required read fails, but the optional read must succeed and be
  // empty.
  if (member->is_null()) {
    expect(optional && !optional->has_value(), "a null optional read as present");
  } else {
    expect(optional.has_value() == fits, "required and optional readings disagree", member->dump());
    if (optional) expect(optional->has_value() && same_value(**optional, *member), "the optional value differs");
  }
}

template <class T>
void check_list(const CommandCall& call, const std::string& key) {
  auto list = velumora_lib::command_arg<std::vector<T>>(call, key);
  const Json* member = member_of(call, key);
  if (call.has_raw_body() || member == nullptr) {
    expect(!list, "a list read from nothing");
    return;
  }
  // A list fits only when the member is an array and every element converts through
  // from_json_value; an empty array fits with length zero.
  bool fits = member->is_array();
  if (fits)
    for (const Json& item : *member) fits = fits && velumora_lib::from_json_value<T>(item).has_value();
  expect(list.has_value() == fits, "a list read although an element does not fit (or refused although all do)", member->dump());
  if (list) expect(list->size() == member->size(), "a list of another length");
}

// The number in "floating point `...`" reads back as the same double.
void check_description(const Json& value) {
  const std::string text = velumora_lib::describe_json_value(value);
  expect(velumora_fuzz::is_utf8(text), "a description that is not UTF-8", text);
  if (!value.is_number_float()) return;
  constexpr std::string_view head = "floating point `";
  expect(text.starts_with(head) && text.ends_with('`'), "a float described oddly", text);
  // Strip the head and the closing backtick, so "floating point `0.1`" leaves "0.1".
  const std::string digits = text.substr(head.size(), text.size() - head.size() - 1);
  char* end = nullptr;
  // strtod must consume every character and give back exactly the member's double.
  const double back = std::strtod(digits.c_str(), &end);
  expect(end == digits.c_str() + digits.size() && back == value.get<double>(), "a float's text does not read back",
         digits + " vs " + value.dump());
}

void check_tree(const Json& value, int depth) {
  check_description(value);
  // Recursion stops below depth 8, so descriptions are checked for values down to depth 9 only.
  if (depth > 8 || !value.is_structured()) return;
  for (const Json& item : value) check_tree(item, depth + 1);
}

template <class... T>
void check_all(const CommandCall& call, const std::string& key) {
  (check_one<T>(call, key), ...);
  (check_list<T>(call, key), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velumora_fuzz::as_text(data, size);
  // As the shell hands it over: lone surrogates replaced, a body that does not parse (or nests too
  // deep) null. A body the strict reader takes within the bound is read as it is.
  Json parsed = velumora_lib::read_command_body(text);
  // Only inputs within the nesting bound are compared against the strict parse, because deeper
  // ones are read as null; a failed strict parse yields a discarded value and is skipped.
  if (velumora_lib::json_nesting_within(text)) {
    Json strict = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!strict.is_discarded()) expect(parsed == strict, "a valid body read differently");
  }
  const std::string repaired = velumora_lib::replace_lone_surrogate_escapes(text);
  // Repairing an already repaired text must change nothing.
  expect(velumora_lib::replace_lone_surrogate_escapes(repaired) == repaired, "a repair that needs another");
  CommandCall call{std::string(kCommand), parsed, {}, nullptr, {}};
  // Start with three fixed keys, then add object keys while fewer than eight are listed, so at
  // most five come from the body.
  std::vector<std::string> keys = {"v", "path", ""};
  if (parsed.is_object())
    for (const auto& [key, unused] : parsed.items())
      if (keys.size() < 8) keys.push_back(key);
  for (const auto& key : keys)
    check_all<std::string, bool, float, double, std::uint32_t, std::int64_t, std::uint64_t>(call, key);
  check_tree(parsed, 0);

  // The raw call carries the original bytes instead of parsed JSON; only string and float reads of
  // "v" are tried on it.
  CommandCall raw{std::string(kCommand), velumora_lib::Bytes(data, data + size), {}, nullptr, {}};
  check_all<std::string, float>(raw, "v");
  return 0;
}
