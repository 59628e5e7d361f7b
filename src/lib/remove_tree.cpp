#include "lib/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/fs_util.hpp"

namespace velumora_lib {

namespace {

// Removes `name` inside the open folder `parent`; answers 0 or the error number. Folders are
// opened relative to their parent with O_NOFOLLOW, so a link swapped in for a folder is not
// entered.
int remove_entry(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  // Names first, removal afterwards: readdir need not see a folder that changes under it.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  int error = errno;
  for (const std::string& child : names) {
    if (error != 0) break;
    error = remove_entry(::dirfd(folder), child.c_str());
  }
  ::closedir(folder);
  if (error != 0) return error;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(io_error_text(EINVAL));
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_text(errno));
  }
  const int error = remove_entry(fd, name.c_str());
  ::close(fd);
  if (error != 0) return std::unexpected(io_error_text(error));
  return {};
}

}  // namespace velumora_lib
