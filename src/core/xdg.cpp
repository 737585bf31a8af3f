/*
 * Finds the user's configuration folder from the environment, preferring XDG_CONFIG_HOME over
 * HOME.
 */
#include "core/xdg.h"

#include <cstdlib>

namespace quilby {

std::expected<std::filesystem::path, std::string> xdg_config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A value counts only when it starts with '/'. An empty or relative XDG_CONFIG_HOME falls
    // through to HOME, so "cfg" with HOME=/home/u gives /home/u/.config. A relative HOME gives the
    // error, as an unset one does.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (home && *home == '/') return std::filesystem::path(home) / ".config";
    return std::unexpected(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
}

}  // namespace quilby
