/*
 * Chooses the configuration path by probing the disk in order; resolve_config_path reads the
 * environment and passes it to user_config_path, which only builds a path.
 */
#include "tools/tapewatch/config_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tapewatch {

namespace {

// The null test must come first, since getenv gives null for an unset variable.
bool absolute(const char* dir) { return dir != nullptr && dir[0] == '/'; }

bool exists(const std::string& path) {
    std::error_code ec;
    // With the error code, a failed lookup counts as absent instead of throwing.
    return std::filesystem::exists(path, ec);
}

}  // namespace

std::string user_config_path(const char* xdg_config_home, const char* home) {
    std::filesystem::path base;
    if (absolute(xdg_config_home)) {
        base = xdg_config_home;
    } else if (absolute(home)) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return (base / "tapewatch" / "tapewatch.toml").string();
}

std::string resolve_config_path(const std::string& requested, bool given) {
    if (given || exists(requested)) return requested;
    const std::string user = user_config_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!user.empty() && exists(user)) return user;
    return requested;
}

}  // namespace tapewatch
