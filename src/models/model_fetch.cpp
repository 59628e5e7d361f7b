#include "models/model_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "lib/app_handle.hpp"
#include "lib/fs_util.hpp"

namespace velumora_lib {

namespace fs = std::filesystem;

std::string model_file_name(std::string_view address) {
  auto slash = address.rfind('/');
  return std::string(slash == std::string_view::npos ? address : address.substr(slash + 1));
}

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
  std::string name = velumora_base::ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct Target {
  std::string scheme;
  std::string host;
};

std::expected<Target, std::string> parse_target(const char* address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address, 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  Target target;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    target.scheme = velumora_base::ascii_lower(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    target.host = part;
    curl_free(part);
  }
  return target;
}

// Model files come over https. Plain http is only for a server on this machine (a test server or
// a local mirror): nothing travels over the network in the clear.
std::optional<std::string> refusal(const Target& target) {
  if (target.scheme == "https") return std::nullopt;
  if (target.scheme == "http") {
    if (is_loopback_host(target.host)) return std::nullopt;
    return fmt::format("plain http is only accepted for loopback addresses, not for {}", target.host);
  }
  return fmt::format("unsupported protocol \"{}\"", target.scheme);
}

// The first of the variables that is set and not empty.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The folders above the destination that do not exist yet, deepest first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

// The destination's folder, made only for an answer that is the file: a refused status or a
// failure before the body leaves the disk as it was. A download that fails after making folders
// takes them away again (once its temporary file is gone), so that it leaves nothing new on disk;
// a folder that something else has filled meanwhile stays.
class DestinationFolder {
 public:
  explicit DestinationFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~DestinationFolder() {
    if (kept_) return;
    for (const fs::path& made : made_) ::rmdir(made.c_str());
  }
  DestinationFolder(const DestinationFolder&) = delete;
  DestinationFolder& operator=(const DestinationFolder&) = delete;

  std::expected<void, std::string> make() {
    if (ready_) return {};
    made_ = missing_folders(folder_);
    if (auto made = create_dir_all(folder_); !made) return made;
    ready_ = true;
    return {};
  }
  void keep() { kept_ = true; }

 private:
  fs::path folder_;
  std::vector<fs::path> made_;
  bool ready_ = false;
  bool kept_ = false;
};

struct Transfer {
  const AppHandle* app = nullptr;
  CURL* curl = nullptr;
  std::string file;
  DestinationFolder* folder = nullptr;
  StreamedAtomicWrite* store = nullptr;
  std::uint64_t size_limit = 0;
  std::uint64_t total = 0;
  ProgressSteps steps{0};
  bool started = false;
  bool status_refused = false;
  long status = 0;
  std::string failure;        // our own reason for aborting, preferred over the client's description
  std::string store_failure;  // storing the body failed: answered as it is, without "network: "
  std::string announced;      // the Content-Length of the latest response, for the size refusal's text
};

constexpr std::size_t kAbortTransfer =
#ifdef CURL_WRITEFUNC_ERROR
    CURL_WRITEFUNC_ERROR;
#else
    0;
#endif

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.started) {
    t.started = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status < 200 || t.status > 299) {
      // The body of a refused status is not read.
      t.status_refused = true;
      return kAbortTransfer;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    t.steps = ProgressSteps(t.total);
  }
  if (n == 0) return 0;
  if (n > t.size_limit - t.store->size()) {
    t.failure = fmt::format("the file goes on past {} bytes, the most a model file may have", t.size_limit);
    return kAbortTransfer;
  }
  if (auto ready = t.folder->make(); !ready) {
    t.store_failure = std::move(ready.error());
    return kAbortTransfer;
  }
  if (auto written = t.store->append(std::as_bytes(std::span(data, n))); !written) {
    t.store_failure = std::move(written.error());
    return kAbortTransfer;
  }
  const std::uint64_t loaded = t.store->size();
  if (t.steps.due(loaded)) {
    try {
      t.app->emit("model-progress", Json{{"file", t.file}, {"loaded", loaded}, {"total", t.total}});
    } catch (...) {
      // Progress is a courtesy to the page; the download goes on without it.
    }
  }
  return n;
}

// Notes each response's Content-Length: the client refuses one above the limit before the body
// begins, but then no longer reports it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kLength = "content-length:";
  if (line.starts_with("HTTP/")) t.announced.clear();
  else if (line.size() > kLength.size() && velumora_base::ascii_lower(line.substr(0, kLength.size())) == kLength)
    t.announced = velumora_base::trim_white_space(line.substr(kLength.size()));
  return n;
}

