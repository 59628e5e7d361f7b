// File helpers shared by every command that touches the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

class AppHandle;

// "No such file or directory (os error 2)": the system's description, then the number.
std::string io_error_text(int error_number);

// 1 to 127 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".";
// otherwise "invalid name: {}".
std::expected<void, std::string> validate_name(std::string_view name);

// The temporary file of an atomic write: history.json -> history.tmp, a.b.c -> a.b.tmp, x -> x.tmp.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes every byte to the open descriptor (retrying short writes and interruptions).
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes);

// Writes to the temporary file, flushes it to the disk, then renames it over the target, so a
// crash leaves either the old or the new contents.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Creates the folder and its missing parents (permission bits 0777 less the umask). An existing
// folder is success; an existing entry of another kind answers the system's own error ("File
// exists"), not a made-up one.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& folder);

// The data folder; also creates its "Covers" folder (with missing parents) on every call.
std::expected<std::filesystem::path, std::string> data_dir(const AppHandle& app);

// The whole file, read to its end: the size the system reports is only a hint (files in /proc
// report 0, and a file may grow while it is read). The error is the I/O error's text.
std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path);
// The same with the system's error number, for callers that tell a missing file apart. The path
// holds no NUL byte.
std::expected<Bytes, int> read_whole_file_errno(const std::filesystem::path& path);

// True when the path names a regular file, following symbolic links.
bool names_regular_file(const std::string& path);

// A path with a NUL byte cannot be handed to the system: it would silently name a shorter path.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

}  // namespace velumora_lib
