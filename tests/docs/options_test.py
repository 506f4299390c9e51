"""The three places a user learns the command line from say the same thing.

The options of `tapewatch --help` (the program's own table) are compared with the man page's
synopsis and OPTIONS entries and with the README's synopsis and options table; the configuration
keys of the man page, the README's key table and the annotated example file are compared with one
another; and the README's recording example is a line of a real recording.
"""

import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("TAPEWATCH_SOURCE_DIR", "")
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def tapewatch_bin():
    path = os.environ.get("TAPEWATCH_BIN")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError(f"TAPEWATCH_BIN is not an executable: {path!r}")
    return path


def read(rel):
    with open(os.path.join(SOURCE, rel), encoding="utf-8") as f:
        return f.read()


def help_options():
    """Each option of --help as the set of its names ({"-c", "--config"})."""
    out = subprocess.run([tapewatch_bin(), "--help"], capture_output=True, text=True, timeout=20, check=True).stdout
    options = []
    for line in out.splitlines():
        # Option lines start with the names; descriptions may mention other options.
        m = re.match(r"\s+(-[^ ].*?)(?:\s{2,}|$)", line)
        if m:
            options.append(frozenset(OPTION.findall(m.group(1))))
    return options


def man_sections():
    sections = {}
    name = None
    for line in read("doc/tapewatch.1").splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line.replace("\\-", "-"))
    return sections


def man_tags(lines):
    """The tag line of every .TP entry."""
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]


def man_options():
    sections = man_sections()
    synopsis = set()
    for line in sections["SYNOPSIS"]:
        if line.startswith((".OP", ".B")):
            synopsis |= set(OPTION.findall(line.split(None, 1)[1]))
    entries = set()
    for tag in man_tags(sections["OPTIONS"]):
        entries |= set(OPTION.findall(tag))
    return synopsis, entries


def readme_section(title):
    text = read("README.md")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def readme_options():
    running = readme_section("Running")
    synopsis_block = running.split("```")[1]
    synopsis = set(OPTION.findall(synopsis_block))
    table = set()
    for line in running.splitlines():
        if line.startswith("| `-"):
            table |= set(OPTION.findall(line.split("|")[1]))
    return synopsis, table


def readme_keys():
    keys = set()
    for line in readme_section("Configuration").splitlines():
        m = re.match(r"\| `\[\[?(\w+)\]\]?` \| `(\w+)` \|", line)
        if m:
            keys.add(f"{m.group(1)}.{m.group(2)}")
    return keys


def man_keys():
    keys = set()
    for tag in man_tags(man_sections()["CONFIGURATION"]):
        m = re.match(r'\.B "?\[\[?(\w+)\]\]? (\w+)"?$', tag)
        if m:
            keys.add(f"{m.group(1)}.{m.group(2)}")
    return keys


def example_keys():
    """Keys of the annotated example, those shown commented out included."""
    keys = set()
    table = None
    for line in read("tapewatch.example.toml").splitlines():
        line = line.lstrip("# ").rstrip()
        m = re.match(r"\[\[?(\w+)\]\]?$", line)
        if m:
            table = m.group(1)
            continue
        m = re.match(r"(\w+)\s*=", line)
        if m and table:
            keys.add(f"{table}.{m.group(1)}")
    return keys


class Options(unittest.TestCase):
    def test_help_man_page_and_readme_list_the_same_options(self):
        groups = help_options()
        program = set().union(*groups)
        self.assertIn("--config", program)
        man_synopsis, man_entries = man_options()
        readme_synopsis, readme_table = readme_options()
        lists = {
            "man page OPTIONS": man_entries,
            "README options table": readme_table,
        }
        for where, options in lists.items():
            with self.subTest(where=where):
                self.assertEqual(sorted(program - options), [], f"in --help, missing from the {where}")
                self.assertEqual(sorted(options - program), [], f"in the {where}, unknown to --help")
        # A synopsis names each option once, by either name. Help and version have synopsis lines
        # of their own in the man page and none in the README.
        for where, options, exempt in (("man page SYNOPSIS", man_synopsis, set()),
                                       ("README synopsis", readme_synopsis, {"--help", "--version"})):
            with self.subTest(where=where):
                missing = sorted(max(g, key=len) for g in groups if not g & options and not g & exempt)
                self.assertEqual(missing, [], f"in --help, missing from the {where}")
                self.assertEqual(sorted(options - program), [], f"in the {where}, unknown to --help")

    def test_man_page_readme_and_example_list_the_same_keys(self):
        man, readme, example = man_keys(), readme_keys(), example_keys()
        self.assertIn("rabbitmq.alerts_exchange", example)
        self.assertEqual(sorted(man ^ readme), [], "keys in only one of the man page and the README")
        self.assertEqual(sorted(man ^ example), [], "keys in only one of the man page and tapewatch.example.toml")

    def test_readme_recording_example_is_a_line_of_a_real_recording(self):
        section = readme_section("Sources")
        examples = [line for line in section.splitlines() if line.startswith('{"time":')]
        self.assertEqual(len(examples), 1, "one recording line in the README")
        recording = read("share/demo.rec.jsonl").splitlines()
        self.assertIn(examples[0], recording)


if __name__ == "__main__":
    unittest.main()
