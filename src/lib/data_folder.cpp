#include "lib/data_folder.hpp"

#include <fmt/format.h>

#include "lib/app_handle.hpp"
#include "lib/fs_util.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

std::expected<void, std::string> validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 127 && name.front() != '.';
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  }
  if (!ok) return std::unexpected(fmt::format("invalid name: {}", name));
  return {};
}

std::expected<fs::path, std::string> data_dir(const AppHandle& app) {
  auto base = app.app_data_path();
  if (!base) return std::unexpected(std::move(base.error()));
  // "Covers" is made here as well; when something else stands at its name the covers are off
  // (covers_dir says why) and everything else in the folder still works.
  if (auto made = create_dir_all(*base / "Covers"); !made) {
    // A data folder that could not be made is the failure; "Covers" alone is not.
    if (auto folder = create_dir_all(*base); !folder || !names_directory(*base)) return std::unexpected(std::move(made.error()));
  }
  return *base;
}

std::expected<fs::path, std::string> covers_dir(const AppHandle& app) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  fs::path covers = *data / "Covers";
  if (auto made = create_dir_all(covers); !made) return std::unexpected("covers are off: " + folder_problem(covers, made.error()));
  return covers;
}

}  // namespace velumora_lib
