// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: it serves routes with chosen
// statuses, headers and bodies (from memory or from a file), can send a body chunked, slowly or
// cut short, and records the request targets it saw (absolute-form targets too, so it can stand
// in for a proxy). Each connection gets one answer and is closed. The server is bounded: it stops
// by itself after its lifetime even if a test hangs, and stops at once when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velumora_test {

struct HttpReply {
  enum class Framing {
    Length,      // Content-Length of the whole body
    Chunked,     // Transfer-Encoding: chunked, one chunk per piece
    UntilClose,  // no length: the body ends when the connection closes
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the body is this file, read as it is sent
  Framing framing = Framing::Length;
  std::size_t piece = 0;                      // body bytes per write (and per chunk); 0: all at once
  std::chrono::milliseconds pause{0};         // wait between pieces
  std::chrono::milliseconds header_delay{0};  // wait before anything is sent
  std::optional<std::size_t> cut_after;       // close the connection after this many body bytes
  std::vector<std::pair<std::string, std::string>> trailers;  // Chunked only

  static HttpReply with_body(std::string body) {
    HttpReply reply;
    reply.body = std::move(body);
    return reply;
  }
  static HttpReply with_status(int status) {
    HttpReply reply;
    reply.status = status;
    return reply;
  }
  static HttpReply redirect(std::string location, int status = 302) {
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
};

class HttpServer {
 public:
  explicit HttpServer(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;

  // Answers requests for `path` (matched exactly, query included) with `reply`. Unknown paths
  // get an empty 404.
  void route(std::string path, HttpReply reply);

  // The request targets seen so far, in arrival order, as the client sent them.
  std::vector<std::string> requests() const;

  // Closes the listening socket and ends every connection; waits for the server's threads.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_or_stopped(std::chrono::milliseconds pause);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velumora_test
