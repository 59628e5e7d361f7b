#include "lib/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "lib/fs_util.hpp"
#include "lib/raw_call.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Reads the whole file into `Buffer` (std::string or Bytes); the error is the errno value.
template <class Buffer>
std::expected<Buffer, int> read_into(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  // The size is only a hint: files in /proc report 0, and a file may grow while it is read.
  std::size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 8192;
  Buffer buffer;
  buffer.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer.resize(used);
  return buffer;
}

std::filesystem::path cover_path(const fs::path& data, const std::string& id) {
  return join_owned_name(data / "Covers", id + ".jpg");
}

// The file a store or cover command works on. The data folder is resolved before the name is
// looked at, so a folder that cannot be made is reported even for a bad name.
enum class DataFile { Stored, Cover };
std::expected<fs::path, std::string> data_file(const AppHandle& app, std::string&& name, DataFile kind) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto valid = validate_name(name); !valid) return std::unexpected(std::move(valid.error()));
  return kind == DataFile::Cover ? cover_path(*data, name) : join_owned_name(*data, std::move(name));
}

std::span<const std::byte> as_byte_span(std::span<const std::uint8_t> bytes) { return std::as_bytes(bytes); }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code point at the start of UTF-8 text, and its length. Text is made valid before it gets here;
// a sequence cut short still never reads past the end (it counts as one U+FFFD byte).
char32_t decode_front(std::string_view text, std::size_t& length) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t first = b(0);
  if (first < 0x80) { length = 1; return first; }
  const std::size_t needed = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
  if (first < 0xC0 || needed > text.size()) { length = 1; return 0xFFFD; }
  if (first < 0xE0) { length = 2; return ((first & 0x1F) << 6) | (b(1) & 0x3F); }
  if (first < 0xF0) { length = 3; return ((first & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
  length = 4;
  return ((first & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Code point at the end of valid UTF-8, and its length.
char32_t decode_back(std::string_view text, std::size_t& length) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_front(text.substr(start), length);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(decode_front(text, length))) text.remove_prefix(length);
  while (!text.empty() && is_white_space(decode_back(text, length))) text.remove_suffix(length);
  return text;
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// How each byte is written inside a JSON string: 0 as itself, else the letter after the
// backslash ('u' for the six-character form).
constexpr std::array<char, 256> kJsonEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

// The text as a JSON string value. Stored documents are large (a history of a megabyte is
// ordinary), so the exact size is counted first and the output written in one pass. The text
// must be valid UTF-8.
std::string json_string_text(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (char c : text) {
    char escape = kJsonEscape[static_cast<unsigned char>(c)];
    size += escape == 0 ? 0 : escape == 'u' ? 5 : 1;
  }
  std::string out(size, '\0');
  char* to = out.data();
  *to++ = '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    char escape = kJsonEscape[byte];
    if (escape == 0) {
      *to++ = c;
    } else if (escape != 'u') {
      *to++ = '\\';
      *to++ = escape;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      to = std::copy_n("\\u00", 4, to);
      *to++ = kHex[byte >> 4];
      *to++ = kHex[byte & 15];
    }
  }
  *to = '"';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fs::path join_owned_name(const fs::path& folder, std::string&& name) {
  return folder / fs::path(std::move(name));
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat st;
    out.push_back(!has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  }
  return out;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = 0;
    char32_t c = decode_front(text, length);
    bool replaced = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        replaced = true;
        break;
      default:
        break;
    }
    if (replaced) out += '-';
    else out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string book_stem(std::string_view encoded_title) {
  std::string title = sanitize_file_name(utf8_lossy(percent_decode(encoded_title)));
  // White space first, then dots: ". My Book ." keeps both inner spaces.
  std::string_view stem = trim_dots(trim_white_space(title));
  return stem.empty() ? std::string("Book") : std::string(stem);
}

std::expected<Bytes, std::string> read_whole_file(const fs::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPathText));
  auto bytes = read_into<Bytes>(path.c_str());
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return std::move(*bytes);
}

Answer cmd_read_file(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  auto bytes = read_whole_file(*path);
  if (!bytes) return Answer::error(bytes.error());
  return Answer::raw(std::move(*bytes));
}

Answer cmd_files_exist(const CommandCall& call) {
  auto paths = command_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return Answer::error(paths.error());
  Json out = Json::array();
  for (bool exists : paths_exist(*paths)) out.push_back(exists);
  return Answer::json(out);
}

Answer cmd_store_read(const CommandCall& call) {
  auto name = command_arg<std::string>(call, "name");
  if (!name) return Answer::error(name.error());
  auto path = data_file(*call.app, std::move(*name), DataFile::Stored);
  if (!path) return Answer::error(path.error());
  auto text = read_into<std::string>(path->c_str());
  if (!text) {
    if (text.error() == ENOENT) return Answer::null();
    return Answer::error(io_error_text(text.error()));
  }
  if (!is_valid_utf8(*text)) return Answer::error("stream did not contain valid UTF-8");
  return Answer::json_text(json_string_text(*text));
}

Answer cmd_store_write(const CommandCall& call) {
  auto name = command_arg<std::string>(call, "name");
  if (!name) return Answer::error(name.error());
  auto contents = command_arg<std::string>(call, "contents");
  if (!contents) return Answer::error(contents.error());
  auto path = data_file(*call.app, std::move(*name), DataFile::Stored);
  if (!path) return Answer::error(path.error());
  if (auto written = write_atomic(*path, std::string_view(*contents)); !written) return Answer::error(written.error());
  return Answer::null();
}

Answer cmd_store_delete(const CommandCall& call) {
  auto name = command_arg<std::string>(call, "name");
  if (!name) return Answer::error(name.error());
  auto path = data_file(*call.app, std::move(*name), DataFile::Stored);
  if (!path) return Answer::error(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return Answer::error(io_error_text(errno));
  return Answer::null();
}

Answer cmd_cover_read(const CommandCall& call) {
  auto id = command_arg<std::string>(call, "id");
  if (!id) return Answer::error(id.error());
  auto path = data_file(*call.app, std::move(*id), DataFile::Cover);
  if (!path) return Answer::error(path.error());
  auto bytes = read_whole_file(*path);
  if (!bytes) return Answer::error(bytes.error());
  return Answer::raw(std::move(*bytes));
}

Answer cmd_cover_write(const CommandCall& call) {
  auto id = header_text(call, "x-id");
  if (!id) return Answer::error(id.error());
  auto path = data_file(*call.app, std::move(*id), DataFile::Cover);
  if (!path) return Answer::error(path.error());
  auto body = raw_body(call);
  if (!body) return Answer::error(body.error());
  if (auto written = write_atomic(*path, as_byte_span(*body)); !written)
    return Answer::error(written.error());
  return Answer::null();
}

Answer cmd_cover_delete(const CommandCall& call) {
  auto ids = command_arg<std::vector<std::string>>(call, "ids");
  if (!ids) return Answer::error(ids.error());
  auto data = data_dir(*call.app);
  if (!data) return Answer::error(data.error());
  for (const auto& id : *ids) {
    // Covers already deleted stay deleted; later ids are not looked at.
    if (auto valid = validate_name(id); !valid) return Answer::error(valid.error());
    ::unlink(cover_path(*data, id).c_str());
  }
  return Answer::null();
}

Answer cmd_write_book(const CommandCall& call) {
  auto body = raw_body(call);
  if (!body) return Answer::error(body.error());
  auto name = header_text(call, "x-name");
  if (!name) return Answer::error(name.error());
  std::string stem = book_stem(*name);
  auto documents = call.app->documents_path();
  if (!documents) return Answer::error(documents.error());
  fs::path folder = *documents / "Velumora";
  if (auto made = create_dir_all(folder); !made) return Answer::error(made.error());
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = join_owned_name(folder, n == 1 ? stem + ".pdf" : fmt::format("{} {}.pdf", stem, n));
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) continue;
    // O_EXCL: a book is never overwritten, not even by one that appeared since the check, and a
    // dangling symbolic link is passed over instead of written through.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Answer::error(io_error_text(errno));
    }
    auto written = write_all(fd, as_byte_span(*body));
    if (::close(fd) != 0 && written) written = std::unexpected(io_error_text(errno));
    if (!written) return Answer::error(written.error());
    return Answer::json(Json(utf8_lossy(candidate.native())));
  }
}

Answer cmd_debug_log(const CommandCall& call) {
  auto message = command_arg<std::string>(call, "message");
  if (!message) return Answer::error(message.error());
  std::string line = "[webview] " + *message + "\n";
  // One write call keeps the line whole when other threads write to standard error too.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Answer::null();
}

}  // namespace velumora_lib
