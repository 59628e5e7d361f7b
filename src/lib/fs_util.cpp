#include "lib/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "lib/app_handle.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

std::string io_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return io_error_text(error.value());
  return error.message();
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

namespace {
std::expected<void, std::string> write_all(int fd, const std::byte* data, std::size_t size) {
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
}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& target, std::span<const std::byte> bytes) {
  const fs::path tmp = temporary_path_for(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  auto written = write_all(fd, bytes.data(), bytes.size());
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

std::expected<fs::path, std::string> data_dir(const AppHandle& app) {
  auto base = app.app_data_path();
  if (!base) return std::unexpected(std::move(base.error()));
  std::error_code error;
  fs::create_directories(*base / "Covers", error);
  if (error) return std::unexpected(io_error_text(error));
  return *base;
}

}  // namespace velumora_lib
