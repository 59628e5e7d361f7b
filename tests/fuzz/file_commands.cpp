// The dispatcher over every synchronous command, with a sandboxed data folder and Documents
// folder. The input is one call per line: name, TAB, "J" (JSON body) or "R" (raw body), TAB, the
// body, then TAB-separated "header:value" pairs. Every call must be answered exactly once (not at
// all when the name is unknown) with valid JSON; the stores, covers and books must hold exactly
// what the calls put there (a write never removes another document, a failed write leaves no
// temporary file, a book never replaces another); every path a command creates, removes or
// renames must lie in the data folder or Documents/Velumora (the system calls are wrapped at
// link time), and links planted at the temporary files' names are never written through; special
// files are refused at once; a debug_log line is one escaped line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/text.hpp"
#include "commands/commands.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "lib/storage.hpp"
#include "support/fuzz_support.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_fuzz::expect;
using velumora_fuzz::finding;
using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::Json;

// A translation model planted in every fresh data folder, with links out of it that its removal
// must remove as links, never follow.
constexpr std::string_view kPlantedModel = "opus-mt-en-de";

// The test app supplies the data and Documents folders. root is the data folder's grandparent,
// files holds the fixture inputs and becomes the current directory, and outside holds the canary
// that no command may touch. make_sandbox fills every field once per process.
struct Sandbox {
  std::shared_ptr<velumora_test::TestApp> app;
  fs::path root, data, books, files, outside;
};

// Set while a command runs: the wrapped system calls check the paths they change.
bool watching = false;
// note_change dereferences this whenever watching is set, so make_sandbox must run before the
// first dispatch; it is set again on every call even though the box is built only once.
const Sandbox* sandbox = nullptr;

// A lexical check that compares components. Only the path is normalized, so folder must already be
// in normal form, and links are not resolved. The folder itself counts as within. Example: with
// folder /r/data, the path /r/data/../x normalizes to /r/x; the components first differ at "data"
// against "x", so the answer is false. /r/database is also false because whole components are
// compared, not characters.
bool within(const fs::path& folder, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end());
  return f == folder.end();
}

// The folder an open descriptor names (for the *at calls).
fs::path folder_of(int fd) {
  // AT_FDCWD resolves against the current directory, which make_sandbox sets to the files folder.
  if (fd == AT_FDCWD) return fs::current_path();
  std::error_code error;
  // Uses Linux's /proc/self/fd, where each open descriptor is a link to the path it names.
  fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) finding("a command changed a path relative to a descriptor that names nothing");
  return folder;
}

// Records nothing unless a command is running. An absolute path is checked as given; a relative
// one is first joined to the folder of its descriptor. The result must lie in the data folder or
// in Documents/Velumora, and any other path is reported with the call's name.
void note_change(const char* call, const char* path, int at = AT_FDCWD) {
  if (!watching) return;
  const fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : folder_of(at) / path;
  if (!within(sandbox->data, absolute) && !within(sandbox->books, absolute))
    finding("a command changed a path outside its folders", std::string(call) + " " + path);
}

// Answers the file's bytes unchanged; a file that cannot be opened answers an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixtures give read_file one case of each kind: a regular PDF, an empty file, a directory
// with a .pdf name, links to devices and to a /proc file, a dangling link and a FIFO.
const Sandbox& make_sandbox() {
  static Sandbox box = [] {
    // fsync is free on a memory file system, and this target writes a lot.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    Sandbox s;
    s.app = velumora_test::TestApp::create();
    s.data = s.app->data_path;
    // check_folders requires root to hold exactly data, Documents, files and outside. The data
    // folder's parent and documents_root must therefore be two of those entries.
    s.root = s.data.parent_path().parent_path();
    s.books = s.app->documents_root / "Velumora";
    s.files = s.root / "files";
    s.outside = s.root / "outside";
    // Only the parent is made here; the data folder itself is removed and rebuilt for each input.
    fs::create_directories(s.data.parent_path());
    fs::create_directories(s.app->documents_root);
    fs::create_directories(s.files / "folder.pdf");
    fs::create_directories(s.outside);
    std::ofstream(s.files / "a.pdf", std::ios::binary) << "%PDF-1.7 fuzz";
    std::ofstream(s.files / "empty", std::ios::binary);
    std::ofstream(s.outside / "canary", std::ios::binary) << "untouched";
    // Only links to files: a link to a folder would let "link/.." lead out of the sandbox.
    fs::create_symlink("/dev/zero", s.files / "zero");
    fs::create_symlink("/dev/null", s.files / "null");
    fs::create_symlink("/proc/self/status", s.files / "status");
    fs::create_symlink(s.files / "missing", s.files / "dangling");
    ::mkfifo((s.files / "pipe").c_str(), 0600);
    // From here on, relative read_file paths and AT_FDCWD changes resolve inside the files folder.
    fs::current_path(s.files);
    return s;
  }();
  sandbox = &box;
  return box;
}

