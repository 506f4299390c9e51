"""What the footer tells the trader, on the real binary in tmux against the real broker: OFFLINE
while the broker connection is gone, counting up, and gone again once the consumer is back; Space
freezes the box (PAUSED +N) without losing an alert; NO_COLOR leaves the box uncoloured.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import re
import unittest

from broker_test import BASE, RED, SGR, YELLOW, BrokerCase, Terminal, alert, colour_of, config, plain, publish, rabbitmqctl

PERIOD_S = 0.2  # update_interval_ms in broker_test.config()


def footer(screen):
    for line in screen:
        if "└" in line:
            return line
    return ""


class SourceState(BrokerCase):
    def test_offline_while_the_broker_connection_is_gone(self):
        t = self.start()
        screen = t.wait_screen(lambda s: " alerts (compact) - q " in footer(s))
        self.assertNotIn("OFFLINE", footer(screen))

        pids = [p for p in rabbitmqctl("list_connections", "pid", "--quiet", "--no-table-headers").split() if p]
        self.assertEqual(len(pids), 1, f"only the program is connected: {pids}")
        rabbitmqctl("close_connection", pids[0], "closed by test")
        # The loss is drawn when the consumer sees it, not at a later redraw; the margin is for a
        # busy machine, not for the program. (The close happened while rabbitmqctl ran.)
        lines = t.wait_screen(lambda s: "- OFFLINE " in footer(s), timeout=PERIOD_S + 2)
        state = next(l for l in lines if "OFFLINE" in plain(l))
        self.assertEqual(len(plain(state)), 102, "the footer keeps the box's width")
        self.assertEqual(colour_of(state, "OFFLINE")[0], RED)
        # The consumer retries after 5 s: meanwhile the seconds count up on every redraw.
        t.wait_screen(lambda s: re.search(r" - OFFLINE [2-9]s - q ", footer(s)) is not None, timeout=5)

        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE), count=2, timeout=15)
        t.wait_screen(lambda s: "OFFLINE" not in footer(s) and " alerts (compact) - q " in footer(s), timeout=5)
        self.wait_log(r"INFO Source live again after \d+s offline")
        publish([alert("AFTER")])
        t.wait_screen(lambda s: self.row_index(s, "AFTER") >= 0)


class Pause(BrokerCase):
    def test_space_freezes_the_box_and_loses_nothing(self):
        t = self.start()
        publish([alert("SEEN")])
        t.wait_screen(lambda s: self.row_index(s, "SEEN") >= 0)
        t.send_keys("Space")
        t.wait_screen(lambda s: " - PAUSED +0 - q " in footer(s))

        symbols = [f"P{i}" for i in range(4)]
        publish([alert(s) for s in symbols])
        lines = t.wait_screen(lambda s: " - 5 alerts (compact) - PAUSED +4 - q " in footer(s))
        screen = [plain(x) for x in lines]
        for s in symbols:
            self.assertEqual(self.row_index(screen, s), -1, f"{s} drawn while paused")
        self.assertGreaterEqual(self.row_index(screen, "SEEN"), 0)
        paused = next(x for x in lines if "PAUSED" in plain(x))
        self.assertEqual(colour_of(paused, "PAUSED")[0], YELLOW)
        self.assertEqual(self.footer_count(screen), -1, "the usual footer is not shown while paused")

        t.send_keys("Space")
        screen = [plain(x) for x in t.wait_screen(lambda s: " - 5 alerts (compact) - q " in footer(s))]
        order = [self.row_index(screen, s) for s in ["P3", "P2", "P1", "P0", "SEEN"]]
        self.assertTrue(all(i >= 0 for i in order), "\n".join(screen))
        self.assertEqual(order, sorted(order), "newest first")

        t.send_keys("Space")
        t.wait_screen(lambda s: "PAUSED" in footer(s))
        t.send_keys("q")
        self.assertEqual(t.wait_exit(), 0, "q stops a paused box")
        self.assertTrue(t.stty_unchanged())


class NoColour(BrokerCase):
    def test_no_color_leaves_the_box_plain(self):
        t = Terminal([], config(), env={"NO_COLOR": "1"})
        self.terms.append(t)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE))
        publish([alert("PLAIN", tier="A"), alert("LOWER", kind="lod_break", tier="C")])
        lines = t.wait_screen(lambda s: self.row_index(s, "LOWER") >= 0)
        screen = [plain(x) for x in lines]
        self.assertEqual(self.footer_count(screen), 2)
        for line in lines:
            self.assertIsNone(SGR.search(line), f"styled: {line!r}")


if __name__ == "__main__":
    unittest.main()
