"""Stopping never loses an alert and never leaves the terminal stuck: the real binary in tmux.

- A flood from alertgen is stopped with q midway; every published alert is then acknowledged
  (kept), dead-lettered, or still queued, and none is two of these: none is lost.
- q, SIGTERM and Ctrl+C end the program within about a second while its source waits on a peer
  that does not answer: a paused broker while reconnecting or while starting, a TCP listener
  that never answers the WebSocket upgrade. The terminal comes back as it was.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both) and ALERTGEN_BIN;
fails without them.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from broker_test import (BASE, URL, BrokerCase, Terminal, config, connect, rabbitmq,
                         rabbitmqctl)

ALERTGEN = os.environ.get("ALERTGEN_BIN", "")
RMQ_DIR = os.environ.get("TAPEWATCH_RABBITMQ_DIR", "")
DLQ = BASE + ".dlq"
PARKING = DLQ + ".unreadable"
# What a stop may take at most, from the key or signal to the process's end, with tmux and
# polling on a busy machine included; the program's own bound is 1 s.
STOP_WITHIN = 2.0


def report(text):
    """Figures for the reader of the test output (ctest --output-on-failure, -V)."""
    print(text, file=sys.stderr, flush=True)


class Drainer(threading.Thread):
    """Takes every message of `queues` as it arrives (acknowledging it) and keeps their alertgen
    sequence numbers, until stopped. Taking them as they come, not once the flood is over, keeps
    them from waiting in the dead-letter queue long enough to expire from it."""

    def __init__(self, queues):
        super().__init__(daemon=True)
        self.queues = queues
        self.seqs = {q: [] for q in queues}
        self.last = time.monotonic()
        self.started = threading.Event()
        self.stopping = threading.Event()

    def run(self):
        conn = connect()
        ch = conn.channel()

        def taker(queue):
            def take(_ch, _method, _props, body):
                self.seqs[queue].append(json.loads(body)["alertgen_seq"])
                self.last = time.monotonic()
            return take

        for q in self.queues:
            ch.basic_consume(q, taker(q), auto_ack=True)
        self.started.set()
        while not self.stopping.is_set():
            conn.process_data_events(time_limit=0.2)
        conn.close()

    def taken(self):
        return sum(len(s) for s in self.seqs.values())


class PausedBroker:
    """SIGSTOP on the broker while inside the block; resumed even when the test fails."""

    def __enter__(self):
        rabbitmq("pause", RMQ_DIR)
        return self

    def __exit__(self, *exc):
        rabbitmq("resume", RMQ_DIR)


def stop_and_time(t, how):
    """Stops the program by `how` ("q" or a signal number) and returns the seconds it took."""
    start = time.monotonic()
    if isinstance(how, str):
        t.send_keys(how)
    else:
        t.signal(how)
    status = t.wait_exit(timeout=30)
    took = time.monotonic() - start
    return status, took


class FloodStoppedMidway(BrokerCase):
    def test_q_during_a_flood_loses_no_alert(self):
        self.assertTrue(ALERTGEN and os.access(ALERTGEN, os.X_OK), "ALERTGEN_BIN must name the built alertgen")
        t = self.start(cfg=config(prefetch=10))
        count = 30000
        gen = subprocess.Popen([ALERTGEN, "--url", URL, "--rate", "0", "--mark", "-n", str(count), "-q"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            # Midway: rows are being kept and the queue is being fed.
            t.wait_screen(lambda s: any(re.search(r"\bQ\d{5}\b", line) for line in s), timeout=20)
            time.sleep(0.2)
            status, took = stop_and_time(t, "q")
            still_running = gen.poll() is None
            # Once the program has gone, what it did not keep is taken here as it comes: handed
            # back to its queue, expired into the dead-letter queue or, from there, into the
            # parking queue (all three exist once the program has connected).
            drainer = Drainer([BASE, DLQ, PARKING])
            drainer.start()
            self.addCleanup(drainer.stopping.set)
            self.assertTrue(drainer.started.wait(20), "the drainer could not consume the three queues")
            _, err = gen.communicate(timeout=300)
        finally:
            if gen.poll() is None:
                gen.kill()
        self.assertEqual(gen.returncode, 0, err)
        self.assertEqual(status, 0)
        self.assertLess(took, STOP_WITHIN)
        self.assertTrue(t.stty_unchanged())
        self.assertIn(harness.FAREWELL, t.capture())

        self.wait_log(r"Session: ")
        summary = re.findall(r"Session: (\d+) received, (\d+) kept, .* (\d+) acknowledged", self.log())[-1]
        received, kept, acknowledged = map(int, summary)

        # The broker hands back the deliveries the program held only once it has seen its
        # connection end, and a quorum queue keeps what expired until the dead-letter queue has
        # confirmed it, and sends again only after a while (minutes) when a confirm is missed on a
        # busy broker: wait until every alert is accounted for, or nothing has come for 150 s.
        while acknowledged + drainer.taken() < count and time.monotonic() - drainer.last <= 150:
            time.sleep(0.5)
        if acknowledged + drainer.taken() < count:
            report("queues when the count stopped short:\n" + rabbitmqctl(
                "list_queues", "-q", "name", "messages", "messages_ready", "messages_unacknowledged"))
        drainer.stopping.set()
        drainer.join(timeout=10)
        queued = drainer.seqs[BASE]
        dead = drainer.seqs[DLQ] + drainer.seqs[PARKING]

        # Every alert is acknowledged (kept), dead-lettered or still queued, and none two of these:
        # the dead-lettered and queued ones are distinct alerts, and with the acknowledged ones they
        # add up to exactly what was published.
        published = set(range(count))
        self.assertEqual(len(set(dead) | set(queued)), len(dead) + len(queued), "an alert both queued and dead")
        self.assertLessEqual(set(dead) | set(queued), published)
        report(f"flood: published {count}, acknowledged {acknowledged}, dead-lettered {len(dead)}, still queued "
               f"{len(queued)}; exit {took:.2f} s after q")
        self.assertEqual(acknowledged, kept)
        self.assertEqual(received, kept)
        self.assertEqual(acknowledged + len(dead) + len(queued), count, "an alert was lost or kept twice")
        self.assertGreater(acknowledged, 0)
        if still_running:
            self.assertLess(acknowledged, count, "q must stop the program before the flood is taken")
        self.assertNotIn("Alert source did not stop", self.log())


class StopWhileSourceWaits(BrokerCase):
    """q, SIGTERM and Ctrl+C while a peer does not answer: each ends the program within a second."""

    def assert_quick_clean_stop(self, t, how, what):
        status, took = stop_and_time(t, how)
        name = how if isinstance(how, str) else signal.Signals(how).name
        report(f"{what}: {name} -> exit in {took:.2f} s")
        self.assertEqual(status, 0, t.capture())
        self.assertLess(took, STOP_WITHIN, f"{what}: {name} took {took:.2f} s")
        self.assertTrue(t.stty_unchanged(), "the terminal must be restored")
        self.assertIn(harness.FAREWELL, t.capture())

    def test_broker_paused_while_reconnecting(self):
        for how in ["q", signal.SIGTERM]:
            with self.subTest(how=how):
                connected = r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE)
                before = len(re.findall(connected, self.log()))
                mark = len(re.findall(r"Reconnecting to RabbitMQ", self.log()))
                t = self.start(wait_connected=False)
                self.wait_log(connected, count=before + 1)
                rabbitmqctl("close_all_connections", "e2e")
                with PausedBroker():
                    # After the 5 s pause the next attempt waits on the silent broker.
                    self.wait_log(r"INFO Reconnecting to RabbitMQ\.\.\.", count=mark + 1, timeout=20)
                    time.sleep(0.5)
                    self.assert_quick_clean_stop(t, how, "broker paused during reconnect")
                t.close()
                self.terms.remove(t)

    def test_broker_paused_at_start(self):
        for how in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(how=how):
                with PausedBroker():
                    t = self.start(wait_connected=False)
                    t.wait_for_text("Columns:", timeout=10)
                    time.sleep(1.0)
                    self.assertIsNone(t.status(), "the program must still be starting")
                    self.assert_quick_clean_stop(t, how, "broker paused at start")
                t.close()
                self.terms.remove(t)

    def test_websocket_upgrade_never_answered(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        try:
            for how in ["q", signal.SIGTERM]:
                with self.subTest(how=how):
                    t = Terminal([], harness.websocket_config(f"ws://127.0.0.1:{port}/feed"))
                    self.terms.append(t)
                    # The connection is accepted by the kernel; nothing ever answers the upgrade.
                    listener.settimeout(10)
                    peer, _ = listener.accept()
                    time.sleep(0.5)
                    self.assert_quick_clean_stop(t, how, "WebSocket upgrade unanswered")
                    peer.close()
                    t.close()
                    self.terms.remove(t)
        finally:
            listener.close()
        self.assertNotIn("HTTP 500", self.log())


if __name__ == "__main__":
    unittest.main()