// Answers nothing for a raw body, a JSON value that is not an object, a missing key or a member
// that is not a string.
std::optional<std::string> string_member(const velumora_lib::Body& body, const char* key) {
  const Json* json = std::get_if<Json>(&body);
  if (json == nullptr || !json->is_object() || !json->contains(key) || !(*json)[key].is_string()) return std::nullopt;
  return (*json)[key].get<std::string>();
}

// The returned pointer points into the call's body and is valid only while that body lives.
const Json* array_member(const velumora_lib::Body& body, const char* key) {
  const Json* json = std::get_if<Json>(&body);
  if (json == nullptr || !json->is_object() || !json->contains(key) || !(*json)[key].is_array()) return nullptr;
  return &(*json)[key];
}

bool valid_name(const std::string& name) { return velumora_lib::validate_name(name).has_value(); }

// The data folder's own folders, which store_keep_aside never moves nor moves onto.
bool is_own_folder(const std::string& name) { return name == "Covers" || name == "Models" || name == "WebKit"; }

// Accepts the tab and printable ASCII, and nothing else. Any byte of 0x80 or above fails, so a
// UTF-8 header such as "é" (bytes C3 A9) makes the call one that must be refused.
bool visible(const std::string& value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E))
      return false;
  return true;
}

// What the folders must hold after the calls so far.
struct Model {
  bool translation_installed = true;  // the planted model, until translate_delete removes it
  // Maps a store name to its contents; check_folders compares these contents with the file's
  // bytes.
  std::map<std::string, std::string> stored;
  // Maps a cover id to its raw bytes; on disk each cover is Covers/<id>.jpg.
  std::map<std::string, std::string> covers;
  // Keyed by the full path that write_book answered.
  std::map<fs::path, std::string> books;
};

