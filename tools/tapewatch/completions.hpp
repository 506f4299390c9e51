#pragma once
// Shell completions written from the program's own option table, so that they offer exactly the
// options `--help` lists. The build runs `tapewatch --completions SHELL` and installs the result.

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace tapewatch {

/// The completion script for `shell` ("bash", "zsh" or "fish") covering every visible option of
/// `app`: names, descriptions, and file names as the values of options that take a file.
std::string completion_script(const CLI::App& app, std::string_view shell);

}  // namespace tapewatch
