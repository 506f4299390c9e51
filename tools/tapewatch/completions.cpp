/*
 * Builds a shell completion script from the options the command-line parser holds, so the script
 * follows a change to them. completion_script turns the options into a list of entries, and one
 * renderer per shell writes that list in its own syntax. What may follow an option is decided
 * once, while the list is built, and the renderers only translate it. The text is returned to the
 * caller and not printed here.
 */
#include "tools/tapewatch/completions.hpp"

#include <vector>

#include <fmt/format.h>

namespace tapewatch {

namespace {

// File completes paths and Choice a fixed set of words. Text means that a value is due but cannot
// be guessed, so nothing is offered, unlike None, where no value follows.
enum class Value { None, File, Choice, Text };

struct Entry {
    std::vector<std::string> shorts;  ///< without the dash
    std::vector<std::string> longs;   ///< without the dashes
    std::string description;
    std::string value_name;  ///< "FILE", without brackets
    Value value = Value::None;
    std::string choices;  ///< blank-separated, for Value::Choice
};

// The kind of value is read off the option's displayed text, so giving an option another text than
// FILE, CONFIG or TIER turns its completion into plain Text.
std::vector<Entry> entries(const CLI::App& app) {
    std::vector<Entry> out;
    for (const CLI::Option* option : app.get_options()) {
        // Options without a group are not for users (the generator itself).
        if (option->get_group().empty()) continue;
        Entry e;
        e.shorts = option->get_snames();
        e.longs = option->get_lnames();
        e.description = option->get_description();
        std::string text = option->get_option_text();
        // Strips one pair of angle brackets: "<FILE>" becomes "FILE", while a bare "<>" is left
        // alone by the size test.
        if (text.size() > 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
        e.value_name = text;
        if (option->get_type_size_max() == 0 || option->get_items_expected_max() == 0) {
            e.value = Value::None;
        } else if (text == "FILE" || text == "CONFIG") {
            e.value = Value::File;
        } else if (text == "TIER") {
            e.value = Value::Choice;
            e.choices = "A B C";
        } else {
            e.value = Value::Text;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Continues behind each replacement, so inserted text is not searched again; doubling backslashes
// would otherwise never end. `from` must not be empty, as it would match at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Sorts the options into case branches on the word before the cursor. After a flag or an ordinary
// word no branch applies, and the last COMPREPLY offers all the option names.
std::string bash(const std::vector<Entry>& all) {
    std::vector<std::string> words;
    std::vector<std::string> files;
    std::vector<std::string> values;
    std::string choices;
    for (const auto& e : all) {
        std::vector<std::string> names;
        for (const auto& s : e.shorts) names.push_back("-" + s);
        for (const auto& l : e.longs) names.push_back("--" + l);
        words.insert(words.end(), names.begin(), names.end());
        if (e.value == Value::File) files.insert(files.end(), names.begin(), names.end());
        if (e.value == Value::Text) values.insert(values.end(), names.begin(), names.end());
        if (e.value == Value::Choice)
            choices += fmt::format("        {}) COMPREPLY=($(compgen -W '{}' -- \"$cur\")); return ;;\n",
                                   fmt::join(names, "|"), e.choices);
    }
    std::string out = "# bash completion for tapewatch; written by `tapewatch --completions bash`.\n";
    out += "_tapewatch() {\n";
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    out += "    case $prev in\n";
    out += fmt::format("        {})\n", fmt::join(files, "|"));
    out += "            compopt -o filenames 2>/dev/null\n";
    out += "            COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    out += choices;
    // An empty reply, so that option names are not offered where free text is due.
    out += fmt::format("        {}) COMPREPLY=(); return ;;\n", fmt::join(values, "|"));
    out += "    esac\n";
    out += fmt::format("    COMPREPLY=($(compgen -W '{}' -- \"$cur\"))\n", fmt::join(words, " "));
    out += "}\n";
    out += "complete -F _tapewatch tapewatch\n";
    return out;
}

// Inside a zsh _arguments item in single quotes: brackets and colons are its own syntax.
std::string zsh_text(std::string_view text) {
    // The backslash comes first, or it would double those the later steps add. The quote comes
    // last: it closes the string, adds an escaped quote and opens the string again, so it's
    // becomes it'\''s.
    std::string out = replace_all(std::string(text), "\\", "\\\\");
    out = replace_all(out, "[", "\\[");
    out = replace_all(out, "]", "\\]");
    out = replace_all(out, ":", "\\:");
    return replace_all(out, "'", "'\\''");
}

std::string zsh(const std::vector<Entry>& all) {
    std::string out = "#compdef tapewatch\n# zsh completion for tapewatch; written by `tapewatch --completions zsh`.\n";
    out += "_arguments \\\n";
    for (const auto& e : all) {
        std::vector<std::string> names;
        for (const auto& s : e.shorts) names.push_back("-" + s);
        for (const auto& l : e.longs) names.push_back("--" + l);
        std::string action;
        switch (e.value) {
            case Value::None: break;
            case Value::File: action = fmt::format(":{}:_files", zsh_text(e.value_name)); break;
            case Value::Choice: action = fmt::format(":{}:({})", zsh_text(e.value_name), e.choices); break;
            // The blank after the second colon is an action that offers nothing, while the value
            // is still expected.
            case Value::Text: action = fmt::format(":{}: ", zsh_text(e.value_name)); break;
        }
        const std::string rest = fmt::format("[{}]{}", zsh_text(e.description), action);
        if (names.size() == 1) {
            out += fmt::format("  '{}{}' \\\n", names[0], rest);
        } else {
            // The list in parentheses stops zsh from offering the other spelling once one is used.
            // The braces stand outside the quotes, so the shell expands them into one item per
            // name, as in '(-x --long)'{-x,--long}'[text]'.
            out += fmt::format("  '({})'{{{}}}'{}' \\\n", fmt::join(names, " "), fmt::join(names, ","), rest);
        }
    }
    // Each item ends in a backslash, so this line closes one long command.
    out += "  && return 0\n";
    return out;
}

// Inside single quotes fish gives meaning only to the backslash and the quote, so these two are
// escaped, the backslash first.
std::string fish_text(std::string_view text) {
    return "'" + replace_all(replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string fish(const std::vector<Entry>& all) {
    std::string out = "# fish completion for tapewatch; written by `tapewatch --completions fish`.\n";
    for (const auto& e : all) {
        std::string line = "complete -c tapewatch";
        for (const auto& s : e.shorts) line += " -s " + s;
        for (const auto& l : e.longs) line += " -l " + l;
        // -r demands a value and -F allows file names for it; -x demands a value and offers no
        // files.
        switch (e.value) {
            case Value::None: break;
            case Value::File: line += " -r -F"; break;
            case Value::Choice: line += " -x -a " + fish_text(e.choices); break;
            case Value::Text: line += " -x"; break;
        }
        line += " -d " + fish_text(e.description);
        out += line + "\n";
    }
    return out;
}

}  // namespace

// Any name other than bash or zsh gives the fish script, so the caller has to check the shell's
// name.
std::string completion_script(const CLI::App& app, std::string_view shell) {
    const auto all = entries(app);
    if (shell == "bash") return bash(all);
    if (shell == "zsh") return zsh(all);
    return fish(all);
}

}  // namespace tapewatch