// Runs before every request, including each redirect: a redirect may not lead plain http away
// from this machine.
int on_request(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
  auto target = parse_target(url != nullptr ? url : "");
  std::optional<std::string> refused = target ? refusal(*target) : std::optional<std::string>(target.error());
  if (!refused) return CURL_PREREQFUNC_OK;
  t.failure = *refused;
  return CURL_PREREQFUNC_ABORT;
}

std::expected<Bytes, std::string> download(const AppHandle& app, const std::string& address, DestinationFolder& folder,
                                           StreamedAtomicWrite& store, const ModelFetchLimits& limits) {
  const std::uint64_t size_limit = limits.size;
  auto first = parse_target(address.c_str());
  if (!first) return std::unexpected(fmt::format("network: {}", first.error()));
  if (auto refused = refusal(*first)) return std::unexpected(fmt::format("network: {}", *refused));

  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected("network: cannot create the HTTP client");
  CURL* curl = handle.get();

  Transfer t;
  t.app = &app;
  t.curl = curl;
  t.file = model_file_name(address);
  t.folder = &folder;
  t.store = &store;
  t.size_limit = size_limit;
  char error_text[CURL_ERROR_SIZE] = {};

  // Proxies come from the environment only. The client would read some variables itself but
  // never upper-case HTTP_PROXY, so all of them are read here and handed over explicitly (an
  // empty proxy turns the client's own lookup off).
  const std::string proxy = first_set(first->scheme == "https" ? std::initializer_list<const char*>{"HTTPS_PROXY", "https_proxy"}
                                                               : std::initializer_list<const char*>{"HTTP_PROXY", "http_proxy"});
  const std::string any_proxy = proxy.empty() ? first_set({"ALL_PROXY", "all_proxy"}) : proxy;
  const std::string no_proxy = first_set({"NO_PROXY", "no_proxy"});
  // Redirects stay on https; a local http server may redirect within this machine (checked again
  // before each request).
  const char* redirect_protocols = first->scheme == "http" ? "http,https" : "https";

  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, any_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.stall_bytes_per_second));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, limits.stall.count())));
  // An announced length above the limit ends the request as soon as the headers are read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(size_limit, std::numeric_limits<curl_off_t>::max())));
  // Large receive reads: with the default 16 KiB, a system call and a callback per 16 KiB are what
  // limit a download from a fast local or nearby hub.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1024L * 1024L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_request);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  if (t.status_refused) return std::unexpected(fmt::format("http {}", t.status));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (!t.store_failure.empty()) return std::unexpected(std::move(t.store_failure));
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      // Checked before any of the body is read, whatever the status.
      if (status < 200 || status > 299) return std::unexpected(fmt::format("http {}", status));
      if (!t.announced.empty())
        t.failure = fmt::format("the file announces {} bytes, more than the {} bytes a model file may have", t.announced,
                                size_limit);
    }
    if (!t.failure.empty()) return std::unexpected(fmt::format("network: {}", t.failure));
    return std::unexpected(fmt::format("network: {}", error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) return std::unexpected(fmt::format("http {}", status));

  // An empty body never reached the write callback.
  if (auto ready = folder.make(); !ready) return std::unexpected(std::move(ready.error()));
  // The callers build sessions from the bytes: one copy, read back once the file is complete.
  auto bytes = store.read_back();
  if (!bytes) return bytes;
  if (auto stored = store.commit(); !stored) return std::unexpected(std::move(stored.error()));
  folder.keep();
  return bytes;
}

}  // namespace

std::expected<Bytes, std::string> fetch_model_file(const AppHandle& app, std::string_view address,
                                                   const fs::path& destination, const ModelFetchLimits& limits) {
  // The stored copy when it can be read whole; any failure means "download it".
  if (auto stored = read_whole_file(destination)) return std::move(*stored);
  // Declared before the store, so that a failed download's temporary file is gone before its
  // folders are taken away.
  DestinationFolder folder(destination.parent_path());
  // The download holds the destination's temporary file from here to its end. A fetch that had
  // to wait for another download of the same file finds it stored.
  StreamedAtomicWrite store(destination);
  if (auto stored = read_whole_file(destination)) return std::move(*stored);
  return download(app, std::string(address), folder, store, limits);
}

}  // namespace velumora_lib
