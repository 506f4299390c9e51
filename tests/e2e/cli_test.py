"""The real binary as a subprocess: command line, configuration errors, start-up lines, log file.

Each test logs to a file of its own (`--log`); only the test of the default path appends to
/tmp/tapewatch.log, and it finds its own lines there by a name no other run uses.

These runs never reach the display: standard input is not a terminal, and the broker URL points
at a closed port, so the program stops after start-up with an error chain.
"""
import atexit
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TAPEWATCH_BIN", "")
LOG = "/tmp/tapewatch.log"
MINIMAL = "[agent]\n[display]\n"


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Runs log to a file of this process's own, unless a test names one or asks for the default.
OWN_LOG = os.path.join(tempfile.gettempdir(), f"tapewatch-cli-{os.getpid()}.log")
atexit.register(lambda: os.path.exists(OWN_LOG) and os.remove(OWN_LOG))


def run(args, cwd=None, env_extra=None, timeout=30, default_log=False):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVALIS_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "NO_COLOR")}
    env["TZ"] = "UTC"
    env.update(env_extra or {})
    log = [] if default_log or "--log" in args else ["--log", OWN_LOG]
    return subprocess.run([BIN] + log + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class LogFile:
    """A log path of the test's own, removed (whatever was put there) afterwards."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "tapewatch.log")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if os.path.isdir(self.path) and not os.path.islink(self.path):
            shutil.rmtree(self.path)
        elif os.path.lexists(self.path):
            os.remove(self.path)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN and os.path.exists(BIN), "TAPEWATCH_BIN must name the built program")
        self.dir = tempfile.mkdtemp(prefix="tapewatch-cli-")
        self.port = closed_port()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def broker_config(self, name="tapewatch.toml", password="secret"):
        return self.write_config(name, MINIMAL.replace(
            "[display]", f'[rabbitmq]\nurl = "amqp://guest:{password}@127.0.0.1:{self.port}/%2f"\n[display]'))

    def test_help_and_version(self):
        short = run(["-h"])
        self.assertEqual(short.returncode, 0)
        self.assertIn("Tapewatch - Real-time terminal display of trading alerts", short.stdout)
        self.assertNotIn("Displays HOD breaks", short.stdout)
        long = run(["--help"])
        self.assertEqual(long.returncode, 0)
        self.assertIn("Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a "
                      "scrolling terminal view. Connects to RabbitMQ to consume enriched alerts.", long.stdout)
        for option, help_text in [("--config", "Path to configuration file"),
                                  ("--rabbitmq-url", "RabbitMQ URL (overrides config file)"),
                                  ("--websocket-url", "WebSocket URL (overrides RabbitMQ connection) e.g., ws://"),
                                  ("--api-key", "API key for WebSocket authentication"),
                                  ("--tier", "Minimum quality tier to display (A, B, or C)"),
                                  ("--lines", "Number of alert lines to display"),
                                  ("--standard", "Use standard display mode (2 lines per alert with company info)")]:
            self.assertIn(option, long.stdout)
            self.assertIn(help_text, long.stdout)
        for flag in ("-V", "--version"):
            v = run([flag])
            self.assertEqual((v.returncode, v.stdout), (0, "tapewatch 0.1.0\n"))

    def test_usage_errors_exit_2_before_reading_the_configuration(self):
        for args in (["--bogus"], ["--config"], ["--lines", "many"], ["--lines", "-1"], ["-n", "2.5"]):
            with self.subTest(args=args):
                r = run(args + ["-c", "/nonexistent.toml"] if args != ["--config"] else args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("Usage: tapewatch", r.stderr)
                self.assertNotIn("Failed to load config", r.stderr)

    def test_missing_configuration_prints_the_exact_chain(self):
        with LogFile(self.dir) as log:
            r = run(["-c", "/nonexistent/x.toml", "--log", log.path])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr,
                             "Error: Failed to load config from /nonexistent/x.toml\n\nCaused by:\n"
                             "    0: Failed to read config: /nonexistent/x.toml\n"
                             "    1: No such file or directory\n")
            self.assertEqual(r.stdout, "")
            self.assertFalse(os.path.exists(log.path), "nothing is logged before the configuration loads")

    def test_bad_configuration_exits_1_with_the_parse_chain(self):
        path = self.write_config("bad.toml", "[agent]\n[display]\ndisplay_mode = \"Standard\"\n")
        r = run(["-c", path])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"Error: Failed to load config from {path}\n\nCaused by:\n"
                                            f"    0: Failed to parse config: {path}\n    1: "), r.stderr)
        self.assertIn("Standard", r.stderr)
        zero = run(["-c", self.write_config("zero.toml", "[agent]\n[display]\nupdate_interval_ms = 0\n")])
        self.assertEqual(zero.returncode, 1)
        self.assertIn("update_interval_ms", zero.stderr)

    def test_config_path_precedence(self):
        default = self.broker_config("tapewatch.toml")
        from_env = self.broker_config("env.toml")
        from_option = self.broker_config("option.toml")
        cases = [([], {}, "tapewatch.toml"),
                 ([], {"QUORVALIS_CONFIG": from_env}, from_env),
                 (["-c", from_option], {"QUORVALIS_CONFIG": from_env}, from_option)]
        for args, env, shown in cases:
            with self.subTest(shown=shown):
                r = run(args, cwd=self.dir, env_extra=env)
                self.assertIn(f"Starting Tapewatch\nConfig: {shown}\n", r.stderr)
        self.assertTrue(os.path.exists(default))

    def test_startup_lines_mask_secrets(self):
        path = self.broker_config(password="hunter2")
        r = run(["-c", path])
        self.assertTrue(r.stderr.startswith(
            f"Starting Tapewatch\nConfig: {path}\n"
            f"Connection: RabbitMQ (amqp://guest:***@127.0.0.1:{self.port}/%2f)\n"
            "Terminal: tapewatch-terminal\nQueue type: quorum\n\n"), r.stderr)
        self.assertNotIn("hunter2", r.stderr)
        self.assertEqual(r.returncode, 1)

        url = f"ws://127.0.0.1:{self.port}/api/ws/alerts"
        for extra, line in [
            (["--api-key", "topsecret"], f"Connection: WebSocket ({url} (with auth))"),
            (["--api-key", ""], f"Connection: WebSocket ({url} (with auth))"),
            ([], f"Connection: WebSocket ({url})"),
        ]:
            with self.subTest(extra=extra):
                ws = run(["-c", path, "--websocket-url", url, "--rabbitmq-url", "amqp://x:y@h/"] + extra, timeout=10)
                self.assertIn(f"Config: {path}\n{line}\n\n", ws.stderr)
                self.assertNotIn("topsecret", ws.stderr + ws.stdout)
        env_key = run(["-c", path], env_extra={"WEBSOCKET_URL": url + "?v=1", "API_KEY": "envsecret"}, timeout=10)
        self.assertIn(f"Connection: WebSocket ({url} (with auth))\n", env_key.stderr)
        self.assertNotIn("envsecret", env_key.stderr)

    def log_lines_of_a_run(self, log, env_extra=None):
        r = run(["-c", self.broker_config(password="pw"), "--log", log], env_extra=env_extra)
        with open(log, "rb") as f:
            return r, f.read().decode().splitlines()

    def test_log_lines_are_timestamped_levelled_and_coloured_unless_no_color(self):
        plain = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO) \S.*$")
        coloured = re.compile(r"^\x1b\[2m\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z\x1b\[0m "
                              r"\x1b\[3\dm(ERROR| WARN| INFO)\x1b\[0m \S.*$")
        for env, pattern in [({"NO_COLOR": "1"}, plain), ({}, coloured), ({"NO_COLOR": ""}, coloured)]:
            with self.subTest(env=env), LogFile(self.dir) as log:
                _, lines = self.log_lines_of_a_run(log.path, env)
                self.assertTrue(lines, "the broker source logs its connection attempt")
                for line in lines:
                    self.assertRegex(line, pattern)
                self.assertTrue(any("Connecting to RabbitMQ: amqp://guest:***@" in l for l in lines), lines)
                self.assertFalse(any(":pw@" in l for l in lines))
                mode = stat.S_IMODE(os.stat(log.path).st_mode)
                self.assertEqual(mode, 0o666 & ~current_umask())

    def test_log_is_appended_across_runs(self):
        with LogFile(self.dir) as log:
            _, first = self.log_lines_of_a_run(log.path, {"NO_COLOR": "1"})
            _, both = self.log_lines_of_a_run(log.path, {"NO_COLOR": "1"})
            self.assertEqual(both[:len(first)], first)
            self.assertGreater(len(both), len(first))

    def test_planted_symlink_fifo_or_directory_at_the_log_path_is_left_alone(self):
        target = os.path.join(self.dir, "victim")
        with open(target, "w") as f:
            f.write("untouched")
        planters = {
            "symlink": lambda path: os.symlink(target, path),
            "fifo": os.mkfifo,
            "directory": os.mkdir,
        }
        for name, plant in planters.items():
            with self.subTest(kind=name), LogFile(self.dir) as log:
                plant(log.path)
                r = run(["-c", self.broker_config(), "--log", log.path], timeout=20)
                # The program runs on (and here stops on the closed broker port) without hanging.
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("Starting Tapewatch", r.stderr)
                with open(target) as f:
                    self.assertEqual(f.read(), "untouched")

    def test_the_log_path_comes_from_the_option_the_file_or_the_default(self):
        # The closed port, which no other run uses, marks this run's lines in the shared default file.
        option, key = os.path.join(self.dir, "option.log"), os.path.join(self.dir, "key.log")
        broker = f'[rabbitmq]\nurl = "amqp://guest:pw@127.0.0.1:{self.port}/%2f"\n'
        plain = self.write_config("plain.toml", MINIMAL + broker)
        keyed = self.write_config("keyed.toml", MINIMAL + broker + f'[logging]\nfile = "{key}"\n')
        cases = [(["-c", plain], LOG), (["-c", keyed], key), (["-c", keyed, "--log", option], option)]
        for args, expected in cases:
            with self.subTest(args=args):
                before = os.path.getsize(expected) if os.path.exists(expected) else 0
                r = run(args, timeout=20, default_log=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                with open(expected, "rb") as f:
                    f.seek(before)
                    self.assertIn(f"127.0.0.1:{self.port}", f.read().decode("utf-8", "replace"))

    def test_replay_is_refused_beside_a_typed_source_but_not_beside_the_environment(self):
        recording = self.write_config("empty.rec", "")
        typed = [(["--rabbitmq-url", "amqp://h/"], "--rabbitmq-url excludes --replay"),
                 ([f"--rabbitmq-url=amqp://h/"], "--rabbitmq-url excludes --replay"),
                 (["--websocket-url", "ws://h/"], "--websocket-url excludes --replay"),
                 (["--record", "x.rec"], "--record excludes --replay")]
        for extra, error in typed:
            with self.subTest(extra=extra):
                r = run(["--replay", recording, "--log", os.path.join(self.dir, "l")] + extra, cwd=self.dir)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"error: {error}\n", r.stderr)
        for env in ({"RABBITMQ_URL": "amqp://h/"}, {"WEBSOCKET_URL": "ws://h/"}):
            with self.subTest(env=env):
                # Past the command line: standard input is no terminal, so the display refuses.
                r = run(["--replay", recording, "--log", os.path.join(self.dir, "l")], cwd=self.dir, env_extra=env)
                self.assertNotIn("excludes", r.stderr)
                self.assertIn(f"Connection: Replay ({recording})\n", r.stderr)

    def test_broker_settings_a_run_cannot_use_name_the_key(self):
        url = f'url = "amqp://guest:pw@127.0.0.1:{self.port}/%2f"\n'
        cases = [("no table, URL on the command line", MINIMAL, ["--rabbitmq-url", "amqp://h/"],
                  "no exchange to consume from: set `rabbitmq.alerts_exchange`"),
                 ("empty exchange", MINIMAL + "[rabbitmq]\n" + url + 'alerts_exchange = ""\n', [],
                  "no exchange to consume from: set `rabbitmq.alerts_exchange`"),
                 ("no URL anywhere", MINIMAL + "[rabbitmq]\n", [],
                  "no broker to connect to: set `rabbitmq.url` in the configuration file, RABBITMQ_URL or "
                  "--rabbitmq-url")]
        for name, text, extra, cause in cases:
            with self.subTest(name), LogFile(self.dir) as log:
                path = self.write_config("broker.toml", text)
                r = run(["-c", path, "--log", log.path] + extra)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.startswith(
                    f"Error: Failed to load config from {path}\n\nCaused by:\n    {cause}"), r.stderr)
                self.assertFalse(os.path.exists(log.path), "refused before the log opens")

    def test_a_bad_type_letter_is_named(self):
        r = run(["--types", "HX", "-c", "/nonexistent.toml"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("unknown alert type `X` in `HX`", r.stderr)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
