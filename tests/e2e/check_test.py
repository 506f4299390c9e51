"""`tapewatch --check` against the real broker: every check passing, a broker of the list down, a
queue held with other arguments, the queue held by another terminal; and that the check leaves
the broker as it found it.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import pika

from broker_test import BASE, EXCHANGE, URL, RMQ_DIR, connect, delete_queues, rabbitmqctl
from cli_test import closed_port

BIN = os.environ.get("TAPEWATCH_BIN", "")
DLQ = BASE + ".dlq"
LINE = re.compile(r"^(ok  |FAIL)  ([^:]+(?::[^ ][^:]*)*?): (.*)$")


def with_password(url, password):
    return re.sub(r"//([^:@/]+)(:[^@/]*)?@", lambda m: f"//{m.group(1)}:{password}@", url, count=1)


class Check(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN and os.path.exists(BIN), "TAPEWATCH_BIN must name the built program")
        self.assertTrue(URL and RMQ_DIR, "TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR must name a running broker")
        self.dir = tempfile.mkdtemp(prefix="tapewatch-check-")
        delete_queues()
        self.conn = connect()
        self.ch = self.conn.channel()
        self.ch.exchange_declare(EXCHANGE, "fanout", durable=True)

    def tearDown(self):
        if self.conn.is_open:
            self.conn.close()
        delete_queues()
        shutil.rmtree(self.dir, ignore_errors=True)

    def check(self, url=URL, extra=()):
        path = os.path.join(self.dir, "tapewatch.toml")
        with open(path, "w") as f:
            f.write(f'[agent]\n[rabbitmq]\nurl = "{url}"\nalerts_exchange = "{EXCHANGE}"\n[display]\n')
        r = subprocess.run([BIN, "--check", "-c", path, "--log", os.path.join(self.dir, "tapewatch.log"), *extra],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        lines = r.stdout.splitlines()
        for line in lines:
            self.assertRegex(line, r"^(ok  |FAIL)  \S", "one check per line")
        return r.returncode, lines

    def line(self, lines, start):
        found = [line for line in lines if line[6:].startswith(start)]
        self.assertEqual(len(found), 1, f"one line for {start!r} in:\n" + "\n".join(lines))
        return found[0]

    def declare_own_queue(self, ttl=5000):
        # As a run with the default settings declares them: quorum queues that expire after a day
        # unused, the dead-letter queue dead-lettering into the parking queue.
        common = {"x-queue-type": "quorum", "x-queue-leader-locator": "client-local", "x-expires": 86400000,
                  "x-dead-letter-exchange": "", "x-dead-letter-strategy": "at-least-once",
                  "x-overflow": "reject-publish"}
        self.ch.queue_declare(BASE, durable=True,
                              arguments={**common, "x-dead-letter-routing-key": DLQ, "x-message-ttl": ttl})
        self.ch.queue_declare(DLQ, durable=True,
                              arguments={**common, "x-dead-letter-routing-key": DLQ + ".unreadable",
                                         "x-message-ttl": 60000})

    def test_a_sound_setup_passes_every_check_and_changes_nothing(self):
        self.declare_own_queue()
        for _ in range(3):
            self.ch.basic_publish("", DLQ, b"{}")
        status, lines = self.check(url=with_password(URL, "guest"))
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertTrue(all(line.startswith("ok  ") for line in lines), lines)
        for start, detail in [("source", "RabbitMQ (amqp://guest:***@"),
                              ("broker amqp://guest:***@", "reachable"),
                              ("heartbeat", " s"),
                              (f"exchange {EXCHANGE}", "a durable fanout exchange"),
                              (f"queue {BASE}", "free (exists, 0 messages waiting)"),
                              (f"queue arguments {BASE}", "as wanted"),
                              (f"dead-letter queue {DLQ}", "3 messages"),
                              (f"dead-letter queue arguments {DLQ}", "as wanted")]:
            self.assertIn(detail, self.line(lines, start))
        self.assertNotIn("guest:guest", "\n".join(lines), "the password is masked")
        # Passive: nothing consumed, nothing new declared.
        self.assertEqual(self.ch.queue_declare(DLQ, passive=True).method.message_count, 3)
        self.assertEqual(self.ch.queue_declare(BASE, passive=True).method.consumer_count, 0)
        self.assertNotIn(BASE + "-1", rabbitmqctl("list_queues", "-q", "name").split())

    def test_a_missing_queue_is_what_a_run_creates_and_the_check_does_not(self):
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn("does not exist yet: a run creates it", self.line(lines, f"queue {BASE}"))
        self.assertIn("does not exist yet", self.line(lines, f"dead-letter queue {DLQ}"))
        self.assertNotIn(BASE, rabbitmqctl("list_queues", "-q", "name").split())

    def test_a_broker_down_fails_naming_that_broker(self):
        down = f"amqp://guest:hidden@127.0.0.1:{closed_port()}/%2f"
        status, lines = self.check(url=f"{down},{URL}")
        self.assertEqual(status, 1, "\n".join(lines))
        failed = self.line(lines, "broker 1 of 2 ")
        self.assertTrue(failed.startswith("FAIL"), failed)
        self.assertIn(down.replace(":hidden@", ":***@"), failed)
        self.assertTrue(self.line(lines, "broker 2 of 2 ").startswith("ok  "))
        self.assertNotIn("hidden", "\n".join(lines))
        # The reachable one answers the rest.
        self.assertTrue(self.line(lines, f"exchange {EXCHANGE}").startswith("ok  "))

    def test_a_queue_with_other_arguments_fails_naming_the_argument(self):
        self.declare_own_queue(ttl=1234)
        status, lines = self.check()
        self.assertEqual(status, 1, "\n".join(lines))
        failed = self.line(lines, f"queue arguments {BASE}")
        self.assertTrue(failed.startswith("FAIL"), failed)
        self.assertIn("x-message-ttl", failed)
        self.assertIn("a run deletes the queue", failed)
        # Still there, with its own arguments: the check repaired nothing.
        self.assertEqual(self.ch.queue_declare(BASE, passive=True).method.message_count, 0)
        self.declare_own_queue(ttl=1234)

    def test_the_queue_held_by_another_terminal_fails_naming_the_queue_a_run_would_take(self):
        self.declare_own_queue()
        holder = connect()
        try:
            holder.channel().basic_consume(BASE, lambda *a: None, exclusive=True)
            status, lines = self.check()
        finally:
            holder.close()
        self.assertEqual(status, 1, "\n".join(lines))
        held = self.line(lines, f"queue {BASE}")
        self.assertTrue(held.startswith("FAIL"), held)
        self.assertIn(f"held now by another consumer (1 attached): a run would take {BASE}-1", held)

    def test_an_exchange_of_another_type_fails(self):
        self.ch.exchange_delete(EXCHANGE)
        self.ch.exchange_declare(EXCHANGE, "direct", durable=True)
        try:
            status, lines = self.check()
        finally:
            self.ch.exchange_delete(EXCHANGE)
            self.ch.exchange_declare(EXCHANGE, "fanout", durable=True)
        self.assertEqual(status, 1)
        failed = self.line(lines, f"exchange {EXCHANGE}")
        self.assertTrue(failed.startswith("FAIL"), failed)
        self.assertIn("type", failed)


if __name__ == "__main__":
    unittest.main()
