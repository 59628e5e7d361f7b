// The rules that make outside text into names on disk: safe names (store names, cover ids),
// voice paths, book titles (x-name: percent-decoding, repair, the replaced characters, trimming),
// and the escaping of page text in the log. Each result is checked against the rule written out
// independently, and against what would let a name leave its folder.
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/command.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "lib/storage.hpp"
#include "support/fuzz_support.hpp"
#include "tts/voice_files.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_fuzz::expect;

// The reference rule: 1 to 127 bytes, no leading dot, and only ASCII letters, digits, '-', '.' and
// '_'. For example, "a.b" passes, while ".a", "a/b" and ".." fail.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 127 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._").find(c) !=
           std::string_view::npos;
  });
}

// Stays directly inside `folder`: one more component than the folder, none of them "..".
bool directly_inside(const fs::path& folder, const fs::path& path) {
  // The comparison is lexical: /d/a/../b has the parent /d/a/.., which is not /d.
  return path.parent_path() == folder && path.filename() != ".." && path.filename() != "." && !path.filename().empty();
}

// Strictly inside: the folder itself does not count. The path is normalized first, so
// /data/Models/Piper/../x becomes /data/Models/x and is outside.
bool inside(const fs::path& folder, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end());
  return f == folder.end() && p != normal.end();
}

using velumora_base::code_points;

bool replaced_in_book_names(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Reads escape_control_characters' output back.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    expect(i + 1 < text.size(), "an escape cut short", text);
    const char e = text[++i];
    switch (e) {
      case '\\': out += '\\'; break;
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        // The search starts at the 'u', so the brace found is the first one after the escape.
        const auto close = text.find('}', i);
        expect(text.substr(i, 2) == "u{" && close != std::string_view::npos, "an odd \\u escape", text);
        const unsigned value = std::stoul(std::string(text.substr(i + 2, close - i - 2)), nullptr, 16);
        if (value >= 0x80) out += "\xC2";
        out += static_cast<char>(value);
        // The loop's increment then steps past the closing brace.
        i = close;
        break;
      }
      default: velumora_fuzz::finding("an unknown escape", text);
    }
  }
  return out;
}

// The escaped text must keep no C0 control, no DEL and no C2-led C1 control, and reading it back
// must give the input exactly.
void check_log_escaping(std::string_view text) {
  const std::string escaped = velumora_base::escape_control_characters(text);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto b = static_cast<unsigned char>(escaped[i]);
    expect(b >= 0x20 && b != 0x7F, "a control byte left in a log line", escaped);
    if (b == 0xC2 && i + 1 < escaped.size()) {
      const auto next = static_cast<unsigned char>(escaped[i + 1]);
      expect(next < 0x80 || next > 0x9F, "a C1 control left in a log line", escaped);
    }
  }
  expect(unescape(escaped) == text, "the log's escaping does not read back");
}

void check_book_stem(std::string_view title) {
  const std::string stem = velumora_lib::book_stem(title);
  expect(!stem.empty() && velumora_fuzz::is_utf8(stem), "an empty or broken book stem", stem);
  expect(stem.front() != '.' && stem.back() != '.', "a book stem that starts or ends with a dot", stem);
  for (char32_t c : code_points(stem)) expect(!replaced_in_book_names(c), "a replaced character left in a book name", stem);
  const fs::path folder = "/documents/Velumora";
  // n = 1 adds ".pdf" and every other n adds " n.pdf"; stem "Moby" with n = 2 gives "Moby 2.pdf".
  // The part before the suffix must be a start of the stem, so a cut to fit 255 bytes is allowed.
  for (std::uint64_t n : {1, 2, 1000}) {
    const std::string file = velumora_lib::book_file_name(stem, n, 255);
    expect(directly_inside(folder, velumora_lib::join_owned_name(folder, std::string(file))), "a book name leaves its folder", file);
    expect(file.size() <= 255 && velumora_fuzz::is_utf8(file), "a book name too long or cut inside a character", file);
    const std::string suffix = n == 1 ? std::string(".pdf") : fmt::format(" {}.pdf", n);
    expect(file.ends_with(suffix) && stem.starts_with(file.substr(0, file.size() - suffix.size())),
           "a book name that is not its stem's start and its number", file);
  }

  // The decoded text, repaired, keeps its characters one for one.
  const std::string decoded = velumora_base::utf8_lossy(velumora_base::percent_decode(title));
  expect(velumora_fuzz::is_utf8(decoded), "utf8_lossy gave invalid UTF-8");
  const std::string sanitized = velumora_lib::sanitize_file_name(decoded);
  const auto before = code_points(decoded), after = code_points(sanitized);
  // The replacement is one character for one, so "a/b" becomes "a-b" and the count is kept.
  expect(before.size() == after.size(), "sanitize_file_name changed the number of characters", decoded);
  for (std::size_t i = 0; i < before.size(); ++i)
    expect(after[i] == (replaced_in_book_names(before[i]) ? U'-' : before[i]), "sanitize_file_name replaced the wrong character", decoded);
}

