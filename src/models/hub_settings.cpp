#include "models/hub_settings.hpp"

#include <cstdlib>
#include <string>

namespace velumora_lib::hub {

std::string setting_value(const HubSetting& setting) {
  const std::string name(setting.variable);
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(setting.default_value);
}

}  // namespace velumora_lib::hub
