// Shared state registered once at start-up and looked up by type afterwards. A lookup before
// registration and a double registration are fatal.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/fatal.hpp"

namespace velumora_base {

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

}  // namespace velumora_base
