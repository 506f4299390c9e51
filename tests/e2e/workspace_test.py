"""The trader's workspace on the real binary in tmux against the real broker: find, browse with a
highlight, copy, the open action and notification commands (argument vectors, never a shell),
the help, a resize, a paused box with no rows, a hostile symbol, an alert that differs only in
price, and stopping while the terminal has stopped reading.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import pika

from broker_test import BASE, BIN, BrokerCase, alert, config, connect, publish, rabbitmqctl

# A program of the test's own: appends its arguments, NUL-separated, one run per line.
RECORDER = """#!/bin/sh
out="$1"; shift
{ for a in "$@"; do printf '%s\\0' "$a"; done; printf '\\n'; } >> "$out"
"""


def footer(screen):
    for line in screen:
        if "└" in line:
            return line
    return ""


def highlighted(screen):
    """The highlighted row's symbol (its line starts with the '>' mark), or None."""
    for line in screen:
        m = re.match(r"│>\(\d\d:\d\d:\d\d\)  [HLVTB] (\S+)", line)
        if m:
            return m.group(1)
    return None


def recorder(folder):
    path = os.path.join(folder, "record.sh")
    with open(path, "w") as f:
        f.write(RECORDER)
    os.chmod(path, 0o755)
    return path


def runs(path):
    """The argument vectors recorded so far."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    return [[a.decode() for a in line.split(b"\0")[:-1]] for line in lines if line]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what} within {timeout}s")


class Workspace(BrokerCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="tapewatch-ws-")

    def running(self, t):
        self.assertIsNone(t.status(), "the program ended:\n" + "\n".join(t.screen()))

    def test_find_moves_the_highlight_and_the_prompt_takes_q(self):
        t = self.start(cfg=config(lines=5))
        # 60 rows; three of them start with ZED, the newest is ZED3.
        symbols = [f"R{i:02}" for i in range(60)]
        for i, s in [(10, "ZED1"), (30, "ZED2"), (50, "ZED3")]:
            symbols[i] = s
        publish([alert(s) for s in symbols])
        t.wait_screen(lambda s: " 60 alerts " in footer(s))
        t.send_keys("/")
        t.wait_screen(lambda s: " - /_ - " in footer(s))
        t.send_text("zed")
        t.wait_screen(lambda s: " - /zed_ - " in footer(s))
        t.send_keys("Enter")
        t.wait_screen(lambda s: "/zed 1 OF 3" in footer(s))
        self.assertEqual(highlighted(t.screen()), "ZED3", "\n".join(t.screen()))
        self.assertIn("ROWS ", footer(t.screen()))
        t.send_keys("n")
        t.wait_screen(lambda s: "/zed 2 OF 3" in footer(s) and highlighted(s) == "ZED2")
        t.send_keys("N")
        t.wait_screen(lambda s: "/zed 1 OF 3" in footer(s) and highlighted(s) == "ZED3")

        # In the prompt q is a letter, not the stop key; Esc closes the prompt.
        t.send_keys("/")
        t.send_text("q")
        t.wait_screen(lambda s: " - /q_ - " in footer(s))
        time.sleep(0.5)
        self.running(t)
        t.send_keys("Escape")
        t.wait_screen(lambda s: "/q_" not in footer(s))
        self.running(t)
        t.send_keys("q")
        self.assertEqual(t.wait_exit(), 0)

    def test_highlight_moves_and_y_copies_the_symbol_with_osc52(self):
        t = self.start(cfg=config(lines=3))
        publish([alert(s) for s in ["OLDER", "MIDDLE", "NEWEST"]])
        t.wait_screen(lambda s: " 3 alerts " in footer(s))
        t._tmux("set-option", "-s", "set-clipboard", "on")
        t.send_keys("Space")
        t.send_keys("j")  # the first move shows the highlight on the top row
        t.wait_screen(lambda s: highlighted(s) == "NEWEST")
        t.send_keys("j")
        t.wait_screen(lambda s: highlighted(s) == "MIDDLE")
        t.send_keys("y")
        t.wait_screen(lambda s: "COPIED MIDDLE" in footer(s))
        # tmux took the OSC 52 sequence into its paste buffer.
        self.assertEqual(wait_for(lambda: t._tmux("show-buffer", check=False), 5, "no buffer"), "MIDDLE")
        t.send_keys("End")
        t.wait_screen(lambda s: highlighted(s) == "OLDER")
        t.send_keys("Home")
        t.wait_screen(lambda s: highlighted(s) == "NEWEST")

    def test_enter_runs_the_open_action_as_an_argument_vector(self):
        script = recorder(self.folder)
        out = os.path.join(self.folder, "open.args")
        cases = [
            # (open action, expected argv or None when it cannot start, footer text)
            ([script, out, "{symbol}", "company={company}", "{type}/{tier}/{price}", "{unknown}"],
             ["EVIL", "company=$(touch pwned); 'x", "H/A/4.37", "{unknown}"], None),
            (["/nonexistent/program", "{symbol}"], None, "OPEN FAILED: No such file or directory"),
        ]
        for action, expected, shown in cases:
            with self.subTest(action=action[0]):
                actions = "[actions]\nopen = [" + ", ".join(f'"{a}"' for a in action) + "]\n"
                t = self.start(cfg=actions + config(lines=3))
                publish([alert("EVIL", company_name="$(touch pwned); 'x")])
                t.wait_screen(lambda s: " 1 alerts " in footer(s))
                t.send_keys("Space", "j")
                t.wait_screen(lambda s: highlighted(s) == "EVIL")
                t.send_keys("Enter")
                if expected is not None:
                    got = wait_for(lambda: runs(out), 10, "the action never ran")
                    self.assertEqual(got, [expected])
                else:
                    t.wait_screen(lambda s: shown in footer(s))
                    self.assertTrue(any("could not start /nonexistent/program" in l for l in t.log_lines()))
                time.sleep(0.5)
                self.running(t)
                for where in [t.dir, self.folder, os.getcwd()]:
                    self.assertFalse(os.path.exists(os.path.join(where, "pwned")), "a shell ran the company name")
                t.send_keys("q")
                self.assertEqual(t.wait_exit(), 0)
                t.close()
                self.terms.remove(t)

    def test_a_notify_rule_runs_for_tier_a_only_and_is_limited_in_a_burst(self):
        script = recorder(self.folder)
        out = os.path.join(self.folder, "notify.args")
        rule = (f'[[notify]]\ntiers = "A"\ncommand = ["{script}", "{out}", "{{symbol}}", "{{count}}"]\n'
                f"interval_ms = 1000\n")
        t = self.start(cfg=rule + config(lines=3))
        started = time.monotonic()
        burst = [alert(f"A{i:03}", tier="A") for i in range(500)]
        publish(burst + [alert("BEEB", tier="B"), alert("CEEC", tier="C")])
        # One command for the first alert, then one per second carrying the count of the rest.
        got = wait_for(lambda: (r := runs(out)) and sum(int(x[1]) for x in r) == 500 and r, 20,
                       f"the counts never added up to 500: {runs(out)}")
        took = time.monotonic() - started
        self.assertLessEqual(len(got), 2 + int(took), got)
        self.assertGreaterEqual(len(got), 2, "a burst of 500 is one command and then one more with the count")
        self.assertEqual(got[0], ["A000", "1"])
        self.assertTrue(all(x[0].startswith("A") for x in got), got)
        time.sleep(1.5)
        self.assertEqual(len(runs(out)), len(got), "nothing more without new alerts")

    def test_help_overlay_lists_the_keys_and_any_key_closes_it(self):
        t = self.start(cfg=config(lines=8))
        t.wait_screen(lambda s: " 0 alerts " in footer(s))
        t.send_keys("?")
        t.wait_screen(lambda s: any("find a symbol" in line for line in s))
        text = "\n".join(t.screen())
        for key in ["Space", "PgUp / PgDn", "Home / End", "n / N", "copy the symbol", "run the open action"]:
            self.assertIn(key, text)
        t.send_keys("x")
        t.wait_screen(lambda s: not any("find a symbol" in line for line in s))
        self.running(t)

    def test_resize_to_80_columns_and_back(self):
        t = self.start(cfg=config(lines=3))
        publish([alert("WIDE")])
        t.wait_screen(lambda s: self.row_index(s, "WIDE") >= 0)
        t._tmux("resize-window", "-t", "tw", "-x", "80", "-y", "40")
        t.wait_screen(lambda s: any("needs 102 columns" in line for line in s))
        self.assertFalse(any("┌─ ALERTS" in line for line in t.screen()[-8:]), "\n".join(t.screen()))
        t._tmux("resize-window", "-t", "tw", "-x", "160", "-y", "40")
        t.wait_screen(lambda s: self.row_index(s, "WIDE") >= 0 and not any("needs 102 columns" in line for line in s))
        self.assertEqual(sum("┌─ ALERTS" in x for x in t.screen()), 1)
        self.running(t)

    def test_moving_in_a_paused_box_with_no_rows_keeps_it_in_place(self):
        t = self.start("--tier", "A", cfg=config(lines=3))
        publish([alert("LOWC", tier="C")])
        t.wait_screen(lambda s: " 0 alerts " in footer(s))
        top = [i for i, line in enumerate(t.screen()) if "┌─ ALERTS" in line]
        t.send_keys("Space")
        for _ in range(6):
            t.send_keys("k")
            t.send_keys("PageDown")
        time.sleep(1.0)
        screen = t.screen()
        self.assertEqual([i for i, line in enumerate(screen) if "┌─ ALERTS" in line], top, "\n".join(screen))
        self.assertTrue(any("Columns:" in line for line in screen), "the header must not be overwritten")

    def test_a_4_mb_symbol_keeps_the_output_bounded(self):
        t = self.start(cfg=config(lines=3))
        capture = os.path.join(self.folder, "pane.out")
        t._tmux("pipe-pane", "-t", "tw", "-o", f"cat >> {capture}")
        publish([alert("S" * (4 << 20))])
        t.wait_screen(lambda s: any("SSSSS…" in line for line in s), timeout=30)
        time.sleep(2.0)  # ten redraws
        size = os.path.getsize(capture)
        self.assertLess(size, 200_000, f"{size} bytes written for one row")
        self.running(t)

    def test_an_alert_differing_only_in_price_is_kept_when_it_comes_back_late(self):
        t = self.start(cfg=config(lines=5))
        first = alert("DUPE", price=4.37)
        publish([first])
        t.wait_screen(lambda s: " 1 alerts " in footer(s))
        # Read back from the dead-letter queue on the next connect: the same alert (a duplicate)
        # and one that differs only in its price (another alert).
        conn = connect()
        ch = conn.channel()
        expired = pika.BasicProperties(headers={"x-death": [{"reason": "expired", "queue": BASE, "count": 1}]})
        for body in [first, alert("DUPE", price=4.50)]:
            ch.basic_publish("", BASE + ".dlq", json.dumps(body), properties=expired)
        conn.close()
        for pid in [p for p in rabbitmqctl("list_connections", "pid", "--quiet", "--no-table-headers").split() if p]:
            rabbitmqctl("close_connection", pid, "forced close by test")
        t.wait_screen(lambda s: " 2 alerts " in footer(s) and " - LATE 1 - " in footer(s), timeout=30)
        screen = t.screen()
        prices = sorted(re.search(r"\$(\d+\.\d\d)", line).group(1) for line in screen if self.row_index([line], "DUPE") >= 0)
        self.assertEqual(prices, ["4.37", "4.50"], "\n".join(screen))
        t.send_keys("L")
        t.wait_screen(lambda s: "LATE" not in footer(s) and highlighted(s) == "DUPE")


def stop_with_a_terminal_that_stopped_reading(how):
    """Runs the program in a pty nobody reads after the box is up, floods it with frames, then
    stops it by `how` ("q" or a signal number). Returns (exit status, seconds from the stop, bytes
    left unread in the pty when it was stopped)."""
    folder = tempfile.mkdtemp(prefix="tapewatch-stall-")
    cfg = os.path.join(folder, "tapewatch.toml")
    with open(cfg, "w") as f:
        f.write(config(mode="standard", lines=20).replace("update_interval_ms = 200", "update_interval_ms = 10"))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))
    proc = subprocess.Popen([BIN, "-c", cfg], stdin=slave, stdout=slave, stderr=slave, cwd=folder,
                            env={**os.environ, "TERM": "xterm-256color", "NO_COLOR": ""}, start_new_session=True,
                            pass_fds=())
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 15
    while b"ALERTS" not in seen and time.monotonic() < deadline:
        os.set_blocking(master, False)
        try:
            seen += os.read(master, 65536)
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            break
    if b"ALERTS" not in seen:
        proc.kill()
        raise AssertionError(f"the box never appeared: {seen[-500:]!r}")
    # From here nobody reads: every frame (100 a second, 4 KB each) piles up until the pty is full.
    publish([alert(f"F{i:04}") for i in range(300)])
    time.sleep(3)
    # What waits unread in the pty.
    pending = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0\0\0\0"))[0]
    start = time.monotonic()
    if how == "q":
        os.write(master, b"q")
    else:
        proc.send_signal(how)
    try:
        status = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = None
    took = time.monotonic() - start
    os.close(master)
    return status, took, pending


class StopsWhenTheTerminalStoppedReading(BrokerCase):
    def test_q_and_sigterm_end_the_program(self):
        for how in ["q", signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(how=how):
                status, took, pending = stop_with_a_terminal_that_stopped_reading(how)
                print(f"stalled terminal: {how} -> exit in {took:.2f} s, {pending} bytes unread", file=sys.stderr)
                # The pty holds at most 4 KB for its reader: full, the program's writes stall.
                self.assertGreaterEqual(pending, 4000, "the terminal never filled up: nothing was tested")
                self.assertIsNotNone(status, f"{how}: the program hung with a terminal that stopped reading")
                # The program's bound is one second; this one is generous for a busy machine.
                self.assertLess(took, 5.0, f"{how}: took {took:.2f} s")
                self.assertEqual(status, 0, f"{how}: exit status {status}")


if __name__ == "__main__":
    unittest.main()
