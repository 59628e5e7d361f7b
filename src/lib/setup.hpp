// The setup hook that runs once the event loop is ready.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace velumora_lib {

class AppHandle;

// `args` are the process arguments without the program's own path.
std::expected<void, std::string> setup_app(const AppHandle& app, const std::vector<std::string>& args);

// The one-time copy of the library from the old application's folder, before anything reads the
// data folder.
void migrate_legacy_library(const AppHandle& app, const char* home);
// Removes model folders of engines this program no longer has; at every start.
void remove_obsolete_model_folders(const AppHandle& app);
// Removes the temporary files of model downloads that a quit or a crash interrupted; at every start.
void remove_abandoned_downloads(const AppHandle& app);
// What the reader is told at the start (documents on the command line whose names the page cannot
// hold, covers that are off), or nothing.
std::string start_notice(const AppHandle& app, const std::vector<std::string>& args);

}  // namespace velumora_lib
