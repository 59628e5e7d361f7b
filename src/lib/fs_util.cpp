#include "lib/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "lib/app_handle.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool names_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string io_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::expected<void, std::string> validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 127 && name.front() != '.';
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  }
  if (!ok) return std::unexpected(fmt::format("invalid name: {}", name));
  return {};
}

fs::path temporary_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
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
  const fs::path tmp = temporary_path_for(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(io_error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(io_error_text(errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(io_error_text(errno));
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dir = ::open(target.has_parent_path() ? target.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, std::as_bytes(std::span(bytes.data(), bytes.size())));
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

std::expected<fs::path, std::string> data_dir(const AppHandle& app) {
  auto base = app.app_data_path();
  if (!base) return std::unexpected(std::move(base.error()));
  if (auto made = create_dir_all(*base / "Covers"); !made) return std::unexpected(std::move(made.error()));
  return *base;
}

std::expected<Bytes, int> read_whole_file_errno(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  std::size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 8192;
  Bytes buffer(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer.resize(used);
  return buffer;
}

std::expected<Bytes, std::string> read_whole_file(const fs::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPathText));
  auto bytes = read_whole_file_errno(path);
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return std::move(*bytes);
}

bool names_regular_file(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velumora_lib
