// Documents handed over by the operating system or named on the command line.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/command.hpp"

namespace velumora_lib {

class AppHandle;

// The page-ready flag and the queue of paths that arrived before the page asked for them, each
// behind its own mutex; no code holds both at once.
struct OpenedFiles {
  std::mutex ready_mutex;
  bool ready = false;
  std::mutex pending_mutex;
  std::vector<std::string> pending;
};

OpenedFiles& opened_files_state(const AppHandle& app);

// The path in the form the page receives it, when it names an openable document: a .pdf, .epub
// or .cbz suffix in any letter case, a regular file (following links), made canonical when
// possible. Bytes that are not UTF-8 are replaced by U+FFFD first.
std::optional<std::string> openable_document(std::string_view path);

// The names among `paths` of documents that exist but cannot be handed to the page: their names
// are not UTF-8 text, which the page cannot hold (as text with U+FFFD in place of the bytes that
// are not, so that the reader can tell which files they were).
std::vector<std::string> documents_with_unreadable_names(std::span<const std::string> paths);
// "“caf\uFFFD.pdf” cannot be opened: ...", one sentence for each, or nothing for none.
std::string unreadable_names_notice(const std::vector<std::string>& names);

// The next openable path among `rest`, which is advanced past it (or emptied).
std::optional<std::string> next_openable_arg(std::span<const std::string>& rest);

// Sends the paths as "open-files" once the page is listening, queues them until then, and
// brings the main window forward. An empty list does nothing.
void open_files(const AppHandle& app, std::vector<std::string> paths);

// Setup: the command-line documents (`args` without the program's own path) go down the same
// road; before the page is ready they wait in the queue.
void queue_command_line_documents(const AppHandle& app, const std::vector<std::string>& args);

Answer cmd_take_opened_files(const CommandCall& call);

}  // namespace velumora_lib
