// The user's XDG configuration folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilby {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; an error when neither is set.
std::expected<std::filesystem::path, std::string> xdg_config_home();

}  // namespace quilby
