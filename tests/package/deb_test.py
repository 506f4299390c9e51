"""The installed layout and the Debian package, checked the way a user would meet them.

`cmake --install` into a temporary prefix, and scripts/package's .deb unpacked into a temporary
root with dpkg-deb: the programs run from there, the man page renders with man, and the package's
Depends names the package of every shared library the unpacked program loads (as ldd resolves
them), so `apt-get install ./tapewatch_*.deb` brings in everything it needs. lintian finds nothing
to report, and the shell completions, asked the way each shell asks, offer every option of
`--help`.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TAPEWATCH_BUILD_DIR", "")
SOURCE = os.environ.get("TAPEWATCH_SOURCE_DIR", "")
VERSION = "0.1.0"

# Options, sections and configuration keys the page must cover; each is searched for in the
# rendered text.
PAGE_MUST_MENTION = [
    "NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "CONFIGURATION", "KEYS",
    "--config", "QUORVALIS_CONFIG", "--rabbitmq-url", "RABBITMQ_URL", "--websocket-url",
    "WEBSOCKET_URL", "--api-key", "API_KEY", "--tier", "--lines", "--standard", "--record",
    "--replay", "--speed", "--symbols", "--types", "--help", "--version", "NO_COLOR",
    "--terminal-name", "--log", "--check",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "XDG_CONFIG_HOME", "/tmp/tapewatch.log",
    "max_message_size", "cacertfile", "server_name_indication", "auth_mechanism",
    "CONNECTING", "OFFLINE", "PAUSED", "REPLAY DONE",
    "record_file", "symbols", "types", "display_lines", "prefetch_count", "update_interval_ms",
]


# Below the installation prefix.
INSTALLED_FILES = [
    "share/man/man1/tapewatch.1.gz", "share/man/man1/alertgen.1.gz",
    "share/doc/tapewatch/tapewatch.example.toml", "share/doc/tapewatch/README.md",
    "share/doc/tapewatch/copyright", "share/doc/tapewatch/changelog.gz",
    "share/bash-completion/completions/tapewatch", "share/zsh/vendor-completions/_tapewatch",
    "share/fish/vendor_completions.d/tapewatch.fish",
]
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_options(program):
    """The option names of `program --help`, from the start of each option line."""
    options = set()
    for line in checked([program, "--help"]).splitlines():
        m = re.match(r"\s+(-[^ ].*?)(?:\s{2,}|$)", line)
        if m:
            options |= set(OPTION.findall(m.group(1)))
    return options


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)


def checked(args, **kwargs):
    r = run(args, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return r.stdout


def owning_package(path):
    """The Debian package that ships a library, trying the /usr-merged spelling too."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for p in candidates:
        r = run(["dpkg-query", "-S", p])
        if r.returncode == 0:
            return r.stdout.split(":")[0].strip()
    raise AssertionError(f"no installed package ships {path}")


def names_of(package):
    """A package's own name and the virtual names it provides (libspdlog1.10 provides the
    libspdlog1.10-fmt9 that its shlibs file asks for)."""
    provides = checked(["dpkg-query", "-W", "-f", "${Provides}", package])
    return {package} | {re.split(r"[ (]", p.strip())[0] for p in provides.split(",") if p.strip()}


def rendered_page(page):
    env = dict(os.environ, MANWIDTH="120", MAN_KEEP_FORMATTING="")
    r = run(["man", "--warnings", "-l", page], env=env)
    if r.returncode != 0:
        raise AssertionError(f"man -l {page} exited {r.returncode}: {r.stderr}")
    # Bold and underline come as overstrikes when not on a terminal.
    text = re.sub(".\b", "", r.stdout)
    return text.replace("\u2010", "-"), r.stderr


class Prerequisites(unittest.TestCase):
    def test_build_folder_and_tools(self):
        self.assertTrue(os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")), f"no build folder: {BUILD!r}")
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "man", "cpack", "lintian", "bash", "zsh", "fish"):
            self.assertIsNotNone(shutil.which(tool), f"{tool} is not installed (scripts/setup installs it)")