std::string bytes_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Works out the expected outcome from the call and the model alone, and changes the model only
// where the call must have succeeded. For a command it does not model, it checks only the shape of
// the answer.
void check_answer_against_model(const velumora_lib::CommandCall& call, const Answer& answer, Model& model) {
  const auto& name = call.name;
  const bool ok = !answer.is_error();
  const auto raw = std::get_if<Bytes>(&call.body);
  if (name == "store_write" || name == "store_read" || name == "store_delete") {
    auto key = string_member(call.body, "name");
    auto contents = string_member(call.body, "contents");
    // A missing name, or a store_write without contents, must fail. The `return expect(...)` form
    // stops the function after that check.
    if (!key || (name == "store_write" && !contents)) return expect(!ok, "a store command without its arguments succeeded");
    const bool storable = valid_name(*key) && *key != "Covers" && *key != "Models";
    // The refusal text must be exactly "invalid name: " followed by the name as given.
    if (!valid_name(*key)) return expect(!ok && answer.text == "invalid name: " + *key, "an unsafe store name was not refused");
    if (!storable) return expect(!ok, "a store command on a folder of the data folder succeeded");
    expect(ok, "a store command on a safe name failed", answer.text);
    if (name == "store_write") model.stored[*key] = *contents;
    if (name == "store_delete") model.stored.erase(*key);
    if (name == "store_read") {
      auto found = model.stored.find(*key);
      // An absent document answers the JSON text null; a stored one answers its contents as a JSON
      // string. For example, stored "a" answers "\"a\"".
      const std::string expected = found == model.stored.end() ? "null" : velumora_base::json_string_text(found->second);
      expect(answer.text == expected, "store_read does not answer what was stored", *key + ": " + answer.text);
    }
  } else if (name == "store_keep_aside") {
    auto key = string_member(call.body, "name");
    auto kept_as = string_member(call.body, "keptAs");
    if (!key || !kept_as || !valid_name(*key) || !valid_name(*kept_as) || is_own_folder(*key) || is_own_folder(*kept_as))
      return expect(!ok, "a bad store_keep_aside succeeded");
    // What it may move is a stored document; the new name must be free.
    const bool movable = model.stored.contains(*key) && !model.stored.contains(*kept_as);
    expect(ok == movable, "store_keep_aside succeeded where it must fail, or failed where it must not", answer.text);
    if (!ok) return;
    // The copy is made before the erase; erasing first would make operator[] insert an empty
    // document instead.
    model.stored[*kept_as] = model.stored[*key];
    model.stored.erase(*key);
  } else if (name == "cover_write") {
    const std::string* id = call.headers.find("x-id");
    // The id comes from the x-id header and the image from a raw body, so a call with a JSON body
    // must fail.
    if (id == nullptr || !visible(*id) || !valid_name(*id) || raw == nullptr) return expect(!ok, "a bad cover_write succeeded");
    expect(ok, "cover_write of a safe id failed", answer.text);
    // A second write of the same id replaces the first one's bytes.
    model.covers[*id] = bytes_text(*raw);
  } else if (name == "cover_read") {
    auto id = string_member(call.body, "id");
    if (!id || !valid_name(*id)) return expect(!ok, "a bad cover_read succeeded");
    auto found = model.covers.find(*id);
    if (found == model.covers.end()) return expect(!ok, "cover_read of an absent cover succeeded");
    expect(answer.kind == Answer::Kind::Raw && bytes_text(answer.bytes) == found->second, "cover_read does not answer the cover");
  } else if (name == "cover_delete") {
    const Json* ids = array_member(call.body, "ids");
    if (ids == nullptr) return expect(!ok, "cover_delete without a list succeeded");
    // The first pass refuses the whole list, before anything is deleted, when any entry is not a
    // string.
    for (const Json& id : *ids)
      if (!id.is_string()) return expect(!ok, "cover_delete with a non-string id succeeded");
    for (const Json& id : *ids) {
      // The second pass keeps the erasures made before an unsafe id. For ["a","../x","b"], a must
      // be gone while b stays, so deletion has to follow the list's order and stop at the first
      // unsafe id.
      if (!valid_name(id.get<std::string>())) return expect(!ok, "cover_delete went past an unsafe id");
      model.covers.erase(id.get<std::string>());
    }
    // By this point every id was safe; ids with no cover are not an error.
    expect(ok, "cover_delete of safe ids failed", answer.text);
  } else if (name == "write_book") {
    const std::string* title = call.headers.find("x-name");
    if (raw == nullptr || title == nullptr || !visible(*title)) return expect(!ok, "a bad write_book succeeded");
    // A title too long for a file name is cut, so nothing here may fail.
    if (!ok) return expect(false, "write_book failed", answer.text);
    // The answer is a JSON string holding the path of the book that was written.
    const fs::path written = Json::parse(answer.text).get<std::string>();
    // 255 bytes is the usual limit for one file name component.
    expect(written.filename().native().size() <= 255, "a book name longer than the file system allows", written.string());
    expect(written.parent_path() == sandbox->books, "a book outside Documents/Velumora", written.string());
    // Each write must create a new path, even when the title repeats.
    expect(!model.books.contains(written), "a book replaced another", written.string());
    model.books[written] = bytes_text(*raw);
  } else if (name == "files_exist" || name == "piper_installed") {
    const Json* paths = array_member(call.body, "paths");
    // Only the shape is checked: one boolean per path, whatever their values.
    if (ok && paths != nullptr) {
      const Json got = Json::parse(answer.text);
      expect(got.is_array() && got.size() == paths->size(), "not one boolean per path", answer.text);
      for (const Json& b : got) expect(b.is_boolean(), "not one boolean per path", answer.text);
    }
  } else if (name == "translate_installed") {
    const Json* models = array_member(call.body, "models");
    if (ok && models != nullptr) {
      const Json got = Json::parse(answer.text);
      expect(got.is_array() && got.size() == models->size(), "not one boolean per model", answer.text);
      // An entry is true exactly when it names the planted model and that model is still
      // installed. For example, ["opus-mt-en-de","x"] answers [true,false], and after the model is
      // deleted it answers [false,false].
      for (std::size_t i = 0; i < models->size(); ++i)
        expect(got[i] == ((*models)[i] == std::string(kPlantedModel) && model.translation_installed), "translate_installed is wrong",
               answer.text);
    }
  } else if (name == "translate_delete") {
    auto id = string_member(call.body, "model");
    // Only a successful delete of the planted model changes the model; deletes of other ids change
    // nothing here.
    if (ok && id == kPlantedModel) model.translation_installed = false;
    // A well-formed opus-mt- id must succeed even when nothing by that name is installed.
    if (id && id->starts_with("opus-mt-") && valid_name(*id)) expect(ok, "translate_delete of a valid model failed", answer.text);
  } else if (name == "read_file") {
    auto path = string_member(call.body, "path");
    struct stat st;
    // stat follows links, so the zero and null links count as devices and the pipe as a FIFO. A
    // dangling link fails stat and is not checked, and a path with a NUL byte is skipped because
    // c_str would cut it short.
    if (path && path->find('\0') == std::string::npos && ::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode))
      expect(!ok && answer.text == velumora_lib::kNotRegularFileText, "a special file was read", *path);
  }
}

