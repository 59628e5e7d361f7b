// The data folder's policy: which names a command may give for a file in it, and the folder
// itself with its "Covers".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velumora_lib {

class AppHandle;

// 1 to 127 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".";
// otherwise "invalid name: {}".
std::expected<void, std::string> validate_name(std::string_view name);

// The data folder, made with its missing parents; also creates its "Covers" folder on every call.
// A "Covers" that cannot be made (a file stands at its name) does not fail the call: only the
// cover commands, through covers_dir, are off.
std::expected<std::filesystem::path, std::string> data_dir(const AppHandle& app);
// The data folder's "Covers", or "covers are off: " and why (folder_problem).
std::expected<std::filesystem::path, std::string> covers_dir(const AppHandle& app);

}  // namespace velumora_lib
