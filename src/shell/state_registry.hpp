// Shared state registered once at start-up and looked up by type afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace velumora_shell {

// Writes the message to standard error and aborts; used for states of the program that cannot
// happen once start-up has run (a lookup before registration, a double registration).
[[noreturn]] void fatal(std::string_view message);

// The demangled, fully qualified name of a type ("velumora_lib::tts::PiperState").
std::string type_name(const std::type_info& info);

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    auto [_, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fatal("state for type '" + type_name(typeid(T)) + "' is already being managed");
  }

  template <class T>
  T& state() const {
    std::shared_lock lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) fatal("state() called before manage() for " + type_name(typeid(T)));
    return *static_cast<T*>(found->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velumora_shell