std::vector<fs::path> planted_links(const Sandbox& box) {
  return {velumora_lib::temporary_path_for(box.data / "history.json"),
          velumora_lib::temporary_path_for(box.data / "Covers" / "c1.jpg")};
}

// A planted link may stay (until a write of its target removes it); it may not change.
bool is_planted_link(const fs::directory_entry& entry) {
  // Links that still exist must still point at the canary; a write may have removed them, but it
  // must never have replaced one.
  const auto links = planted_links(*sandbox);
  if (std::find(links.begin(), links.end(), entry.path()) == links.end()) return false;
  expect(entry.is_symlink() && fs::read_symlink(entry.path()) == sandbox->outside / "canary", "a planted link was replaced");
  return true;
}

// The folders hold exactly the model, and nothing else changed.
void check_folders(const Model& model) {
  const Sandbox& box = *sandbox;
  std::set<std::string> top;
  // Collects the file names of root's entries as strings for the comparison below.
  for (const auto& entry : fs::directory_iterator(box.root)) top.insert(entry.path().filename());
  expect(top == std::set<std::string>{"data", "Documents", "files", "outside"}, "something appeared beside the folders");
  expect(read_text(box.outside / "canary") == "untouched", "the canary outside the folders changed");
  // Guards against a run in which a command removed the whole data folder.
  if (fs::exists(box.data)) {
    std::size_t stored = 0;
    for (const auto& entry : fs::directory_iterator(box.data)) {
      const std::string file = entry.path().filename();
      // Planted links are skipped before the Covers and Models cases, so they never count as
      // stored documents.
      if (is_planted_link(entry)) continue;
      if (file == "Covers") {
        expect(entry.is_directory(), "Covers is not a folder");
        continue;
      }
      if (file == "Models") {
        // In Models only the planted model's presence is compared with the model.
        expect(fs::exists(entry.path() / "Translation" / kPlantedModel) == model.translation_installed,
               "the planted translation model is there when deleted, or gone when not");
        continue;
      }
      // Any other entry must be a stored document with exactly its contents.
      auto found = model.stored.find(file);
      expect(found != model.stored.end(), "a file in the data folder that no store put there", file);
      expect(read_text(entry.path()) == found->second, "a stored document changed", file);
      ++stored;
    }
    // Each entry was found in the model and the keys are unique, so equal counts mean the folder
    // and the model match exactly.
    expect(stored == model.stored.size(), "a stored document went missing");
    std::size_t covers = 0;
    if (fs::exists(box.data / "Covers"))
      for (const auto& entry : fs::directory_iterator(box.data / "Covers")) {
        const std::string file = entry.path().filename();
        if (is_planted_link(entry)) continue;
        // "c2.jpg" loses its four-character extension and is looked up as c2; any name not ending
        // in .jpg has no match and is reported.
        auto found = file.ends_with(".jpg") ? model.covers.find(file.substr(0, file.size() - 4)) : model.covers.end();
        expect(found != model.covers.end(), "a file among the covers that no cover_write put there", file);
        expect(read_text(entry.path()) == found->second, "a cover changed", file);
        ++covers;
      }
    expect(covers == model.covers.size(), "a cover went missing");
  }
  std::size_t books = 0;
  if (fs::exists(box.books))
    for (const auto& entry : fs::directory_iterator(box.books)) {
      // Each file is looked up by its full path, the same key write_book's answer gave.
      auto found = model.books.find(entry.path());
      expect(found != model.books.end(), "a book that no write_book answered", entry.path().string());
      expect(read_text(entry.path()) == found->second, "a book changed", entry.path().string());
      ++books;
    }
  expect(books == model.books.size(), "a book went missing");
}

