// The compiled-in configuration of Velumora with its embedded assets.
#pragma once

#include "shell/context.hpp"

namespace velumora_config {

// Built once, on start-up's configuration thread.
velumora_shell::AppContext app_context();

}  // namespace velumora_config
