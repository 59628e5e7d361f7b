// Removing a folder with everything in it, never following a symbolic link: a link inside the
// folder (or the folder itself, when it is a link) is removed as a link, so nothing outside the
// folder can be reached through it, even when the tree changes while it is being removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velumora_lib {

// Removes the entry at `path` (a folder with its contents, a file or a link). A missing entry is
// success. The error is the I/O error's text.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace velumora_lib
