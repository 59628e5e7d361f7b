#include "lib/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

namespace {
bool names_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::expected<void, std::string> create_dir_all(const fs::path& folder) {
  if (folder.empty()) return {};
  if (folder.native().find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPathText));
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

namespace {
// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 with `bad` set to how many
// bytes form the maximal invalid prefix to replace.
std::size_t utf8_sequence(std::string_view bytes, std::size_t& bad) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char first = at(0);
  if (first < 0x80) return 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    need = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    need = 3;
    if (first == 0xE0) low = 0xA0;        // no overlong forms
    else if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    need = 4;
    if (first == 0xF0) low = 0x90;
    else if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    bool ok = i < bytes.size() && (i == 1 ? (at(i) >= low && at(i) <= high) : (at(i) >= 0x80 && at(i) <= 0xBF));
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return need;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes, bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Eight ASCII bytes at a time: stored documents are mostly ASCII.
    std::uint64_t word;
    if (bytes.size() >= 8 && (std::memcpy(&word, bytes.data(), 8), (word & 0x8080808080808080ull) == 0)) {
      bytes.remove_prefix(8);
      continue;
    }
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes, bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace velumora_lib
