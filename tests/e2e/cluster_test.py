"""A real three-node RabbitMQ cluster on loopback (scripts/rabbitmq-cluster), the real binary in
tmux: quorum queues outlive the node that led them, a desk's queues spread over the nodes, and no
alert is lost when a node stops while alerts flow.

Starts and stops its own cluster; fails when RabbitMQ or tmux is missing.
"""
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import pika

from broker_test import BIN, EXCHANGE, SOURCE_DIR, Terminal, alert

SCRIPT = os.path.join(SOURCE_DIR, "scripts", "rabbitmq-cluster")


def cluster(*args):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, check=True, timeout=600).stdout


def cluster_config(urls, name, record):
    return (f'[agent]\nid = "e2e"\n[rabbitmq]\nurl = "{urls}"\nalerts_exchange = "{EXCHANGE}"\n'
            f'terminal_name = "{name}"\nqueue_type = "quorum"\n'
            f'[display]\nmax_alerts = 100000\nupdate_interval_ms = 200\ndisplay_lines = 3\n'
            f'record_file = "{record}"\n')


class Flow:
    """Publishes alerts at `rate` a second through the nodes in `urls` with confirms; an alert
    counts as published once the cluster confirmed it. Moves on to the next node when one fails."""

    def __init__(self, urls, prefix, rate):
        self.urls, self.prefix, self.rate, self.published = urls, prefix, rate, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        i, k, t0 = 0, 0, time.monotonic()
        while not self.stop.is_set():
            try:
                conn = pika.BlockingConnection(pika.URLParameters(self.urls[k % len(self.urls)]))
                ch = conn.channel()
                ch.confirm_delivery()
                while not self.stop.is_set():
                    symbol = f"{self.prefix}{i:05}"
                    ch.basic_publish(EXCHANGE, "", json.dumps(alert(symbol)))
                    self.published.append(symbol)
                    i += 1
                    delay = t0 + i / self.rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                conn.close()
            except pika.exceptions.AMQPError:
                k += 1  # unconfirmed: not counted, published again under the next number
                i += 1
                time.sleep(0.2)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.published


def recorded(path, prefix):
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return set(re.findall(prefix + r"\d{5}", f.read()))


class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert BIN and os.path.exists(BIN), "TAPEWATCH_BIN must name the built program"
        cls.dir = tempfile.mkdtemp(prefix="tapewatch-cluster-")
        cls.urls = cluster("start", cls.dir).strip().split(",")
        assert len(cls.urls) == 3, cls.urls

    @classmethod
    def tearDownClass(cls):
        cluster("stop", cls.dir)

    def setUp(self):
        self.terms, self.records = [], []

    def tearDown(self):
        for t in self.terms:
            t.close()
        for r in self.records:
            if os.path.exists(r):
                os.remove(r)

    def leaders(self):
        """Queue name -> the node number (1-3) that leads it."""
        out = cluster("ctl", self.dir, "1", "list_queues", "-q", "name", "leader")
        nodes = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 2 and parts[1].rsplit("-", 1)[-1].split("@")[0].isdigit():
                nodes[parts[0]] = int(parts[1].split("@")[0].rsplit("-", 1)[1])
        return nodes

    def start_terminals(self, names):
        out = []
        for name in names:
            record = os.path.join(tempfile.gettempdir(), f"tapewatch-cluster-{os.getpid()}-{name}.jsonl")
            self.records.append(record)
            t = Terminal([], cluster_config(",".join(self.urls), name, record))
            self.terms.append(t)
            out.append((name, t, record))
        queues = {f"{EXCHANGE}.{name}" for name in names}
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not queues <= set(self.leaders()):
            time.sleep(1)
        self.assertTrue(queues <= set(self.leaders()), self.leaders())
        # Consuming: every terminal's queue has its consumer.
        time.sleep(3)
        return out

    def node_loss(self, names, stop_node, check=lambda leaders: None):
        terminals = self.start_terminals(names)
        check(self.leaders())
        survivors = [u for k, u in enumerate(self.urls, 1) if k != stop_node(self.leaders())]
        victim = stop_node(self.leaders())
        flow = Flow(survivors, "N", 50)
        try:
            time.sleep(3)
            cluster("stop-node", self.dir, str(victim))
            time.sleep(15)
        finally:
            published = flow.end()
        try:
            for name, _, record in terminals:
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline and not set(published) <= recorded(record, "N"):
                    time.sleep(1)
                self.assertEqual(sorted(set(published) - recorded(record, "N")), [], name)
        finally:
            cluster("start-node", self.dir, str(victim))

    def test_one_terminal_loses_nothing_when_the_node_leading_its_queue_stops(self):
        queue = f"{EXCHANGE}.solo"
        self.node_loss(["solo"], lambda leaders: leaders[queue])

    def test_a_desk_spreads_over_the_nodes_and_a_node_loss_loses_nothing(self):
        names = [f"desk-{k}" for k in range(1, 21)]

        def spread(leaders):
            self.assertEqual({leaders[f"{EXCHANGE}.{name}"] for name in names}, {1, 2, 3})

        self.node_loss(names, lambda leaders: 2, spread)


if __name__ == "__main__":
    unittest.main()
