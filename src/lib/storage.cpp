#include "lib/storage.hpp"

#include <cstdio>
#include <string>

#include "lib/args.hpp"

namespace velumora_lib {

Answer cmd_debug_log(const CommandCall& call) {
  auto message = command_arg<std::string>(call, "message");
  if (!message) return Answer::error(message.error());
  std::string line = "[webview] " + *message + "\n";
  // One write call keeps the line whole when other threads write to standard error too.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Answer::null();
}

}  // namespace velumora_lib
