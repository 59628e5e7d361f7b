#include "lib/setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/app_handle.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "lib/menu.hpp"
#include "lib/opened_files.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLegacyFolder = "Library/Application Support/Velbo";
constexpr const char* kMigratedFiles[] = {"history.json", "collections.json"};
constexpr const char* kObsoleteModelFolders[] = {"Kokoro-82M", "VOICEVOX", "PocketTTS"};
}  // namespace

void migrate_legacy_library(const AppHandle& app, const char* home) {
  auto data = data_dir(app);
  if (!data) return;
  std::error_code error;
  (void)fs::status(*data / "history.json", error);
  if (!error) return;  // the library is already here
  if (home == nullptr) return;
  const fs::path legacy = fs::path(home) / kLegacyFolder;
  (void)fs::status(legacy / "history.json", error);
  if (error) return;
  // A failed copy is left for the next start: without "history.json" the migration runs again.
  for (const char* name : kMigratedFiles)
    fs::copy_file(legacy / name, *data / name, fs::copy_options::overwrite_existing, error);
  fs::directory_iterator covers(legacy / "Covers", error);
  if (error) return;
  // Stepped with an error code: a listing that fails half-way ends the copy instead of throwing.
  for (; covers != fs::directory_iterator(); covers.increment(error)) {
    fs::copy_file(covers->path(), *data / "Covers" / covers->path().filename(), fs::copy_options::overwrite_existing,
                  error);
  }
}

void remove_obsolete_model_folders(const AppHandle& app) {
  auto data = data_dir(app);
  if (!data) return;
  for (const char* name : kObsoleteModelFolders) {
    std::error_code ignored;
    fs::remove_all(*data / "Models" / name, ignored);
  }
}

void remove_abandoned_downloads(const AppHandle& app) {
  if (auto data = data_dir(app)) remove_abandoned_atomic_temporaries(*data / "Models");
}

std::string start_notice(const AppHandle& app, const std::vector<std::string>& args) {
  std::string notice = unreadable_names_notice(documents_with_unreadable_names(args));
  if (auto data = data_dir(app)) {
    const fs::path covers = *data / "Covers";
    if (auto made = create_dir_all(covers); !made) {
      if (!notice.empty()) notice += "\n\n";
      notice += "Covers are off: " + folder_problem(covers, made.error()) +
                ". Library entries show no cover until it is moved away and Velumora is started again.";
    }
  }
  return notice;
}

std::expected<void, std::string> setup_app(const AppHandle& app, const std::vector<std::string>& args) {
  migrate_legacy_library(app, std::getenv("HOME"));
  remove_obsolete_model_folders(app);
  remove_abandoned_downloads(app);
  app.disable_native_fullscreen();
  if (auto menu = install_app_menu(app); !menu) return menu;
  // Said once, at the start; the commands that meet the same problem later answer it as errors.
  if (auto notice = start_notice(app, args); !notice.empty()) app.tell_reader(notice);
  queue_command_line_documents(app, args);
  return {};
}

}  // namespace velumora_lib