// The reference rule: exactly five segments, each of them a safe name. "a/b/c/d/e" passes, while
// "a/b/c/d" and "a//b/c/d" fail, since an empty segment is not safe.
void check_voice_path(std::string_view path) {
  const auto segments = velumora_fuzz::split(path, '/');
  const bool valid = segments.size() == 5 && std::all_of(segments.begin(), segments.end(), safe_name);
  auto checked = velumora_lib::tts::check_voice_path(path);
  expect(checked.has_value() == valid, "check_voice_path and the five-safe-segments rule disagree", path);
  if (!checked) {
    expect(checked.error() == velumora_lib::tts::kInvalidVoiceText, "an odd invalid-voice text");
    return;
  }
  const fs::path dir = "/data/Models/Piper";
  for (auto part : {velumora_lib::tts::VoicePart::Model, velumora_lib::tts::VoicePart::Config})
    expect(inside(dir, velumora_lib::tts::voice_file_path(dir, path, part)), "a voice file leaves the voice folder", path);
  expect(inside(dir / "Samples", velumora_lib::tts::voice_sample_path(dir, path, 7)), "a sample leaves its folder", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velumora_fuzz::as_text(data, size);

  // The answer must agree with the reference, and a refusal must carry the exact "invalid name: "
  // text.
  auto valid = velumora_lib::validate_name(text);
  expect(valid.has_value() == safe_name(text), "validate_name and the safe-name rule disagree", text);
  if (!valid) expect(valid.error() == "invalid name: " + std::string(text), "an odd invalid-name text");
  if (valid) {
    const fs::path folder = "/data/app";
    expect(directly_inside(folder, velumora_lib::join_owned_name(folder, std::string(text))), "a safe name leaves its folder", text);
    expect(directly_inside(folder / "Covers", velumora_lib::join_owned_name(folder / "Covers", std::string(text) + ".jpg")),
           "a cover leaves its folder", text);
    // No stored name is the temporary file of another target.
    expect(!velumora_lib::validate_name(velumora_lib::temporary_path_for(folder / std::string(text)).filename().native()),
           "a temporary name that is a safe name", text);
  }

  check_voice_path(text);
  check_book_stem(text);
  check_log_escaping(text);

  // is_utf8 is the reference that is_valid_utf8 must agree with.
  const bool utf8 = velumora_fuzz::is_utf8(text);
  expect(velumora_base::is_valid_utf8(text) == utf8, "is_valid_utf8 and the reference disagree", text);
  if (utf8) {
    expect(velumora_base::utf8_lossy(text) == text, "utf8_lossy changed valid text");
    expect(velumora_lib::Json::parse(velumora_base::json_string_text(text)).get<std::string>() == text,
           "json_string_text does not read back");
    const std::string_view trimmed = velumora_base::trim_white_space(text);
    // An empty trimmed view is always found, so all-white-space input passes.
    expect(text.find(trimmed) != std::string_view::npos, "trim_white_space gave text from elsewhere");
  }
  return 0;
}
