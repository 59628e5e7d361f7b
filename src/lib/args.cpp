/*
 * Reads typed arguments from a command call's JSON body and words each failure as the JSON reader
 * would. command_arg and command_arg_optional look the key up, convert its value with
 * from_json_value, and prefix any message with the key and command name. from_json_value picks its
 * conversion by type at compile time and recurses for vectors, while describe_json_value and
 * float_text render the offending value. The templates are instantiated explicitly at the end for
 * the listed types only.
 */
#include "lib/args.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <type_traits>

#include "base/text.hpp"
#include "lib/json_text.hpp"

namespace velumora_lib {

namespace {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The JSON reader writes the shortest digits that read back the same, positional from 1e-5 up
  // to below 1e16 and always with a decimal point ("5.0", "0.00001", "100000.0"), else with an
  // unpadded exponent ("1e16", "1.5e-7").
  std::string text = std::signbit(value) ? "-" : "";
  // Both zeros are handled here; signbit has already added the minus for -0.0, so to_chars below
  // sees only a positive finite value.
  if (value == 0) return text + "0.0";
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back as the same value.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // Skips a leading +, which from_chars does not accept; e-07 reads as -7.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // 10^(kk-1) <= value < 10^kk
  // E.g. 123.45 is 1.2345e+02: digits 12345, exponent 2, k = -2, kk = 3, so the second branch
  // writes 123.45. 5.0 has k = 0 and kk = 1, so it takes the first branch and gives 5.0.
  if (0 <= k && kk <= 16) {
    text += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    text += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    // E.g. 0.00001 has digits 1 and kk = -4, giving 0. followed by four zeros and 1.
    text += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    // E.g. 1.5e-7 has digits 15 and kk = -6, giving 1.5e-7. 1e16 has kk = 17 and gives 1e16.
    text += digits.substr(0, 1);
    if (length > 1) text += "." + digits.substr(1);
    text += fmt::format("e{}", kk - 1);
  }
  return text;
}

// A string as the JSON reader quotes it in its messages: escapes for quote, backslash, NUL, tab,
// line feed and carriage return, "\u{hex}" for the other control characters, the rest as it is.
std::string quoted_text(const std::string& value) {
  return "\"" + velumora_base::escape_control_characters(value, true) + "\"";
}

template <class T>
constexpr std::string_view expectation() {
  // Types outside this list, vectors among them, are described as a sequence.
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return "a sequence";
}

// invalid_type is for a JSON kind that cannot convert at all; invalid_value below is for the right
// kind with a value out of range.
template <class T>
std::unexpected<std::string> invalid_type(const Json& value) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expectation<T>()));
}

template <class T>
std::unexpected<std::string> invalid_value(const Json& value) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expectation<T>()));
}

template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};

template <class T>
std::expected<T, std::string> integer_from(const Json& value) {
  // Non-negative integers arrive as unsigned and negative ones as integer; any other kind, a float
  // included, is an invalid type. E.g. 5000000000 for u32 is an invalid value, while 1.5 is an
  // invalid type.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value<T>(value);
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // A negative value for an unsigned target is out of range rather than wrapped.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return invalid_value<T>(value);
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return invalid_value<T>(value);
    }
    return static_cast<T>(n);
  }
  return invalid_type<T>(value);
}

std::unexpected<std::string> arg_error(const CommandCall& call, std::string_view key, std::string_view reason) {
  return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

}  // namespace

// Values beyond float's range become signed infinity rather than reaching a cast whose result C++
// leaves undefined. E.g. 1e39 gives inf, while in-range values are rounded to a float.
float float_from_double(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // The string is quoted and escaped as in quoted_text, then passed through bounded_message, as
    // the reader's own messages are in json_reader_text.
    case Json::value_t::string: return "string " + bounded_message(quoted_text(value.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // The remaining kinds, such as binary or discarded values, are named unit value.
    default: return "unit value";
  }
}

std::string json_reader_text(const Json::exception& error) {
  std::string_view text = error.what();
  // Drops the bracketed exception id and its space, e.g. [json.exception.parse_error.101], leaving
  // the reader's own sentence.
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // The reader quotes the token it stopped at, which may be a whole long string.
  return bounded_message(text);
}

template <class T>
std::expected<T, std::string> from_json_value(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return invalid_type<T>(value);
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return invalid_type<T>(value);
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!value.is_number()) return invalid_type<T>(value);
    return float_from_double(value.get<double>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return invalid_type<T>(value);
    return value.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return integer_from<T>(value);
  } else {
    static_assert(is_vector<T>::value);
    if (!value.is_array()) return invalid_type<T>(value);
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto element = from_json_value<typename T::value_type>(item);
      // The first failing element's message is returned as it is; command_arg adds the key and
      // command name.
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
}

namespace {
// The member named `key`, or null when absent; an error when the call has a raw body.
std::expected<const Json*, std::string> find_member(const CommandCall& call, std::string_view key) {
  if (call.has_raw_body())
    return arg_error(call, key,
                     fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 call.name, key));
  const Json& body = std::get<Json>(call.body);
  // A body that is not an object has no members, so every required key reports missing.
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}
}  // namespace

template <class T>
std::expected<T, std::string> command_arg(const CommandCall& call, std::string_view key) {
  auto member = find_member(call, key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr)
    return arg_error(call, key, fmt::format("command {} missing required key {}", call.name, key));
  auto value = from_json_value<T>(**member);
  if (!value) return arg_error(call, key, value.error());
  return value;
}

template <class T>
std::expected<std::optional<T>, std::string> command_arg_optional(const CommandCall& call, std::string_view key) {
  auto member = find_member(call, key);
  if (!member) return std::unexpected(std::move(member.error()));
  // An explicit null counts as absent, so optional arguments accept both forms.
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
  auto value = from_json_value<T>(**member);
  if (!value) return arg_error(call, key, value.error());
  return std::optional<T>(std::move(*value));
}

#define VELUMORA_ARG_TYPE(T)                                                                        \
  template std::expected<T, std::string> from_json_value<T>(const Json&);                          \
  template std::expected<T, std::string> command_arg<T>(const CommandCall&, std::string_view);     \
  template std::expected<std::optional<T>, std::string> command_arg_optional<T>(const CommandCall&, \
                                                                                 std::string_view);
// Each listed type and a vector of it get definitions here; no other type, nested vectors
// included, does.
#define VELUMORA_ARG_TYPES(T) VELUMORA_ARG_TYPE(T) VELUMORA_ARG_TYPE(std::vector<T>)

VELUMORA_ARG_TYPES(std::string)
VELUMORA_ARG_TYPES(bool)
VELUMORA_ARG_TYPES(float)
VELUMORA_ARG_TYPES(double)
VELUMORA_ARG_TYPES(std::uint32_t)
VELUMORA_ARG_TYPES(std::int64_t)
VELUMORA_ARG_TYPES(std::uint64_t)

}  // namespace velumora_lib
