/*
 * Decides which incoming paths are openable documents and delivers them to the page whether or not
 * it is listening yet. Paths from the command line and from the system's open events are filtered
 * by openable_document. open_files then either emits them at once as "open-files" or appends them
 * to the OpenedFiles queue. cmd_take_opened_files, called on the page's behalf, sets the ready
 * flag and hands over whatever was queued.
 */
#include "lib/opened_files.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "lib/app_handle.hpp"
#include "lib/fs_util.hpp"
#include "lib/run_event.hpp"

namespace velumora_lib {

OpenedFiles& opened_files_state(const AppHandle& app) { return app.managed_state<OpenedFiles>(); }

std::optional<std::string> openable_document(std::string_view raw) {
  using velumora_base::ends_with_ignoring_ascii_case;
  // The lossy conversion comes first, so the suffix check and the file lookup both see the
  // replaced text. A name with non-UTF-8 bytes then names no file, and
  // documents_with_unreadable_names reports it instead.
  std::string path = velumora_base::utf8_lossy(raw);
  // ASCII folding suffices: no other character lower-cases to a string that ends in one of the
  // letters or the dot of the suffixes, so this decides exactly as full Unicode lower-casing would.
  if (!ends_with_ignoring_ascii_case(path, ".pdf") && !ends_with_ignoring_ascii_case(path, ".cbz") &&
      !ends_with_ignoring_ascii_case(path, ".epub"))
    return std::nullopt;
  if (!names_regular_file(path)) return std::nullopt;
  // A path that cannot be made canonical (the file went away meanwhile) is handed on as it came.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved) return velumora_base::utf8_lossy(resolved.get());
  return path;
}

namespace {

bool has_openable_suffix(std::string_view path) {
  using velumora_base::ends_with_ignoring_ascii_case;
  return ends_with_ignoring_ascii_case(path, ".pdf") || ends_with_ignoring_ascii_case(path, ".cbz") ||
         ends_with_ignoring_ascii_case(path, ".epub");
}

}  // namespace

std::vector<std::string> documents_with_unreadable_names(std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    // Unlike openable_document, this looks up the raw bytes, so a file whose name is not UTF-8 is
    // found here. Only its last component is reported.
    if (velumora_base::is_valid_utf8(path) || !has_openable_suffix(path) || !names_regular_file(path)) continue;
    names.push_back(velumora_base::utf8_lossy(std::filesystem::path(path).filename().native()));
  }
  return names;
}

std::string unreadable_names_notice(const std::vector<std::string>& names) {
  std::string notice;
  for (const std::string& name : names) {
    // A blank line separates the sentences for each name.
    if (!notice.empty()) notice += "\n\n";
    notice += "\u201c" + name + "\u201d cannot be opened: its name is not UTF-8 text. Rename the file and open it again.";
  }
  return notice;
}

std::optional<std::string> next_openable_arg(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    auto found = openable_document(rest.front());
    // rest moves past the path before it is returned, so the next call resumes after it.
    rest = rest.subspan(1);
    if (found) return found;
  }
  return std::nullopt;
}

void open_files(const AppHandle& app, std::vector<std::string> paths) {
  // Returning here also keeps an empty list from bringing the window forward.
  if (paths.empty()) return;
  OpenedFiles& state = opened_files_state(app);
  // The flag is copied under its lock, and that lock is released before pending_mutex is taken.
  bool ready;
  {
    std::lock_guard lock(state.ready_mutex);
    ready = state.ready;
  }
  if (ready) {
    Json payload = Json::array();
    for (auto& path : paths) payload.push_back(std::move(path));
    app.emit("open-files", payload);
  } else {
    std::lock_guard lock(state.pending_mutex);
    state.pending.insert(state.pending.end(), std::make_move_iterator(paths.begin()),
                         std::make_move_iterator(paths.end()));
  }
  // This runs whether the paths were sent or queued.
  app.bring_main_forward();
}

void queue_command_line_documents(const AppHandle& app, const std::vector<std::string>& args) {
  std::vector<std::string> documents;
  std::span<const std::string> rest(args);
  while (auto path = next_openable_arg(rest)) documents.push_back(std::move(*path));
  open_files(app, std::move(documents));
}

void on_run_event(const AppHandle& app, const RunEvent& event) {
  const auto* opened = std::get_if<OpenedEvent>(&event);
  if (opened == nullptr) return;  // the exit in particular is never held up
  std::vector<std::string> documents;
  for (const auto& path : opened->paths)
    if (auto document = openable_document(path)) documents.push_back(std::move(*document));
  // The notice is built from the raw paths, apart from the filtered list.
  if (auto notice = unreadable_names_notice(documents_with_unreadable_names(opened->paths)); !notice.empty())
    app.tell_reader(notice);
  open_files(app, std::move(documents));
}

Answer cmd_take_opened_files(const CommandCall& call) {
  OpenedFiles& state = opened_files_state(*call.app);
  {
    std::lock_guard lock(state.ready_mutex);
    // The flag is set before the queue is swapped.
    state.ready = true;
  }
  std::vector<std::string> taken;
  {
    std::lock_guard lock(state.pending_mutex);
    // The swap leaves pending empty, so a later call answers an empty array unless new paths have
    // queued.
    taken.swap(state.pending);
  }
  Json out = Json::array();
  for (auto& path : taken) out.push_back(std::move(path));
  return Answer::json(out);
}

}  // namespace velumora_lib
