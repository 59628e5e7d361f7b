#include "lib/fs_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "lib/unique_fd.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Why a file of this kind is not read: a folder gives the system's own error, as reading it would;
// every other kind but a regular file is refused with ours.
std::optional<ReadFailure> refusal(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return ReadFailure{EISDIR, io_error_text(EISDIR)};
  return ReadFailure{0, std::string(kNotRegularFileText)};
}

// Exclusive creation never writes through a link planted at the name, nor into a file opened by
// someone else. What stands there already is what an interrupted write left (or a planted link):
// it is removed, never followed (unlink removes a link itself), and creation tried again.
std::expected<int, std::string> create_temporary_file(const fs::path& tmp) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    int error = errno;
    if (error != EEXIST || attempt == kAttempts) return std::unexpected(io_error_text(error));
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_text(errno));
  }
}

}  // namespace

// Two writers of one target (two downloads of one model at the same time) would otherwise share
// its temporary file; each waits for the one before it, so no write ever renames another's
// half-written bytes into place.
class TemporaryFileClaim {
 public:
  explicit TemporaryFileClaim(const fs::path& temporary) {
    std::error_code ignored;
    key_ = fs::absolute(temporary, ignored).lexically_normal().string();
    std::unique_lock lock(claims.mutex);
    claims.freed.wait(lock, [&] { return !claims.busy.contains(key_); });
    claims.busy.insert(key_);
  }
  ~TemporaryFileClaim() {
    {
      std::lock_guard lock(claims.mutex);
      claims.busy.erase(key_);
    }
    claims.freed.notify_all();
  }
  TemporaryFileClaim(const TemporaryFileClaim&) = delete;
  TemporaryFileClaim& operator=(const TemporaryFileClaim&) = delete;

 private:
  struct Claims {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string> busy;  // temporary files being written, absolute
  };
  static inline Claims claims;
  std::string key_;
};

namespace {

// Durable once the folder's entry is: after a rename or a removal.
void sync_folder(const fs::path& folder) {
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// A writer holds its temporary file locked until the file has its name, so one that nobody holds
// belongs to a writer that was killed (or a machine that went down) and only takes up space.
void remove_if_abandoned(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

void remove_abandoned_temporaries(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(kNewFilePrefix) && name.ends_with(kNewFileSuffix)) remove_if_abandoned(it->path());
  }
}

// A hidden name of random letters, created afresh (never through something planted there).
std::expected<std::pair<UniqueFd, fs::path>, std::string> create_new_temporary(const fs::path& folder) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0;; ++attempt) {
    std::array<unsigned char, 12> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
      return std::unexpected(io_error_text(errno));
    std::string name(kNewFilePrefix);
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    name += kNewFileSuffix;
    fs::path path = folder / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST || attempt == 10) return std::unexpected(io_error_text(errno));
  }
}

}  // namespace

int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (has_nul(from.native()) || has_nul(to.native())) return EINVAL;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string io_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

fs::path temporary_path_for(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().native() + ".tmp");
}

std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::span<const std::byte> bytes) {
  StreamedAtomicWrite write(target);
  if (auto appended = write.append(bytes); !appended) return appended;
  return write.commit();
}

StreamedAtomicWrite::StreamedAtomicWrite(fs::path target)
    : target_(std::move(target)),
      temporary_(temporary_path_for(target_)),
      claim_(std::make_unique<TemporaryFileClaim>(temporary_)) {}

StreamedAtomicWrite::~StreamedAtomicWrite() {
  if (fd_ < 0) return;
  // Not committed: the target is untouched, and the temporary file would only be debris,
  // readable under its name.
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

std::expected<void, std::string> StreamedAtomicWrite::open_once() {
  if (fd_ >= 0) return {};
  if (committed_) return std::unexpected(io_error_text(EBADF));
  auto fd = create_temporary_file(temporary_);
  if (!fd) return std::unexpected(std::move(fd.error()));
  fd_ = *fd;
  // Held while the file is written: it tells remove_abandoned_atomic_temporaries that the writer
  // is alive (another instance of the program may be downloading).
  ::flock(fd_, LOCK_EX | LOCK_NB);
  return {};
}

std::expected<void, std::string> StreamedAtomicWrite::append(std::span<const std::byte> bytes) {
  if (auto opened = open_once(); !opened) return opened;
  if (auto written = write_all(fd_, bytes); !written) return written;
  size_ += bytes.size();
  return {};
}

std::expected<Bytes, std::string> StreamedAtomicWrite::read_back() {
  if (auto opened = open_once(); !opened) return std::unexpected(std::move(opened.error()));
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size_));
  } catch (const std::exception&) {
    return std::unexpected(fmt::format("out of memory for the {} bytes of {}", size_, target_.filename().string()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_text(errno));
    if (n == 0) return std::unexpected(io_error_text(EIO));  // shorter than what was written
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<void, std::string> StreamedAtomicWrite::commit() {
  if (auto opened = open_once(); !opened) return opened;
  std::expected<void, std::string> done;
  if (::fsync(fd_) != 0) done = std::unexpected(io_error_text(errno));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && done) done = std::unexpected(io_error_text(errno));
  if (done && ::rename(temporary_.c_str(), target_.c_str()) != 0) done = std::unexpected(io_error_text(errno));
  if (!done) {
    ::unlink(temporary_.c_str());
    return done;
  }
  committed_ = true;
  // Make the rename itself durable; a failure here leaves a complete file either way.
  sync_folder(target_.parent_path());
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<fs::path, std::string> write_new_file(const fs::path& folder, std::span<const std::byte> bytes,
                                                    const std::function<std::string(std::uint64_t)>& name_for) {
  remove_abandoned_temporaries(folder);
  auto created = create_new_temporary(folder);
  if (!created) return std::unexpected(std::move(created.error()));
  auto [fd, tmp] = std::move(*created);
  // Held until the file has its name: the lock tells other writers' clean-up that it is alive.
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto fail = [&tmp](std::string text) -> std::expected<fs::path, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(std::move(written.error()));
  if (::fsync(fd.get()) != 0) return fail(io_error_text(errno));
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = folder / name_for(n);
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) continue;
    int error = rename_without_replacing(tmp, candidate);
    if (error == EEXIST) continue;
    if (error != 0) return fail(io_error_text(error));
    sync_folder(folder);
    return candidate;
  }
}

