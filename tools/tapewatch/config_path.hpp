#pragma once
// Where the configuration file is looked for when the user names none: the working folder first,
// as always, then the per-user folder of the XDG base directory convention, where desktop users
// keep their settings.

#include <string>

namespace tapewatch {

/// `$XDG_CONFIG_HOME/tapewatch/tapewatch.toml`, or `$HOME/.config/tapewatch/tapewatch.toml` when
/// XDG_CONFIG_HOME is unset, empty or relative (the convention says a relative value is invalid).
/// Empty when neither variable gives an absolute folder. Pure: the values are passed in.
std::string user_config_path(const char* xdg_config_home, const char* home);

/// The configuration file to read. `requested` is the -c/--config value (or its default) and
/// `given` says whether the command line or QUORVALIS_CONFIG set it: then it is used as it is.
/// Otherwise `requested` when it exists, else the user's file when that exists, else `requested`
/// unchanged so that the error names the default path.
std::string resolve_config_path(const std::string& requested, bool given);

}  // namespace tapewatch