class Install(unittest.TestCase):
    def test_cmake_install_lays_out_programs_page_and_documents(self):
        with tempfile.TemporaryDirectory(prefix="tapewatch-install-") as prefix:
            checked(["cmake", "--install", BUILD, "--prefix", prefix])
            for rel in ("bin/tapewatch", "bin/alertgen"):
                self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
            for rel in INSTALLED_FILES:
                self.assertTrue(os.path.isfile(os.path.join(prefix, rel)), rel)
            out = checked([os.path.join(prefix, "bin/tapewatch"), "--version"])
            self.assertEqual(out.strip(), f"tapewatch {VERSION}")


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = checked([os.path.join(SOURCE, "scripts/package"), BUILD])
        cls.deb = out.strip().splitlines()[-1]
        cls.root = tempfile.mkdtemp(prefix="tapewatch-deb-")
        checked(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return checked(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_name_version_and_files(self):
        self.assertRegex(os.path.basename(self.deb), rf"^tapewatch_{re.escape(VERSION)}_[a-z0-9]+\.deb$")
        self.assertEqual(self.field("Package"), "tapewatch")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), checked(["dpkg", "--print-architecture"]).strip())
        for rel in ["bin/tapewatch", "bin/alertgen"] + INSTALLED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.root, "usr", rel)), rel)

    def test_unpacked_programs_run(self):
        out = checked([os.path.join(self.root, "usr/bin/tapewatch"), "--version"])
        self.assertEqual(out.strip(), f"tapewatch {VERSION}")
        out = checked([os.path.join(self.root, "usr/bin/alertgen"), "--help"])
        self.assertIn("--rate", out)
        # Stripped: the package carries no debug sections.
        sections = checked(["objdump", "-h", os.path.join(self.root, "usr/bin/tapewatch")])
        self.assertNotIn(".debug_info", sections)

    def test_man_page_renders_and_covers_the_interface(self):
        text, warnings = rendered_page(os.path.join(self.root, "usr/share/man/man1/tapewatch.1.gz"))
        self.assertEqual(warnings.strip(), "", "groff warnings")
        self.assertIn("tapewatch - real-time terminal display of trading alerts", text)
        missing = [w for w in PAGE_MUST_MENTION if w not in text]
        self.assertEqual(missing, [], "not in the man page")

    def test_depends_names_every_linked_library(self):
        depends = self.field("Depends")
        declared = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",") if d.strip()}
        self.assertTrue(declared, "the package declares no dependencies")
        for program in ("tapewatch", "alertgen"):
            ldd = checked(["ldd", os.path.join(self.root, "usr/bin", program)])
            self.assertNotIn("not found", ldd)
            libraries = re.findall(r"=> (/\S+) \(", ldd)
            self.assertTrue(libraries, ldd)
            missing = sorted(p for p in {owning_package(lib) for lib in libraries} if not names_of(p) & declared)
            self.assertEqual(missing, [], f"{program}: Depends is '{depends}'")
        # The libraries this program is known to load dynamically on Debian 12.
        for stem in ("librabbitmq", "libssl", "libfmt", "libspdlog"):
            self.assertTrue(any(d.startswith(stem) for d in declared), f"{stem}* not in '{depends}'")

    def test_lintian_reports_no_error_or_warning(self):
        r = run(["lintian", "--fail-on", "error,warning", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(re.findall(r"^[EW]: .*$", r.stdout, re.M), [])

    def test_completions_offer_every_option(self):
        program = os.path.join(self.root, "usr/bin/tapewatch")
        wanted = help_options(program)
        self.assertIn("--check", wanted)
        share = os.path.join(self.root, "usr/share")
        bash = checked(["bash", "-c", 'source "$1"; COMP_WORDS=(tapewatch -); COMP_CWORD=1; _tapewatch; '
                        'printf "%s\\n" "${COMPREPLY[@]}"; COMP_WORDS=(tapewatch --replay ""); COMP_CWORD=2; '
                        'cd "$2"; _tapewatch; printf "file:%s\\n" "${COMPREPLY[@]}"', "bash",
                        os.path.join(share, "bash-completion/completions/tapewatch"), share])
        fish = checked(["fish", "--no-config", "-c", 'source $argv[1]; complete -C "tapewatch -"; '
                        'complete -C "tapewatch --"', os.path.join(share, "fish/vendor_completions.d/tapewatch.fish")])
        # zsh's completion system needs a terminal; its _arguments is stood in for by a function
        # that prints the specifications the script hands it, as zsh itself parsed them.
        zsh = checked(["zsh", "-f", "-c", '_arguments() { print -rl -- "$@" }; source $1', "zsh",
                       os.path.join(share, "zsh/vendor-completions/_tapewatch")])
        offered = {
            "bash": set(bash.split()),
            "fish": {line.split("\t")[0] for line in fish.splitlines()},
            "zsh": {m for line in zsh.splitlines() for m in re.findall(r"^(?:\([^)]*\))?(--?[\w-]+)", line)},
        }
        for shell, options in offered.items():
            with self.subTest(shell=shell):
                self.assertEqual(sorted(wanted - options), [], f"--help options {shell} does not offer")
                self.assertEqual(sorted(o for o in options - wanted if o.startswith("-")), [],
                                 f"{shell} offers what --help does not list")
        self.assertIn("file:bash-completion", bash, "a file option completes file names")

    def test_apt_can_resolve_the_package(self):
        r = run(["apt-get", "install", "--simulate", "--no-install-recommends", "-q", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("tapewatch", r.stdout)


if __name__ == "__main__":
    unittest.main()
