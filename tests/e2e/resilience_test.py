"""Failures a desk meets on one broker, the real binary in tmux against the real broker: the
terminal's side of its connection is cut while the broker keeps the old one (the terminal takes
its own queue back and draws every alert), and a dead-letter queue whose head cannot be read (the
late alerts behind it are drawn, the unreadable messages are parked).

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import json
import os
import re
import time
import unittest
import urllib.parse

import pika

from broker_test import BASE, EXCHANGE, URL, BrokerCase, Terminal, alert, config, connect, queue_depth
from cluster_test import Flow
from relay import Relay

PARKING = BASE + ".dlq.unreadable"


def recorded(path, pattern):
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return set(re.findall(pattern, f.read()))


def delete_parking():
    conn = connect()
    conn.channel().queue_delete(PARKING)
    conn.close()


class Resilience(BrokerCase):
    def setUp(self):
        super().setUp()
        delete_parking()
        self.record = f"/tmp/tapewatch-resilience-{os.getpid()}.jsonl"
        if os.path.exists(self.record):
            os.remove(self.record)

    def tearDown(self):
        super().tearDown()
        delete_parking()
        if os.path.exists(self.record):
            os.remove(self.record)

    def wait_recorded(self, expected, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not set(expected) <= recorded(self.record, pattern):
            time.sleep(0.5)
        return sorted(set(expected) - recorded(self.record, pattern))

    def test_a_cut_on_the_terminals_side_returns_it_to_its_own_queue(self):
        # A classic queue: its broker refuses a second exclusive consumer, so the terminal's own
        # dead connection holds it until the broker gives that connection up.
        parsed = urllib.parse.urlparse(URL)
        relay = Relay(parsed.hostname, parsed.port)
        try:
            url = URL.replace(f":{parsed.port}/", f":{relay.port}/")
            t = self.start("--record", self.record, "--queue-type", "classic",
                           cfg=config(lines=3, max_alerts=100000).replace(URL, url))
            flow = Flow([URL], "R", 20)
            try:
                time.sleep(3)
                relay.cut_clients()
                self.wait_log(r"WARN Queue " + re.escape(BASE) + r" is still held", timeout=30)
                t.wait_screen(lambda s: any("RECLAIMING" in line for line in s), timeout=10)
                self.wait_log(r"INFO Reclaimed queue " + re.escape(BASE) + r"\n", timeout=60)
                time.sleep(3)
            finally:
                published = flow.end()
            self.assertEqual(self.wait_recorded(published, r"R\d{5}", timeout=60), [])
        finally:
            relay.close()

    def test_late_alerts_behind_an_unreadable_head_are_drawn(self):
        t = self.start("--record", self.record)
        t.send_keys("q")
        t.wait_exit()
        conn = connect()
        ch = conn.channel()
        ch.confirm_delivery()
        for i in range(2100):
            ch.basic_publish("", BASE + ".dlq", f"unreadable {i}")
        # Expired from the terminal's queue while nobody consumed it: late alerts.
        late = [f"Z{i:04}" for i in range(30)]
        for symbol in late:
            ch.basic_publish("", BASE, json.dumps(alert(symbol)), pika.BasicProperties(expiration="1"))
        conn.close()
        deadline = time.monotonic() + 20
        while queue_depth(BASE + ".dlq") != 2130 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(queue_depth(BASE + ".dlq"), 2130)

        self.start("--record", self.record)
        self.assertEqual(self.wait_recorded(late, r"Z\d{4}", timeout=60), [])
        deadline = time.monotonic() + 20
        while queue_depth(PARKING) != 2100 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(queue_depth(PARKING), 2100)
        self.assertEqual(queue_depth(BASE + ".dlq"), 0)
        # Counted, not one line each.
        self.assertLessEqual(len(re.findall(r"unreadable messages from ", self.log())), 3)


if __name__ == "__main__":
    unittest.main()
