// Environment variables set (or cleared) for one test and restored after it.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velumora_test {

class EnvGuard {
 public:
  using Values = std::vector<std::pair<const char*, const char*>>;
  // A null value clears the variable.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> values) : EnvGuard(Values(values)) {}
  explicit EnvGuard(const Values& values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable cleared, so the loopback server is reached directly whatever the shell has.
inline EnvGuard no_proxies() {
  return EnvGuard{{"HTTP_PROXY", nullptr}, {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr},
                  {"ALL_PROXY", nullptr},  {"all_proxy", nullptr},  {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};
}

}  // namespace velumora_test
