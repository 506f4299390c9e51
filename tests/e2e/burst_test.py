"""A market-open burst in a real terminal (tmux) on the real broker: every alert is taken, kept and
acknowledged at the broker's pace while the terminal takes frames at its own, none expires unseen,
the history can be read back from its first alert while paused, and an alert whose ack was lost
with the connection is shown once.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both) and ALERTGEN_BIN;
fails without them.
"""
import os
import re
import subprocess
import sys
import time
import unittest

import harness
from broker_test import (BASE, URL, BrokerCase, alert, config, publish, queue_depth, rabbitmqctl)
from relay import Relay

ALERTGEN = os.environ.get("ALERTGEN_BIN", "")
DLQ = BASE + ".dlq"


def report(text):
    print(text, file=sys.stderr, flush=True)


def unacked(queue):
    for line in rabbitmqctl("list_queues", "-q", "name", "messages_unacknowledged").splitlines():
        parts = line.split()
        if parts and parts[0] == queue:
            return int(parts[1])
    return -1


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def session_line(log):
    lines = re.findall(r"Session: [^\n]*", log)
    return lines[-1] if lines else ""


class BurstInATerminal(BrokerCase):
    def test_a_burst_is_kept_acknowledged_and_readable_from_its_first_alert(self):
        self.assertTrue(ALERTGEN and os.access(ALERTGEN, os.X_OK), "ALERTGEN_BIN must name the built alertgen")
        count = 10000
        t = self.start(cfg=config(lines=5, max_alerts=20000))
        start = time.monotonic()
        gen = subprocess.run([ALERTGEN, "--url", URL, "--rate", "0", "--mark", "-n", str(count), "-q"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(gen.returncode, 0, gen.stderr)
        wait_until(lambda: queue_depth(BASE) == 0 and unacked(BASE) == 0, 60, "the queue to empty")
        took = time.monotonic() - start
        # Nothing is left to expire: every alert was taken and acknowledged within its 5 s.
        self.assertEqual(queue_depth(DLQ), 0, "alerts expired unseen")
        t.wait_screen(lambda s: self.footer_count(s) == count, timeout=10)
        report(f"burst: {count} alerts taken and acknowledged {took:.1f} s after publishing began, none expired")

        # The burst went by faster than anyone can read: pause, then read it from its first alert.
        t.send_keys("Space")
        t.send_keys("End")
        t.wait_screen(lambda s: any("ROWS 9996-10000 OF 10000" in line for line in s))
        screen = t.screen()
        self.assertGreaterEqual(self.row_index(screen, "Q00000"), 0, "\n".join(screen))
        # The highlight climbs the page; one more row up and the view follows it.
        for _ in range(5):
            t.send_keys("Up")
        t.wait_screen(lambda s: any("ROWS 9995-9999 OF 10000" in line for line in s))
        # Space: back to the live box, the newest on top and no position shown.
        t.send_keys("Space")
        t.wait_screen(lambda s: not any("PAUSED" in line for line in s))
        screen = t.screen()
        self.assertGreaterEqual(self.row_index(screen, f"Q{count - 1:05}"), 0, "\n".join(screen))

        t.send_keys("q")
        self.assertEqual(t.wait_exit(), 0)
        self.assertTrue(t.stty_unchanged())
        self.wait_log(r"Session: ")
        self.assertEqual(session_line(self.log()),
                         f"Session: {count} received, {count} kept, 0 filtered, 0 rejected, 0 duplicates, "
                         f"{count} acknowledged")


class LostAck(BrokerCase):
    def test_an_alert_whose_ack_was_lost_is_shown_and_rung_for_once(self):
        port = int(re.search(r":(\d+)/", URL).group(1))
        relay = Relay("127.0.0.1", port)
        self.addCleanup(relay.close)
        url = re.sub(r":\d+/", f":{relay.port}/", URL)
        cfg = config(lines=5).replace(URL, url).replace("audio_alerts = false", "audio_alerts = true")
        t = self.start(cfg=cfg)
        drawn_path = os.path.join(t.dir, "drawn.bytes")
        t._tmux("pipe-pane", "-o", "-t", "tw", f"cat >> {drawn_path}")
        time.sleep(0.3)

        # Kept and acknowledged, but the ack never reaches the broker; then the connection fails.
        relay.swallow.set()
        publish([alert("ONCE", tier="A")])
        t.wait_screen(lambda s: self.row_index(s, "ONCE") >= 0)
        time.sleep(0.5)
        relay.cut()
        # The broker hands the alert out again (redelivered, or from the dead-letter queue once
        # its time is up while the program is away); the program acknowledges it as a duplicate.
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from ", count=2, timeout=30)
        wait_until(lambda: queue_depth(BASE) == 0 and unacked(BASE) == 0 and queue_depth(DLQ) <= 0, 30,
                   "the alert to be settled")
        publish([alert("AFTER", tier="B")])
        t.wait_screen(lambda s: self.row_index(s, "AFTER") >= 0)
        screen = t.screen()
        self.assertEqual(sum(1 for line in screen if re.search(r"\bONCE\b", line)), 1, "\n".join(screen))
        t.send_keys("q")
        self.assertEqual(t.wait_exit(), 0)
        time.sleep(0.3)
        with open(drawn_path, "rb") as f:
            self.assertEqual(f.read().count(b"\a"), 1, "one bell for the alert shown once")
        self.wait_log(r"Session: ")
        self.assertRegex(session_line(self.log()), r"Session: 3 received, 2 kept, 0 filtered, 0 rejected, 1 duplicates")


if __name__ == "__main__":
    unittest.main()
