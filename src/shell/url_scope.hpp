// The opener's URL scope: glob patterns where "*" stands for any run of characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velumora_shell {

bool glob_match(std::string_view pattern, std::string_view text);
bool url_in_scope(std::string_view url, const std::vector<std::string>& patterns);

}  // namespace velumora_shell
