"""Record and replay, and the symbol and type filters, with the real binary: a broker session
recorded with --record and played back with --replay --speed 0 ends on the same box; replays
need no broker; bad lines are skipped; option and configuration errors exit 2 and 1.

The round trip needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both) and
ALERTGEN_BIN; it fails without them.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from datetime import datetime, timezone

import harness
from broker_test import Terminal, alert, delete_queues, plain
from cli_test import run

BIN = os.environ.get("TAPEWATCH_BIN", "")
ALERTGEN = os.environ.get("ALERTGEN_BIN", "")
URL = os.environ.get("TAPEWATCH_AMQP_URL", "")
RMQ_DIR = os.environ.get("TAPEWATCH_RABBITMQ_DIR", "")
SOURCE_DIR = os.environ.get("TAPEWATCH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# The log is coloured unless NO_COLOR is set; the tests read plain lines.
SGR = re.compile(r"\x1b\[[0-9;]*m")
ROW_LINE = re.compile(r"│ \(\d\d:\d\d:\d\d\)  [HLVTB] ")


def config(url="", lines=20, display_extra=""):
    rabbitmq = f'[rabbitmq]\nurl = "{url}"\n' if url else ""
    return (f'[agent]\nid = "e2e"\n{rabbitmq}[display]\nmin_tier = "C"\naudio_alerts = false\n'
            f'update_interval_ms = 200\ndisplay_lines = {lines}\ndisplay_mode = "compact"\n{display_extra}')


def record_line(source, message, seconds=0.0):
    stamp = datetime.fromtimestamp(1767225600 + seconds, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return json.dumps({"time": stamp, "source": source, "message": message}) + "\n"


def ws_row(symbol, code, kind, tier):
    return json.dumps({"type": "Alert", "data": {
        "timestamp": "2026-01-01T13:45:12Z", "symbol": symbol, "alert_type": kind, "alert_type_code": code,
        "alert_type_display": kind, "price": 4.37, "move_amount": 0.02, "move_percent": 0.46, "volume": 2310000,
        "volume_display": "2.3M", "volume_ratio": 3.1, "tier": tier, "tier_display": tier, "details": "",
        "recommendation": "TAKE", "confidence_score": 0.8, "reasoning": []}})


def rows(screen):
    return [line for line in screen if ROW_LINE.search(line)]


def symbols_on(screen):
    return [re.search(r"\)  [HLVTB] (\S+)", line).group(1) for line in rows(screen)]


class ReplayCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN and os.path.exists(BIN), "TAPEWATCH_BIN must name the built program")
        self.dir = tempfile.mkdtemp(prefix="tapewatch-replay-")
        # One log file for the sessions of this test, read by it alone.
        self.log_dir = tempfile.mkdtemp(prefix="tapewatch-log-")
        self.log_path = harness.shared_log_path = os.path.join(self.log_dir, "tapewatch.log")
        self.log_start = 0
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            t.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        harness.shared_log_path = None
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def start(self, *args, cfg=None):
        t = Terminal(list(args), cfg or config())
        self.terms.append(t)
        return t

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, errors="replace") as f:
            f.seek(self.log_start)
            return SGR.sub("", f.read())

    def wait_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > deadline:
                self.fail(f"log never had {text!r}:\n{self.log()[-3000:]}")
            time.sleep(0.1)

    def stop(self, t):
        t.send_keys("q")
        self.assertEqual(t.wait_exit(), 0)
        self.assertTrue(t.stty_unchanged(), "terminal settings restored")


class RoundTrip(ReplayCase):
    def test_a_recorded_broker_session_replays_to_the_same_box(self):
        self.assertTrue(URL and RMQ_DIR, "TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR must name a running broker")
        self.assertTrue(ALERTGEN and os.path.exists(ALERTGEN), "ALERTGEN_BIN must name the built generator")
        delete_queues()
        count = 30
        recording = self.path("session.rec")
        live = self.start("--record", recording, cfg=config(URL, lines=10))
        self.wait_log("Connected to RabbitMQ, consuming from")
        subprocess.run([ALERTGEN, "--url", URL, "--count", str(count), "--rate", "50", "--mark", "--seed", "7",
                        "--malformed", "0.2", "--quiet"], check=True, timeout=60)
        deadline = time.monotonic() + 30
        while True:
            with open(recording) as f:
                if len(f.readlines()) >= count:
                    break
            self.assertLess(time.monotonic(), deadline, "every delivery reaches the recording")
            time.sleep(0.1)
        time.sleep(1.0)  # the last rows reach the screen
        live_screen = live.screen()
        live_rows = rows(live_screen)
        self.assertEqual(len(live_rows), 10)
        live_failures = self.log().count("Failed to parse evaluated alert")
        self.stop(live)
        delete_queues()

        self.assertEqual(stat.S_IMODE(os.stat(recording).st_mode), 0o600)
        with open(recording) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(len(lines), count, "every delivery is recorded, undecodable ones included")
        self.assertEqual({line["source"] for line in lines}, {"broker"})
        self.assertRegex(lines[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")

        self.log_start = os.path.getsize(self.log_path)
        replay = self.start("--replay", recording, "--speed", "0", cfg=config(lines=10))
        self.wait_log("Replay finished")
        screen = replay.wait_screen(lambda s: rows(s) == live_rows, timeout=10)
        text = "\n".join(plain(x) for x in screen)
        self.assertIn(f"Connection: Replay ({recording}, as fast as possible)", text)
        footer = re.compile(r" \d+ alerts \(compact\)")
        self.assertEqual(footer.findall(text), footer.findall("\n".join(live_screen)))
        self.assertEqual(self.log().count("Failed to parse evaluated alert"), live_failures,
                         "undecodable messages are replayed and refused as they were live")
        self.assertNotIn("Connecting to RabbitMQ", self.log(), "a replay contacts no broker")
        self.stop(replay)


class Replays(ReplayCase):
    def test_bad_lines_are_logged_with_their_number_and_skipped(self):
        recording = self.write("bad.rec", record_line("broker", json.dumps(alert("GOOD1"))) + "not json\n" +
                               record_line("broker", json.dumps(alert("GOOD2")), 0.01))
        t = self.start("--replay", recording, "--speed", "0")
        t.wait_screen(lambda s: symbols_on(s) == ["GOOD2", "GOOD1"])
        self.wait_log("Replay finished: 2 messages played, 1 lines skipped")
        self.assertRegex(self.log(), rf"ERROR Recording {re.escape(recording)} line 2: expected ident at line 1 column 2")
        self.assertIsNone(t.status(), "the program stays up after the replay, until q")
        self.stop(t)

    def test_outside_text_reaches_the_log_with_its_control_characters_replaced(self):
        # A title change, a bell and a screen clear, in an alert field and in the file's name.
        hostile = "\x1b]2;pwned\x07\x1b[2J"
        recording = self.write(f"evil{hostile}.rec",
                               record_line("broker", json.dumps(dict(alert("EVIL"), alert_type=hostile))) +
                               record_line("broker", json.dumps(alert("GOOD1")), 0.01))
        t = self.start("--replay", recording, "--speed", "0")
        t.wait_screen(lambda s: symbols_on(s) == ["GOOD1"])
        self.wait_log("Replay finished")
        log = self.log()
        self.assertIn("Failed to parse evaluated alert", log)
        self.assertIn("\ufffd]2;pwned\ufffd\ufffd[2J", log, "the alert field, cleaned")
        self.assertIn(f"evil\ufffd]2;pwned\ufffd\ufffd[2J.rec", log, "the file name, cleaned")
        for control in ("\x1b", "\x07"):
            self.assertNotIn(control, log)
        self.stop(t)

    def test_symbol_and_type_filters_apply_to_both_sources(self):
        broker = [alert("AAPL", "hod_break"), alert("MSFT", "lod_break"), alert("aapl", "lod_break"),
                  alert("TSLA", "hod_break"), alert("MSFT", "volume_acceleration")]
        websocket = [ws_row("MSFT", "H", "hod_break", "A"), ws_row("ORCL", "H", "hod_break", "A"),
                     ws_row("aapl", "T", "top_reversal", "A"), ws_row("AAPL", "V", "volume_acceleration", "B")]
        recording = self.write("mixed.rec", "".join(record_line("broker", json.dumps(doc), i * 0.01)
                                                    for i, doc in enumerate(broker)) +
                               "".join(record_line("websocket", msg, 1 + i * 0.01) for i, msg in enumerate(websocket)))
        t = self.start("--replay", recording, "--speed", "0", "--symbols", "aapl, msft", "--types", "hL,v",
                       cfg=config(display_extra='symbols = ["TSLA"]\ntypes = "T"\n'))
        self.wait_log("Replay finished")
        screen = t.wait_screen(lambda s: len(rows(s)) == 6)
        time.sleep(0.3)
        self.assertEqual(symbols_on(t.screen()), ["AAPL", "MSFT", "MSFT", "aapl", "MSFT", "AAPL"],
                         "the command line wins over the file; case does not matter")
        self.stop(t)

        t = self.start("--replay", recording, "--speed", "0",
                       cfg=config(display_extra='symbols = ["tsla", "Orcl"]\ntypes = "H"\n'))
        self.wait_log("Replay finished")
        t.wait_screen(lambda s: symbols_on(s) == ["ORCL", "TSLA"])
        self.stop(t)


class Errors(ReplayCase):
    def test_usage_errors_exit_2(self):
        rec = self.write("x.rec", "")
        cases = [
            (["--replay", rec, "--rabbitmq-url", "amqp://h"], {}),
            (["--replay", rec, "--websocket-url", "ws://h/"], {}),
            (["--replay", rec, "--record", self.path("y.rec")], {}),
            (["--replay", rec, "--speed", "-1"], {}),
            (["--replay", rec, "--speed", "fast"], {}),
            (["--replay", rec, "--speed", "nan"], {}),
            (["--speed", "2"], {}),
            (["--types", "HX"], {}),
            (["--types", "H,,L"], {}),
            (["--types", ""], {}),
            (["--symbols", "AAPL,,MSFT"], {}),
            (["--symbols", ""], {}),
            (["--symbols", "AAPL;MSFT"], {}),
            (["--symbols", "AAPL|MSFT"], {}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                r = run(args + ["-c", "/nonexistent.toml"], env_extra=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.startswith("error: "), r.stderr)
                self.assertIn("Usage: tapewatch", r.stderr)

    def test_a_missing_recording_is_a_start_up_error(self):
        cfg = self.write("t.toml", config())
        r = run(["-c", cfg, "--replay", "/nonexistent/session.rec"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Connection: Replay (/nonexistent/session.rec)\n", r.stderr)
        self.assertTrue(r.stderr.endswith(
            "Error: Failed to start replay\n\nCaused by:\n    0: Failed to open recording /nonexistent/session.rec\n"
            "    1: No such file or directory\n"), r.stderr)

    def test_a_record_file_that_is_a_symlink_or_not_regular_is_refused(self):
        target = self.write("target.rec", "")
        os.symlink(target, self.path("link.rec"))
        os.mkfifo(self.path("fifo.rec"))
        for name, cause in (("link.rec", "it is a symbolic link"), ("fifo.rec", "not a regular file")):
            with self.subTest(name):
                cfg = self.write("t.toml", config("amqp://127.0.0.1:1/", display_extra=f'record_file = "{self.path(name)}"\n'))
                r = run(["-c", cfg])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"Error: Failed to open recording file {self.path(name)}\n\n"
                                           f"Caused by:\n    {cause}\n")
        self.assertEqual(os.path.getsize(target), 0)

    def test_bad_filter_keys_name_the_key_and_position(self):
        cfg = self.write("t.toml", config(display_extra='types = "HX"\n'))
        r = run(["-c", cfg])
        self.assertEqual(r.returncode, 1)
        self.assertIn("invalid value: string \"HX\", unknown alert type `X` in `HX`, expected letters from H, L, V, T, B "
                      "for key `display.types` at line 9 column 9", r.stderr)



class Issue23(ReplayCase):
    def footer(self, screen):
        return next((line for line in screen if " alerts (compact) - " in line), "")

    def test_the_active_filter_is_on_screen_and_in_the_start_up_lines(self):
        recording = self.write("f.rec", record_line("broker", json.dumps(alert("AIXS"))) +
                               record_line("broker", json.dumps(alert("MDVX")), 0.01) +
                               record_line("broker", json.dumps(alert("OTHR")), 0.02))
        t = self.start("--replay", recording, "--speed", "0", "--symbols", "aixs mdvx", "--types", "H")
        screen = t.wait_screen(lambda s: symbols_on(s) == ["MDVX", "AIXS"] and "REPLAY DONE" in self.footer(s))
        footer = self.footer([plain(x) for x in screen])
        self.assertIn(" - FILTER AIXS,MDVX H - q ", footer)
        self.assertEqual(len(footer), 102, "the footer keeps the box's width")
        self.assertIn("Filter: symbols AIXS,MDVX, types H", "\n".join(plain(x) for x in screen))
        self.stop(t)

    def test_recording_shows_rec_in_the_footer(self):
        self.assertTrue(URL, "TAPEWATCH_AMQP_URL must name a running broker")
        t = self.start("--record", self.path("live.rec"), cfg=config(URL))
        t.wait_screen(lambda s: " - REC - q " in self.footer(s))
        self.stop(t)

    def test_a_fifo_without_a_writer_ends_on_q_within_a_second(self):
        fifo = self.path("idle.fifo")
        os.mkfifo(fifo)
        for key in ("q", "Escape", "C-c"):
            with self.subTest(key):
                t = self.start("--replay", fifo)
                t.wait_screen(lambda s: " - REPLAY - q " in self.footer(s))
                started = time.monotonic()
                t.send_keys(key)
                self.assertEqual(t.wait_exit(), 0)
                self.assertLess(time.monotonic() - started, 1.5)
                self.assertTrue(t.stty_unchanged(), "terminal settings restored")

    def test_a_file_that_is_not_a_recording_exits_1(self):
        binary = self.path("program.bin")
        with open(binary, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01\x00\x00\x00" * 100)
        t = self.start("--replay", binary)
        self.assertEqual(t.wait_exit(), 1)
        self.assertTrue(t.stty_unchanged(), "terminal settings restored")
        self.wait_log(f"Refusing to replay {binary}: it is not a recording: line 1 holds binary data")

    def test_replay_needs_no_configuration_file(self):
        empty = self.path("nowhere")
        os.mkdir(empty)
        recording = self.write("e.rec", "")
        r = run(["--replay", recording], cwd=empty, env_extra={"XDG_CONFIG_HOME": empty, "HOME": empty})
        self.assertNotIn("Failed to load config", r.stderr)
        self.assertIn("Config: none (display defaults)\n", r.stderr)

    def test_the_password_appears_nowhere(self):
        secret = "s3cretPW"
        for url in (f"amqp://guest:{secret}@127.0.0.1:1/%2f", f"amqp:/guest:{secret}@127.0.0.1:1/",
                    f"amqp://guest:{secret}@127.0.0.1:1/,amqp//guest:{secret}@127.0.0.1:2/",
                    f"amqp://guest:pa/{secret}@127.0.0.1:1/"):
            with self.subTest(url):
                # The file names a broker (and so the exchange); the option replaces its URL.
                t = self.start("--rabbitmq-url", url, cfg=config("amqp://127.0.0.1:1/"))
                time.sleep(1.0)
                screen = "\n".join(t.screen())
                t.send_keys("q")
                t.wait_exit()
                screen += "\n".join(t.screen())
                self.assertNotIn(secret, screen)
                self.assertNotIn(secret, self.log())
                r = run(["-c", self.write("p.toml", config("amqp://127.0.0.1:1/")), "--rabbitmq-url", url,
                         "--log", self.log_path], timeout=60)
                self.assertNotIn(secret, r.stderr + r.stdout)
                self.assertRegex(r.stderr, r"Connection: RabbitMQ \(.*(\*\*\*|<unparseable URI>)",
                                 "the start-up line names the broker, masked")
                self.assertIn("Failed to create alert consumer", r.stderr)


if __name__ == "__main__":
    unittest.main()
