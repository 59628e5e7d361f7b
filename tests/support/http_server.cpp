#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

namespace velumora_test {

namespace {

// A head growing beyond 64 KiB is abandoned.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr int kReadTimeoutMs = 5000;

// Statuses not listed get a generic phrase; only the code is meant to matter.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. Partial sends
    // loop until all is written.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head up to the blank line, or nothing when the peer does not speak HTTP (a TLS
// handshake, say), closes, or stays silent too long.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
    // The first byte must be an uppercase letter, so a binary handshake is dropped after its first
    // read.
    if (head[0] < 'A' || head[0] > 'Z' || head.size() > kMaxRequestHead) return std::nullopt;
  }
  return head;
}

// The path of a request target: origin-form as it is, absolute-form without scheme and host.
std::string target_path(const std::string& target) {
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

}  // namespace

HttpServer::HttpServer(std::chrono::seconds lifetime) : deadline_(std::chrono::steady_clock::now() + lifetime) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("test server: socket failed");
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("test server: bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, once listener_ and port_ are set, since accept_loop reads listener_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void HttpServer::route(std::string path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(reply);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor's after an explicit stop, returns here. After the
    // deadline stopped_ is already true but the acceptor still needs joining, so that case goes
    // on.
    if (stopped_ && !acceptor_.joinable()) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock and joined outside it, because each one takes
    // mutex_ itself. The accept thread has ended, so none are added later.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

bool HttpServer::wait_or_stopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // A pause never runs past the server's deadline.
  auto until = std::min(std::chrono::steady_clock::now() + pause, deadline_);
  stopping_.wait_until(lock, until, [this] { return stopped_; });
  // False tells the caller to drop the connection: the server stopped or its time ran out.
  return !stopped_ && std::chrono::steady_clock::now() < deadline_;
}

void HttpServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // poll waits at most 50 ms, so a stop or the deadline is noticed within about that time.
      if (stopped_ || std::chrono::steady_clock::now() >= deadline_) break;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The thread is stored under the lock so stop joins it. It closes its own socket once serve
    // returns.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
  // When the loop ends at the deadline, this marks the server stopped and wakes any delayed
  // replies.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  stopping_.notify_all();
}

void HttpServer::serve(int fd) {
  auto head = read_head(fd);
  if (!head) return;
  const auto line_end = head->find("\r\n");
  const std::string line = head->substr(0, line_end);
  const auto first_space = line.find(' ');
  // "GET /a HTTP/1.1" yields the target "/a". A line without two spaces gets no reply at all.
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);

  HttpReply reply = HttpReply::with_status(404);
  {
    std::lock_guard lock(mutex_);
    // Every target is recorded in arrival order, routed or not.
    requests_.push_back(target);
    // The reply is copied under the lock, so a later route call cannot change this response.
    if (auto found = routes_.find(target_path(target)); found != routes_.end()) reply = found->second;
  }

  int file = -1;
  std::size_t body_size = reply.body.size();
  if (reply.file) {
    file = ::open(reply.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A file that cannot be opened or stat'ed gets a 500 with an empty body.
    if (file < 0 || ::fstat(file, &info) != 0) {
      if (file >= 0) ::close(file);
      send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    body_size = static_cast<std::size_t>(info.st_size);
  }
  // Closes the file on every return below.
  struct FileCloser {
    int fd;
    ~FileCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{file};

  // The delay comes before any byte is sent. If the server stops meanwhile, nothing is sent.
  if (reply.header_delay.count() > 0 && !wait_or_stopped(reply.header_delay)) return;

  std::string response = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) response += fmt::format("{}: {}\r\n", name, value);
  // With any other framing neither header is sent, so the body ends when the connection closes.
  if (reply.framing == HttpReply::Framing::Length) response += fmt::format("Content-Length: {}\r\n", body_size);
  if (reply.framing == HttpReply::Framing::Chunked) response += "Transfer-Encoding: chunked\r\n";
  if (!reply.trailers.empty()) {
    std::string names;
    for (const auto& [name, value] : reply.trailers) names += (names.empty() ? "" : ", ") + name;
    response += fmt::format("Trailer: {}\r\n", names);
  }
  response += "\r\n";
  if (!send_all(fd, response)) return;

  // cut_after caps the bytes sent. A 1000-byte body with cut_after 300 stops at 300 and then shuts
  // the connection down.
  const std::size_t limit = std::min(body_size, reply.cut_after.value_or(body_size));
  // sendfile is used only when neither pieces nor chunking are asked for.
  const bool plain_file = file >= 0 && reply.piece == 0 && reply.framing != HttpReply::Framing::Chunked;
  if (plain_file) {
    // The benchmark's large files go straight from the page cache to the socket.
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < limit) {
      ssize_t n = ::sendfile(fd, file, &offset, limit - static_cast<std::size_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  } else {
    // A piece of 0 means the whole body goes in one write.
    const std::size_t piece = reply.piece == 0 ? std::max<std::size_t>(limit, 1) : reply.piece;
    std::string buffer;
    for (std::size_t sent = 0; sent < limit;) {
      // The pause falls only between pieces, never before the first.
      if (sent > 0 && reply.pause.count() > 0 && !wait_or_stopped(reply.pause)) return;
      const std::size_t n = std::min(piece, limit - sent);
      if (file >= 0) {
        buffer.resize(n);
        // A short read of the file ends the connection.
        if (::pread(file, buffer.data(), n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n)) return;
      } else {
        buffer.assign(reply.body, sent, n);
      }
      // The chunk size is written in hex: 26 bytes give "1a\r\n".
      if (reply.framing == HttpReply::Framing::Chunked) buffer = fmt::format("{:x}\r\n", n) + buffer + "\r\n";
      if (!send_all(fd, buffer)) return;
      sent += n;
    }
  }
  // The connection is shut both ways without a final chunk.
  if (limit < body_size) {
    // Cut short: the peer sees the connection end in the middle of the body.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // The zero chunk, the trailers and the closing blank line end a chunked body.
  if (reply.framing == HttpReply::Framing::Chunked) {
    std::string end = "0\r\n";
    for (const auto& [name, value] : reply.trailers) end += fmt::format("{}: {}\r\n", name, value);
    send_all(fd, end + "\r\n");
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  char drain[256];
  pollfd p{fd, POLLIN, 0};
  // The loop reads until the client closes or stays silent for a second, so unread request bytes
  // do not make the close reset the connection.
  while (::poll(&p, 1, 1000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace velumora_test
