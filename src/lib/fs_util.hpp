// File helpers shared by every command that touches the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velumora_lib {

class AppHandle;

// "No such file or directory (os error 2)": the system's description, then the number.
std::string io_error_text(int error_number);
std::string io_error_text(const std::error_code& error);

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

// Paths arrive as bytes but the page and the events speak UTF-8: each invalid sequence becomes
// one U+FFFD (the maximal invalid prefix is replaced, as every conforming decoder does).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A path with a NUL byte cannot be handed to the system: it would silently name a shorter path.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

}  // namespace velumora_lib
