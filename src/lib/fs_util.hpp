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

// Writes to the temporary file, flushes it to the disk, then renames it over the target, so a
// crash leaves either the old or the new contents.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The data folder; also creates its "Covers" folder (with missing parents) on every call.
std::expected<std::filesystem::path, std::string> data_dir(const AppHandle& app);

}  // namespace velumora_lib
