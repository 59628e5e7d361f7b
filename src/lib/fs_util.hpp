// POSIX file helpers: atomic and new-file writes, whole-file reads, folders made with their
// parents, and the system's errors in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

// "No such file or directory (os error 2)": the system's description, then the number.
std::string io_error_text(int error_number);

// The temporary file of an atomic write: history.json -> .history.json.tmp, x -> .x.tmp. No safe
// name starts with a dot, so no stored document, cover or model file is ever another's temporary
// file, and no two targets share one.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes every byte to the open descriptor (retrying short writes and interruptions).
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes);

// Writes to the temporary file, flushes it to the disk, then renames it over the target, so a
// crash leaves either the old or the new contents. The temporary file is created afresh, never
// through a link planted at its name, and removed again when the write fails. Writers of one
// target in this process take turns at its temporary file.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Renames `from` to `to` unless something (of any kind, a dangling link too) stands at `to`: 0, or
// the system's error number (EEXIST when the name is taken). File systems without the kernel's
// no-replace rename take a hard link instead, and those without hard links a plain rename after
// a look.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a new file into the folder under the first free name of name_for(1), name_for(2), ...
// (a name is free when no entry of any kind stands there) and answers its path. An existing file
// is never replaced, and the file appears under its name only whole: the bytes go to a temporary
// file that no such name can take (hidden, created afresh), are flushed to the disk, and are
// then renamed into place. A failure removes the temporary file; one that a killed writer left
// behind is removed by the next write into the folder.
std::expected<std::filesystem::path, std::string> write_new_file(
    const std::filesystem::path& folder, std::span<const std::byte> bytes,
    const std::function<std::string(std::uint64_t)>& name_for);

// The temporary files of write_new_file are named kNewFilePrefix, random letters, kNewFileSuffix.
inline constexpr std::string_view kNewFilePrefix = ".velumora-";
inline constexpr std::string_view kNewFileSuffix = ".part";

class TemporaryFileClaim;

// The same atomic write for bytes that arrive in pieces (a download): each piece goes to the
// temporary file as it comes, so the whole is never held in memory while it arrives. From its
// construction to its end the writer holds the target's temporary file: other writers of the same
// target in this process, write_atomic included, wait for it. Dropped without a successful
// commit, it removes its temporary file.
class StreamedAtomicWrite {
 public:
  // Waits for the target's temporary file to be free; creates nothing yet.
  explicit StreamedAtomicWrite(std::filesystem::path target);
  ~StreamedAtomicWrite();
  StreamedAtomicWrite(const StreamedAtomicWrite&) = delete;
  StreamedAtomicWrite& operator=(const StreamedAtomicWrite&) = delete;

  // Creates the temporary file on first use (afresh, as write_atomic does; its folder must
  // exist), then appends the bytes.
  std::expected<void, std::string> append(std::span<const std::byte> bytes);
  // Everything appended so far, read back from the temporary file.
  std::expected<Bytes, std::string> read_back();
  // Flushes the file to the disk and renames it over the target.
  std::expected<void, std::string> commit();

  std::uint64_t size() const { return size_; }

 private:
  std::expected<void, std::string> open_once();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::unique_ptr<TemporaryFileClaim> claim_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

// Removes the temporary files of atomic writes (".{name}.tmp") in the folder and the folders below
// it that no writer holds any more: what a download interrupted by a quit or a crash left. A
// write under way in this or another process keeps its file.
void remove_abandoned_atomic_temporaries(const std::filesystem::path& folder);

// Creates the folder and its missing parents (permission bits 0777 less the umask). An existing
// folder is success; an existing entry of another kind answers the system's own error ("File
// exists"), not a made-up one.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& folder);

// Why a folder could not be made, in words a reader follows: "“/x/Covers” is a file, not a
// folder", "“/x” is a link to “/y”, which does not exist", or "“/x” cannot be made: " and the
// system's error.
std::string folder_problem(const std::filesystem::path& folder, std::string_view io_error);

inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::size_t kSizelessReadLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kSizelessTooLargeText = "file without a size is larger than 16 MiB";

// Why a whole-file read failed: the system's error number (0 for a refusal of ours) and the text
// the caller answers.
struct ReadFailure {
  int error_number = 0;
  std::string text;
};

// A regular file, whole. Anything else is refused before a byte is read (kNotRegularFileText; a
// folder answers the system's "Is a directory"): a device may never end and a FIFO may never
// open. At most the size the system reported is read, so a file that grows meanwhile cannot grow
// the buffer without end; files that report no size (the kernel's own, in /proc and /sys) are
// read to their end, up to kSizelessReadLimit.
// A file the system reports as larger than `size_limit` is refused before a byte is read, with
// the error number EFBIG and a text that gives both sizes.
std::expected<Bytes, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t size_limit = UINT64_MAX);
// The same with the failure's text alone.
std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t size_limit = UINT64_MAX);

// "4.0 GiB", "512 KiB", "17 bytes": a size as a reader would say it.
std::string size_text(std::uint64_t bytes);

// True when the path names a regular file, following symbolic links.
bool names_regular_file(const std::string& path);
// True when the path names a folder, following symbolic links.
bool names_directory(const std::filesystem::path& path);

// A path with a NUL byte cannot be handed to the system: it would silently name a shorter path.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

}  // namespace velumora_lib
