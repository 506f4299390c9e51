"""Many terminals on one exchange, the real binary in tmux against the real broker: each holds a
queue of its own (terminals started together, a terminal started while another is away, fifteen
at once), every one draws every alert, and what expired while a terminal was away is drawn late.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import json
import os
import re
import signal
import threading
import time
import unittest

from broker_test import (BASE, EXCHANGE, YELLOW, BrokerCase, Terminal, alert, colour_of, config, connect, plain,
                         publish, queue_depth, rabbitmqctl)

CANDIDATES = [BASE] + [f"{BASE}-{k}" for k in range(1, 20)]


def delete_candidates():
    conn = connect()
    ch = conn.channel()
    for q in CANDIDATES:
        ch.queue_delete(q)
        ch.queue_delete(q + ".dlq")
        ch.queue_delete(q + ".dlq.unreadable")
    conn.close()


def consumers_per_queue():
    counts = {}
    for name in rabbitmqctl("list_consumers", "-q", "queue_name").split():
        counts[name] = counts.get(name, 0) + 1
    return counts


def close_terminal_connections(reason):
    """Closes the connections of tapewatch terminals only, so a publisher beside them keeps going."""
    for line in rabbitmqctl("list_connections", "-q", "pid", "client_properties").splitlines():
        if '"connection_name","tapewatch@' in line:
            rabbitmqctl("close_connection", line.split("\t")[0], reason)


def footer_count(screen):
    for line in screen:
        m = re.search(r" (\d+) alerts \((compact|standard)\) - ", line)
        if m:
            return int(m.group(1))
    return -1


class ManyTerminals(BrokerCase):
    def setUp(self):
        super().setUp()
        delete_candidates()

    def tearDown(self):
        super().tearDown()
        delete_candidates()

    def start_together(self, n, cfg=None):
        """`n` terminals started from `n` threads at once; returns them once each has connected."""
        before = len(re.findall(r"INFO Connected to RabbitMQ, consuming from ", self.log()))
        started = [None] * n

        def one(i):
            started[i] = Terminal([], cfg or config(lines=3))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.terms.extend(started)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from ", count=before + n, timeout=60)
        return started

    def assert_each_draws(self, terms, count, timeout=60):
        for t in terms:
            t.wait_screen(lambda s: footer_count(s) == count, timeout=timeout)

    def assert_one_consumer_each(self, n):
        counts = consumers_per_queue()
        held = {q: c for q, c in counts.items() if q.startswith(BASE)}
        self.assertEqual(len(held), n, counts)
        self.assertTrue(all(c == 1 for c in held.values()), counts)

    def close_all(self):
        for t in self.terms:
            t.close()
        self.terms = []
        deadline = time.monotonic() + 15
        while any(q.startswith(BASE) for q in consumers_per_queue()) and time.monotonic() < deadline:
            time.sleep(0.2)

    def test_three_terminals_started_together_each_draw_everything(self):
        # The race between probing a queue and consuming it does not hit every start: try several.
        for trial in range(4):
            with self.subTest(trial=trial):
                terms = self.start_together(3)
                publish([alert(f"T{trial}{i:03}") for i in range(200)])
                self.assert_each_draws(terms, 200)
                self.assert_one_consumer_each(3)
                self.close_all()
                delete_candidates()

    def test_a_terminal_started_while_another_is_away_gets_a_queue_of_its_own(self):
        a = self.start_together(1)[0]
        rabbitmqctl("close_all_connections", "cut off by test")
        self.wait_log(r"(ERROR Consumer error: |WARN Consumer stream ended)")
        # B starts during A's pause and finds A's queue without a consumer.
        b = self.start_together(1)[0]
        # A waits first: the one holding its queue might be its own dead connection.
        self.wait_log(r"WARN Queue " + re.escape(BASE) + r" is held by another terminal now, choosing a queue again",
                      timeout=70)
        self.wait_log(r"WARN Now consuming from queue " + re.escape(BASE) + r"-1: queue " + re.escape(BASE) +
                      r" was taken by another terminal", timeout=20)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE) + "-1", timeout=20)
        publish([alert(f"R{i:03}") for i in range(200)])
        self.assert_each_draws([a, b], 200)
        self.assert_one_consumer_each(2)

    def test_fifteen_terminals_all_run_and_draw_everything(self):
        terms = self.start_together(15, config(lines=2))
        publish([alert(f"F{i:03}") for i in range(200)])
        self.assert_each_draws(terms, 200, timeout=120)
        self.assert_one_consumer_each(15)
        self.assertIn(f"{BASE}-14", consumers_per_queue())

    def test_terminal_name_names_the_queue_and_the_connection(self):
        t = Terminal(["--terminal-name", "desk-3"], config(lines=3))
        self.terms.append(t)
        queue = EXCHANGE + ".desk-3"
        try:
            self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(queue))
            self.assertIn("Terminal: desk-3", "\n".join(t.screen()))
            names = rabbitmqctl("list_connections", "-q", "client_properties")
            self.assertRegex(names, r'"connection_name","tapewatch@[^"]+ desk-3"')
            publish([alert("DESK")])
            t.wait_screen(lambda s: footer_count(s) == 1)
        finally:
            conn = connect()
            conn.channel().queue_delete(queue)
            conn.channel().queue_delete(queue + ".dlq")
            conn.close()


class LateAlerts(BrokerCase):
    def setUp(self):
        super().setUp()
        delete_candidates()

    def tearDown(self):
        super().tearDown()
        delete_candidates()

    def test_alerts_that_expired_while_away_are_drawn_late_and_undecodable_ones_are_parked(self):
        record = os.path.join("/tmp", f"tapewatch-late-{os.getpid()}.jsonl")
        if os.path.exists(record):
            os.remove(record)
        t = Terminal(["--record", record], config(lines=4, max_alerts=100000))
        self.terms.append(t)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE))

        published, malformed = [], 0
        stop = threading.Event()

        def flow():
            nonlocal malformed
            conn = connect()
            ch = conn.channel()
            i = 0
            while not stop.is_set():
                if i % 50 == 49:
                    ch.basic_publish(EXCHANGE, "", "undecodable %d" % i)
                    malformed += 1
                else:
                    symbol = f"L{i:04}"
                    ch.basic_publish(EXCHANGE, "", json.dumps(alert(symbol)))
                    published.append(symbol)
                i += 1
                time.sleep(0.01)  # about 100 alerts a second
            conn.close()

        publisher = threading.Thread(target=flow)
        publisher.start()
        try:
            time.sleep(1)
            # The terminal is away for longer than its queue keeps an alert: what waits beyond its
            # prefetch expires into the dead-letter queue. The forced close then reconnects it.
            os.kill(t.pid(), signal.SIGSTOP)
            time.sleep(7)
            os.kill(t.pid(), signal.SIGCONT)
            time.sleep(1)
        finally:
            stop.set()
            publisher.join()
        # The late rows stay on screen, and the count in the footer, while no live alert follows:
        # the close comes once the terminal has drawn (and acknowledged) the live ones.
        settled, last, since = False, -1, time.monotonic()
        deadline = time.monotonic() + 30
        while not settled and time.monotonic() < deadline:
            count = footer_count(t.screen())
            if count != last:
                last, since = count, time.monotonic()
            settled = time.monotonic() - since > 1.5
            time.sleep(0.1)
        before = len(self.log())
        close_terminal_connections("forced close by test")
        self.wait_log(r"INFO Read [1-9]\d* late alerts from " + re.escape(BASE) + r"\.dlq", timeout=20)
        # A second pass follows once the live backlog is drained; it says nothing when the first
        # left the dead-letter queue empty (the undecodable ones are parked by then).
        time.sleep(2)
        read = sum(int(n) for n in re.findall(r"INFO Read (\d+) late alerts from ", self.log()[before:]))
        t.wait_screen(lambda s: any(f" - LATE {read} - " in line for line in s), timeout=20)
        styled = t.styled_lines()
        # Every alert published is drawn, live or late; the undecodable ones wait in the
        # dead-letter or parking queue, and nothing else does.
        t.wait_screen(lambda s: footer_count(s) >= len(published), timeout=30)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(record) as f:
                seen = set(re.findall(r"L\d{4}", f.read()))
            if seen >= set(published):
                break
            time.sleep(0.5)
        self.assertEqual(sorted(set(published) - seen), [])
        # The undecodable ones are moved on to the parking queue by a later pass; between them
        # the two queues hold each exactly once.
        parked = lambda: queue_depth(BASE + ".dlq") + max(queue_depth(BASE + ".dlq.unreadable"), 0)
        deadline = time.monotonic() + 15
        while parked() != malformed and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(parked(), malformed)
        late = [line for line in styled if "LATE" in plain(line) and "└" not in plain(line)]
        self.assertEqual(len(late), 4, "\n".join(plain(line) for line in styled))
        for line in late:
            self.assertEqual(colour_of(line, "(")[0], YELLOW)
        os.remove(record)


if __name__ == "__main__":
    unittest.main()
