// Storage, file, cover and book commands.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace velumora_lib {

// The largest file read_file hands the page: one buffer of the page holds at most this much.
inline constexpr std::uint64_t kReadFileSizeLimit = std::uint64_t{2} << 30;

Answer cmd_read_file(const CommandCall& call);
Answer cmd_files_exist(const CommandCall& call);
Answer cmd_store_read(const CommandCall& call);
Answer cmd_store_write(const CommandCall& call);
Answer cmd_store_delete(const CommandCall& call);
// Moves the stored entry `name` (a document that could not be read) to the free name `keptAs`.
Answer cmd_store_keep_aside(const CommandCall& call);
Answer cmd_cover_read(const CommandCall& call);
Answer cmd_cover_write(const CommandCall& call);
Answer cmd_cover_delete(const CommandCall& call);
Answer cmd_write_book(const CommandCall& call);
Answer cmd_debug_log(const CommandCall& call);

// The folder joined with the file name; the name is consumed.
std::filesystem::path join_owned_name(const std::filesystem::path& folder, std::string&& name);

// One boolean per path: true when it names a regular file, following symbolic links.
std::vector<bool> paths_exist(const std::vector<std::string>& paths);

// "/", "\", ":", "*", "?", '"', "<", ">", "|" and every control character (U+0000..U+001F,
// U+007F..U+009F) become "-". The text is UTF-8.
std::string sanitize_file_name(std::string_view text);

// The file name of a created book: "{stem}.pdf" for n = 1, else "{stem} {n}.pdf", the stem cut at a
// character boundary (valid UTF-8) so that the name takes at most `name_max` bytes.
std::string book_file_name(std::string_view stem, std::uint64_t n, std::size_t name_max);

// The file stem of a created book from its percent-encoded title ("Book" when nothing is left).
std::string book_stem(std::string_view encoded_title);

}  // namespace velumora_lib