// A name missing from the table counts as synchronous. The main loop skips async names.
bool is_async(std::string_view name) {
  for (const auto& entry : velumora_lib::command_table())
    if (entry.name == name) return entry.async;
  return false;
}

bool is_known(std::string_view name) {
  for (const auto& entry : velumora_lib::command_table())
    if (entry.name == name) return true;
  return false;
}

// read_file reads anything on the machine: in the sandbox it may read only the sandbox.
bool readable_here(const velumora_lib::Body& body) {
  auto path = string_member(body, "path");
  if (!path) return true;
  // A relative path is joined to the files folder, the current directory. The check is lexical, so
  // links inside the sandbox do not count as leaving it.
  const fs::path absolute = fs::path(*path).is_absolute() ? fs::path(*path) : sandbox->files / *path;
  return within(sandbox->root, absolute);
}

// Runs the call with standard error caught; answers what it wrote there.
std::string captured_stderr(const std::function<void()>& run) {
  // The memfd holds everything written to descriptor 2 while run executes. The dup keeps the real
  // standard error so it can be restored afterwards.
  int capture = ::memfd_create("stderr", 0);
  int saved = ::dup(2);
  ::dup2(capture, 2);
  run();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  ::lseek(capture, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(capture);
  return text;
}

}  // namespace

extern "C" {
// Under the linker's --wrap option, calls to each of these functions reach the __wrap_ versions
// below, while the __real_ names reach the system's own.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int at, const char* path, int flags, ...);
int __real_unlink(const char* path);
int __real_unlinkat(int at, const char* path, int flags);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_mkdir(const char* path, mode_t mode);

// O_TMPFILE includes the bits of O_DIRECTORY, which alone changes nothing.
static bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }
// The mode argument exists only when the call creates a file, and reading it otherwise would take
// an argument that was never passed, so 0 is used instead. It is read as unsigned because a
// variadic mode_t is promoted.
static mode_t mode_argument(int flags, va_list& args) {
  return creates(flags) ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}
// O_RDONLY is zero, so an open only for reading is never checked.
static bool changes(int flags) { return creates(flags) || (flags & (O_WRONLY | O_RDWR | O_TRUNC)) != 0; }

// Checks an open's path when it may change something; answers the mode to pass on.
static mode_t checked_open(const char* call, int at, const char* path, int flags, va_list& args) {
  // The va_list is consumed here, once, before the path is checked.
  const mode_t mode = mode_argument(flags, args);
  if (changes(flags)) note_change(call, path, at);
  return mode;
}
// The mode is always passed on; a call that does not create a file does not use it.
int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = checked_open("open", AT_FDCWD, path, flags, args);
  va_end(args);
  return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = checked_open("open64", AT_FDCWD, path, flags, args);
  va_end(args);
  return __real_open64(path, flags, mode);
}
int __wrap_openat(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = checked_open("openat", at, path, flags, args);
  va_end(args);
  return __real_openat(at, path, flags, mode);
}
int __wrap_unlinkat(int at, const char* path, int flags) {
  note_change("unlinkat", path, at);
  return __real_unlinkat(at, path, flags);
}
int __wrap_unlink(const char* path) {
  note_change("unlink", path);
  return __real_unlink(path);
}
int __wrap_rename(const char* from, const char* to) {
  // Both the source and the destination must lie in the sandbox's folders.
  note_change("rename", from);
  note_change("rename", to);
  return __real_rename(from, to);
}
int __wrap_renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags) {
  note_change("renameat2", from, from_at);
  note_change("renameat2", to, to_at);
  return __real_renameat2(from_at, from, to_at, to, flags);
}
int __wrap_link(const char* from, const char* to) {
  // Only the new name is a change; the existing source is left as it was.
  note_change("link", to);
  return __real_link(from, to);
}
int __wrap_mkdir(const char* path, mode_t mode) {
  note_change("mkdir", path);
  return __real_mkdir(path, mode);
}
}