void remove_abandoned_atomic_temporaries(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (it.depth() > 16) it.disable_recursion_pending();
    const std::string name = it->path().filename().native();
    if (name.size() > 5 && name.starts_with('.') && name.ends_with(".tmp") && it->is_regular_file(error))
      remove_if_abandoned(it->path());
    error.clear();
  }
}

std::expected<void, std::string> create_dir_all(const fs::path& folder) {
  if (folder.empty()) return {};
  if (has_nul(folder.native())) return std::unexpected(std::string(kNulInPathText));
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (names_directory(folder)) return {};
    return std::unexpected(io_error_text(error));
  }
  // Only a missing parent is worth climbing for.
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::unexpected(io_error_text(error));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  error = errno;
  if (names_directory(folder)) return {};  // made meanwhile by another thread
  return std::unexpected(io_error_text(error));
}

std::string folder_problem(const fs::path& folder, std::string_view io_error) {
  const std::string name = velumora_base::utf8_lossy(folder.native());
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && ::stat(folder.c_str(), &st) != 0) {
      std::error_code unreadable;
      const fs::path target = fs::read_symlink(folder, unreadable);
      if (!unreadable)
        return fmt::format("\u201c{}\u201d is a link to \u201c{}\u201d, which does not exist", name,
                           velumora_base::utf8_lossy(target.native()));
      return fmt::format("\u201c{}\u201d is a link to something that does not exist", name);
    }
    if (!S_ISDIR(st.st_mode)) return fmt::format("\u201c{}\u201d is a file, not a folder", name);
  }
  return fmt::format("\u201c{}\u201d cannot be made: {}", name, io_error);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) ++unit;
  // Whole numbers stay whole ("2 GiB"); others keep one decimal, rounded down, so that a size
  // just past a limit never reads as the limit itself.
  if (value == static_cast<double>(static_cast<std::uint64_t>(value))) return fmt::format("{} {}", static_cast<std::uint64_t>(value), kUnits[unit]);
  const double tenths = static_cast<double>(static_cast<std::uint64_t>(value * 10)) / 10;
  return fmt::format("{:.1f} {}", tenths, kUnits[unit]);
}

std::expected<Bytes, ReadFailure> read_regular_file(const fs::path& path, std::uint64_t size_limit) {
  if (has_nul(path.native())) return std::unexpected(ReadFailure{0, std::string(kNulInPathText)});
  auto system_failure = [](int error) { return std::unexpected(ReadFailure{error, io_error_text(error)}); };
  // Looked at before it is opened, so that a device is not even opened (opening one may act), and
  // again once open, in case the entry was swapped in between.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return system_failure(errno);
  if (auto refused = refusal(st)) return std::unexpected(std::move(*refused));
  // Without blocking: a FIFO put in its place meanwhile must not hold the thread in open().
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return system_failure(errno);
  if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
  if (auto refused = refusal(st)) return std::unexpected(std::move(*refused));
  if (static_cast<std::uint64_t>(st.st_size) > size_limit) {
    return std::unexpected(ReadFailure{
        EFBIG, fmt::format("the file is {}, more than the {} that can be read", size_text(static_cast<std::uint64_t>(st.st_size)),
                           size_text(size_limit))});
  }
  const bool sized = st.st_size > 0;
  const std::size_t limit = sized ? static_cast<std::size_t>(st.st_size) : kSizelessReadLimit;
  Bytes buffer(sized ? limit : std::size_t{8192});
  std::size_t used = 0;
  // Some kernel files take reads only in whole records (eight bytes for /proc/self/pagemap): the
  // sizes asked for stay powers of two, and "larger than the limit" is told by one more read.
  std::array<std::uint8_t, 4096> probe;
  bool more = false;
  for (;;) {
    if (used == buffer.size() && buffer.size() < limit) buffer.resize(std::min(buffer.size() * 2, limit));
    const bool probing = used == limit;
    if (probing && sized) break;
    ssize_t n = probing ? ::read(fd.get(), probe.data(), probe.size())
                        : ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    if (probing) {
      more = true;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  if (more) return std::unexpected(ReadFailure{0, std::string(kSizelessTooLargeText)});
  buffer.resize(used);
  return buffer;
}

std::expected<Bytes, std::string> read_whole_file(const fs::path& path, std::uint64_t size_limit) {
  auto bytes = read_regular_file(path, size_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

bool names_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_regular_file(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velumora_lib
