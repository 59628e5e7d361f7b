#include "lib/storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "base/text.hpp"
#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "lib/raw_call.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;
using velumora_base::for_each_code_point;
using velumora_base::is_valid_utf8;
using velumora_base::json_string_text;
using velumora_base::utf8_lossy;

namespace {

std::filesystem::path cover_path(const fs::path& data, const std::string& id) {
  return join_owned_name(data / "Covers", id + ".jpg");
}

// The file a store or cover command works on. The data folder is resolved before the name is
// looked at, so a folder that cannot be made is reported even for a bad name.
enum class DataFile { Stored, Cover };
std::expected<fs::path, std::string> data_file(const AppHandle& app, std::string&& name, DataFile kind) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  if (kind == DataFile::Cover) {
    if (auto covers = covers_dir(app); !covers) return std::unexpected(std::move(covers.error()));
  }
  if (auto valid = validate_name(name); !valid) return std::unexpected(std::move(valid.error()));
  return kind == DataFile::Cover ? cover_path(*data, name) : join_owned_name(*data, std::move(name));
}

bool is_own_folder(std::string_view name) { return name == "Covers" || name == "Models" || name == "WebKit"; }

std::span<const std::byte> as_byte_span(std::span<const std::uint8_t> bytes) { return std::as_bytes(bytes); }

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace

fs::path join_owned_name(const fs::path& folder, std::string&& name) {
  return folder / fs::path(std::move(name));
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(names_regular_file(path));
  return out;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&out](char32_t c, std::string_view bytes) {
    bool replaced = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        replaced = true;
        break;
      default:
        break;
    }
    if (replaced) out += '-';
    else out.append(bytes);
  });
  return out;
}

std::string book_file_name(std::string_view stem, std::uint64_t n, std::size_t name_max) {
  const std::string suffix = n == 1 ? std::string(".pdf") : fmt::format(" {}.pdf", n);
  std::size_t keep = stem.size();
  if (keep + suffix.size() > name_max) {
    keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Back to the start of the character that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  }
  return std::string(stem.substr(0, keep)) + suffix;
}

std::string book_stem(std::string_view encoded_title) {
  std::string title = sanitize_file_name(utf8_lossy(velumora_base::percent_decode(encoded_title)));
  // White space first, then dots: ". My Book ." keeps both inner spaces.
  std::string_view stem = trim_dots(velumora_base::trim_white_space(title));
  return stem.empty() ? std::string("Book") : std::string(stem);
}

Answer cmd_read_file(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  // The page holds the whole file in one buffer: a larger one is refused before it is read, not
  // after the program has taken its size in memory.
  auto bytes = read_regular_file(*path, kReadFileSizeLimit);
  if (!bytes) {
    if (bytes.error().error_number != EFBIG) return Answer::error(std::move(bytes.error().text));
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(*path, unknown);
    return Answer::error(unknown ? fmt::format("The file is larger than {}, the most that can be opened.", size_text(kReadFileSizeLimit))
                                 : fmt::format("The file is {}; files larger than {} cannot be opened.", size_text(size),
                                               size_text(kReadFileSizeLimit)));
  }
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
  auto bytes = read_regular_file(*path);
  if (!bytes) {
    if (bytes.error().error_number == ENOENT) return Answer::null();
    return Answer::error(std::move(bytes.error().text));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return Answer::error("stream did not contain valid UTF-8");
  return Answer::json_text(json_string_text(text));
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

Answer cmd_store_keep_aside(const CommandCall& call) {
  auto name = command_arg<std::string>(call, "name");
  if (!name) return Answer::error(name.error());
  auto kept_as = command_arg<std::string>(call, "keptAs");
  if (!kept_as) return Answer::error(kept_as.error());
  const std::string moved = *name;
  auto path = data_file(*call.app, std::move(*name), DataFile::Stored);
  if (!path) return Answer::error(path.error());
  if (auto valid = validate_name(*kept_as); !valid) return Answer::error(valid.error());
  // The data folder's own folders are never moved, nor taken as the new name.
  for (std::string_view each : {std::string_view(moved), std::string_view(*kept_as)})
    if (is_own_folder(each)) return Answer::error(fmt::format("invalid name: {}", each));
  // Moved, not copied: whatever stands there (bytes that are no text, a folder) goes aside whole,
  // and the name is free for a fresh document even when writing one fails.
  if (int error = rename_without_replacing(*path, path->parent_path() / *kept_as); error != 0)
    return Answer::error(io_error_text(error));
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
  if (auto made = create_dir_all(folder); !made)
    return Answer::error("The book cannot be saved: " + folder_problem(folder, made.error()) + ".");
  // A title of 120 characters outside ASCII is longer than a file name may be: the name is cut to
  // what the folder's file system allows.
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  auto written = write_new_file(folder, as_byte_span(*body), [&stem, name_max](std::uint64_t n) {
    return book_file_name(stem, n, name_max);
  });
  if (!written) return Answer::error(written.error());
  return Answer::json(Json(utf8_lossy(written->native())));
}

Answer cmd_debug_log(const CommandCall& call) {
  auto message = command_arg<std::string>(call, "message");
  if (!message) return Answer::error(message.error());
  // Escaped, so that a line of the log is one line of the page's and the page cannot drive the
  // terminal that shows it.
  std::string line = "[webview] " + velumora_base::escape_control_characters(*message) + "\n";
  // One write call keeps the line whole when other threads write to standard error too.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Answer::null();
}

}  // namespace velumora_lib