// Before each input it clears the data and book folders and plants the translation model and the
// temporary-name links again. Each call is then dispatched, after which its answer, the model and
// the folders are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = make_sandbox();
  std::error_code ignored;
  // Errors are ignored, because the folders may not exist yet on the first run.
  fs::remove_all(box.data, ignored);
  fs::remove_all(box.books, ignored);
  const fs::path planted = box.data / "Models" / "Translation" / kPlantedModel;
  fs::create_directories(planted / "onnx");
  for (const char* file : {"onnx/encoder_model_quantized.onnx", "onnx/decoder_model_merged_quantized.onnx", "tokenizer.json", "config.json"})
    std::ofstream(planted / file) << "x";
  fs::create_symlink(box.outside, planted / "onnx" / "outside", ignored);
  fs::create_symlink(box.outside / "canary", planted / "canary", ignored);
  // Links planted where a store and a cover put their temporary files: never written through.
  fs::create_directories(box.data / "Covers");
  // Each link points at the canary outside the folders, so writing through one would change the
  // canary's text.
  for (const fs::path& link : planted_links(box)) fs::create_symlink(box.outside / "canary", link, ignored);
  Model model;

  // The limit caps the number of calls per input; as in the manga_request target, the last piece
  // keeps the rest of the text.
  const auto lines = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\n', 24);
  for (std::string_view line : lines) {
    const auto fields = velumora_fuzz::split(line, '\t');
    // A line needs at least a name and a body kind.
    if (fields.size() < 2) continue;
    velumora_lib::Body body;
    const std::string_view text = fields.size() > 2 ? fields[2] : std::string_view();
    // Only "R" gives a raw body; any other kind is parsed as JSON.
    if (fields[1] == "R") {
      body = Bytes(text.begin(), text.end());
    } else {
      // As the shell hands it over: a body that does not parse is null.
      Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
      body = parsed.is_discarded() ? Json() : std::move(parsed);
    }
    velumora_lib::Headers headers;
    for (std::size_t i = 3; i < fields.size(); ++i) {
      // Splits at the first colon: "a:b:c" gives the header a with value "b:c", and a field with
      // no colon gives an empty value.
      const auto pair = velumora_fuzz::split(fields[i], ':', 2);
      headers.add(std::string(pair[0]), pair.size() > 1 ? std::string(pair[1]) : std::string());
    }
    const std::string name(fields[0]);
    // A read_file call whose path leads out of the sandbox is skipped entirely, so it is neither
    // dispatched nor checked.
    if (is_async(name) || (name == "read_file" && !readable_here(body))) continue;

    int answers = 0;
    Answer answer;
    // Counts every answer and keeps the last one.
    velumora_lib::CommandCall call{name, std::move(body), std::move(headers), box.app, [&](Answer a) {
                                     ++answers;
                                     answer = std::move(a);
                                   }};
    // A copy made before the call is moved into dispatch, with no app and no callback; it is used
    // only for the model checks.
    const velumora_lib::CommandCall kept{call.name, call.body, call.headers, nullptr, {}};
    bool handled = false;
    auto run = [&] {
      // Only the dispatch itself is watched, so the setup and the checks here may touch any path.
      watching = true;
      handled = velumora_lib::dispatch_command(std::move(call));
      watching = false;
    };
    if (name == "debug_log") {
      const std::string line_written = captured_stderr(run);
      // The whole capture must be "[webview] ", the escaped message and one newline, and that
      // newline must be the only one.
      if (auto message = string_member(kept.body, "message"))
        expect(line_written == "[webview] " + velumora_base::escape_control_characters(*message) + "\n" &&
                   line_written.find('\n') == line_written.size() - 1,
               "debug_log did not write one escaped line", line_written);
    } else {
      run();
    }
    // Only names in the command table may be taken by the dispatcher.
    expect(handled == is_known(name), "the dispatcher took an unknown name or declined a known one", name);
    // A taken call must be answered exactly once, and a declined call not at all.
    expect(answers == (handled ? 1 : 0), "a call was not answered exactly once", name);
    if (!handled) continue;
    // Raw answers carry bytes, so only JSON answers are checked for JSON text.
    if (answer.kind == Answer::Kind::Json) expect(velumora_fuzz::is_json_text(answer.text), "an answer that is not JSON", answer.text);
    if (answer.is_error()) {
      expect(!answer.text.empty(), "an empty error");
      // A body that throws is still answered, but with the library's message: a fault to look at.
      expect(!answer.text.starts_with("[json.exception") && answer.text != "command failed" && !answer.text.starts_with("std::"),
             "a command body threw", name + ": " + answer.text);
      // The error as it is sent back must itself be valid JSON text.
      expect(velumora_fuzz::is_json_text(velumora_lib::error_reply_value(answer.text)), "an error that is not a JSON string");
    }
    // The model and the folders are checked after every call, so a fault shows up at the call that
    // caused it.
    check_answer_against_model(kept, answer, model);
    check_folders(model);
  }
  return 0;
}
