"""The real binary in tmux against the real broker: alerts published with pika (independent of our
AMQP client) appear on screen, bad ones are dead-lettered, the program rides out broker failures,
goes past the tenth queue name when ten are held, and stops cleanly on q, Ctrl+C and SIGINT.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
from datetime import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import pika

import harness

BIN = os.environ.get("TAPEWATCH_BIN", "")
SOURCE_DIR = os.environ.get("TAPEWATCH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
URL = os.environ.get("TAPEWATCH_AMQP_URL", "")
RMQ_DIR = os.environ.get("TAPEWATCH_RABBITMQ_DIR", "")
EXCHANGE = "quorvalis.alerts.evaluated"
BASE = EXCHANGE + ".tapewatch-terminal"
QUEUES = [BASE] + [f"{BASE}-{k}" for k in range(1, 13)]

GREEN, RED, BLUE, MAGENTA, CYAN, YELLOW = "92", "91", "94", "95", "36", "93"


def rabbitmq(*args, check=True):
    return subprocess.run([os.path.join(SOURCE_DIR, "scripts", "rabbitmq"), *args],
                          capture_output=True, text=True, check=check, timeout=120)


def rabbitmqctl(*args):
    return rabbitmq("ctl", RMQ_DIR, *args).stdout


def broker_port():
    with open(os.path.join(RMQ_DIR, "env")) as f:
        return re.search(r"RABBITMQ_NODE_PORT=(\d+)", f.read()).group(1)


def connect():
    return pika.BlockingConnection(pika.URLParameters(URL))


def delete_queues():
    conn = connect()
    ch = conn.channel()
    for q in QUEUES:
        ch.queue_delete(q)
        ch.queue_delete(q + ".dlq")
        ch.queue_delete(q + ".dlq.unreadable")
    conn.close()


def publish(bodies):
    """Publishes each body (dict or str) to the exchange, in order, with one connection."""
    conn = connect()
    ch = conn.channel()
    ch.confirm_delivery()
    ch.exchange_declare(EXCHANGE, "fanout", durable=True)
    for body in bodies:
        ch.basic_publish(EXCHANGE, "", body if isinstance(body, str) else json.dumps(body))
    conn.close()


def queue_depth(name):
    conn = connect()
    try:
        return conn.channel().queue_declare(name, passive=True).method.message_count
    except pika.exceptions.ChannelClosedByBroker:
        return -1
    finally:
        if conn.is_open:
            conn.close()


def alert(symbol, kind="hod_break", tier="A", **extra):
    """A complete evaluated alert; `extra` overrides top-level keys (None removes one)."""
    doc = {
        "recommendation": "TAKE", "confidence_score": 0.82, "total_points": 7,
        "reasoning": ["Volume 3.1x average"], "evaluation_latency_us": 950,
        "quality_tier": tier, "company_name": "Example Therapeutics Inc", "industry": "Biotechnology",
        "sector": "Healthcare", "market_cap": 152000000.0, "country": "US", "float_shares": 21500000,
        "short_percent": 8.2, "previous_close": 3.88, "has_breaking_news": False,
        "symbol": symbol, "timestamp": "2025-03-14T13:45:12.250Z", "alert_type": kind, "price": 4.37,
        "volume": 2310000, "volume_ratio": 3.1, "session": "regular", "data_source": "polygon",
    }
    doc["details"] = {
        "hod_break": {"type": "hod_break", "previous_hod": 4.35, "percent_above_hod": 0.46, "break_count": 2,
                      "bar_timestamp": "2025-03-14T13:45:00Z"},
        "lod_break": {"type": "lod_break", "previous_lod": 4.40, "percent_below_lod": 0.68, "break_count": 1},
        "volume_acceleration": {"type": "volume_acceleration", "acceleration_ratio": 2.44, "early_volume_avg": 1000,
                                "recent_volume_avg": 2440, "recent_volume_total": 12200, "window_seconds": 300,
                                "price_change_pct": 1.5},
        "top_reversal": {"type": "top_reversal", "tier": "strong", "gain_from_recent_low_pct": 42.0, "hod": 4.60,
                         "hod_breaks": 3, "signals": ["rsi_divergence", "volume_climax"], "message": "top"},
        "bottom_reversal": {"type": "bottom_reversal", "tier": "weak", "decline_from_recent_high_pct": 30.0,
                            "lod": 4.10, "lod_breaks": 1, "signals": ["double_bottom"], "message": "bottom"},
    }[kind]
    for k, v in extra.items():
        if v is None:
            doc.pop(k, None)
        else:
            doc[k] = v
    return doc


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def styled(line):
    """The visible characters of a captured line, each with its foreground colour code and dim flag."""
    out, fg, dim, pos = [], None, False, 0
    for m in SGR.finditer(line + "\x1b[m"):
        for ch in line[pos:m.start()]:
            out.append((ch, fg, dim))
        pos = m.end()
        codes = [c for c in m.group(1).split(";") if c] or ["0"]
        i = 0
        while i < len(codes):
            c = int(codes[i])
            if c == 0:
                fg, dim = None, False
            elif c == 2:
                dim = True
            elif c == 22:
                dim = False
            elif 30 <= c <= 37 or 90 <= c <= 97:
                fg = str(c)
            elif c == 39:
                fg = None
            elif c in (38, 48):
                i += 2 if codes[i + 1:i + 2] == ["5"] else 4
            i += 1
    return out


def plain(line):
    return "".join(ch for ch, _, _ in styled(line))


def colour_of(line, text):
    """Foreground colour (and dim flag) of the first character of `text` in the styled line."""
    cells = styled(line)
    s = "".join(ch for ch, _, _ in cells)
    i = s.index(text)
    return cells[i][1], cells[i][2]


class Terminal(harness.Session):
    """The program in its tmux pane (harness.Session), read as styled lines."""

    def __init__(self, args, config_text, env=None):
        # The box's colours are checked: on unless a test asks otherwise, whatever NO_COLOR the
        # caller has.
        super().__init__(config_text, args=args, env=env or {"NO_COLOR": ""})

    def styled_lines(self):
        return self.capture(escapes=True).split("\n")

    def screen(self):
        return [plain(line) for line in self.styled_lines()]

    def wait_screen(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.styled_lines()
            if pred([plain(x) for x in lines]):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("screen never matched:\n" + "\n".join(plain(x) for x in lines))
            time.sleep(0.1)

    def stty_unchanged(self):
        return self.stty_before() == self.stty_after()


def row(code, symbol, move, tier, bar="--------", news=""):
    """A compact row as drawn after its time, for the alerts built by `alert` (price 4.37, volume
    2,310,000 at 3.1x, US, 21.5M float with 8.2% short, no reverse split)."""
    return (f"{code} {symbol:<6} {'$4.37':>8} {move:>8} {'2.3M':>6}({'3.1':>5}x) {'US':>3} {'21.5M(8%)':>11} "
            f"{'':5} {tier} {bar:>8} {news:<12}")


def config(mode="compact", lines=5, max_alerts=1000, prefetch=10):
    return (f'[agent]\nid = "e2e"\n[rabbitmq]\nurl = "{URL}"\nalerts_exchange = "{EXCHANGE}"\n'
            f"prefetch_count = {prefetch}\n[display]\nmax_alerts = {max_alerts}\nmin_tier = \"C\"\n"
            f"audio_alerts = false\nupdate_interval_ms = 200\ndisplay_lines = {lines}\n"
            f'display_mode = "{mode}"\n')


class BrokerCase(unittest.TestCase):
    """Starts each test from a clean set of queues and a known log position."""

    def setUp(self):
        self.assertTrue(BIN and os.path.exists(BIN), "TAPEWATCH_BIN must name the built program")
        self.assertTrue(URL and RMQ_DIR, "TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR must name a running broker")
        delete_queues()
        # One log file for the sessions of this test, read by it alone.
        self.log_dir = tempfile.mkdtemp(prefix="tapewatch-log-")
        self.log_path = harness.shared_log_path = os.path.join(self.log_dir, "tapewatch.log")
        self.log_start = 0
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            t.close()
        delete_queues()
        harness.shared_log_path = None
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def start(self, *args, cfg=None, wait_connected=True):
        t = Terminal(list(args), cfg or config())
        self.terms.append(t)
        if wait_connected:
            self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE))
        return t

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, errors="replace") as f:
            f.seek(self.log_start)
            # Plain log lines: the tests read them with regular expressions.
            return SGR.sub("", f.read())

    def wait_log(self, pattern, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while len(re.findall(pattern, self.log())) < count:
            if time.monotonic() > deadline:
                self.fail(f"log never had {count} x {pattern!r}:\n{self.log()[-3000:]}")
            time.sleep(0.1)

    @staticmethod
    def row_index(screen, symbol):
        for i, line in enumerate(screen):
            if re.search(r"\)  [HLVTB] " + re.escape(symbol) + r"\b", line):
                return i
        return -1

    @staticmethod
    def footer_count(screen):
        for line in screen:
            # A filter or a recording adds its mark before the stop key; a pause hides the count.
            m = re.search(r" (\d+) alerts \((compact|standard)\) - (?:(?:FILTER|REC)[^\n]*? - )*q ", line)
            if m:
                return int(m.group(1))
        return -1


class ShowsAlerts(BrokerCase):
    def test_rows_newest_first_with_columns_and_colours(self):
        t = self.start()
        cases = [  # symbol, alert type, tier, code colour, tier colour (None: dim), row text after the time
            ("HODA", "hod_break", "A", GREEN, GREEN, row("H", "HODA", "+0.46%", "A", "13:45:00")),
            ("LODB", "lod_break", "B", RED, YELLOW, row("L", "LODB", "-0.68%", "B")),
            ("VOLC", "volume_acceleration", "C", BLUE, None, row("V", "VOLC", "+1.50%", "C")),
            ("TOPA", "top_reversal", "A", MAGENTA, GREEN, row("T", "TOPA", "+42.00%", "A")),
            ("BOTB", "bottom_reversal", "B", CYAN, YELLOW, row("B", "BOTB", "-30.00%", "B")),
        ]
        publish([alert(sym, kind, tier) for sym, kind, tier, *_ in cases])
        lines = t.wait_screen(lambda s: all(self.row_index(s, c[0]) >= 0 for c in cases))
        screen = [plain(x) for x in lines]
        order = [self.row_index(screen, c[0]) for c in cases]
        self.assertEqual(order, sorted(order, reverse=True), "newest row must be on top")
        for sym, kind, tier, code_colour, tier_colour, text in cases:
            with self.subTest(sym):
                line = lines[self.row_index(screen, sym)]
                self.assertIn("│ (13:45:12)  " + text + "│", plain(line))
                code = plain(line).index(f" {sym} ") - 1
                self.assertEqual(styled(line)[code][1], code_colour)
                fg, dim = colour_of(line, sym)
                self.assertEqual((fg, dim), (tier_colour, tier_colour is None))
        self.assertEqual(self.footer_count(screen), 5)
        self.assertEqual(queue_depth(BASE), 0)

    def test_standard_mode_second_lines(self):
        t = self.start("--standard", "--lines", "3")
        news = alert("NEWS", has_breaking_news=True, breaking_news_keywords=["FDA", "merger"],
                     news_headline="Example Therapeutics receives FDA clearance", news_sentiment=0.9)
        plainrow = alert("CORP", tier="B")
        publish([news, plainrow])
        lines = t.wait_screen(lambda s: self.row_index(s, "CORP") >= 0 and self.row_index(s, "NEWS") >= 0)
        screen = [plain(x) for x in lines]
        corp, nws = self.row_index(screen, "CORP"), self.row_index(screen, "NEWS")
        self.assertLess(corp, nws)
        self.assertIn("Example Therapeutics Inc | Healthcare/Biotechnology | polygon", screen[corp + 1])
        self.assertTrue(colour_of(lines[corp + 1], "Example")[1], "company line is dim")
        self.assertIn(">> Example Therapeutics receives FDA clearance", screen[nws + 1])
        self.assertEqual(colour_of(lines[nws + 1], ">>")[0], GREEN)
        self.assertIn("FDA,merger", screen[nws])

    def test_tier_filter_from_the_command_line(self):
        t = self.start("--tier", "A")
        publish([alert("BBBB", tier="B"), alert("CCCC", tier="C"), alert("AAAA", tier="A"), alert("LAST", tier="A")])
        screen = t.wait_screen(lambda s: self.row_index(s, "LAST") >= 0)
        screen = [plain(x) for x in screen]
        self.assertGreaterEqual(self.row_index(screen, "AAAA"), 0)
        self.assertEqual(self.row_index(screen, "BBBB"), -1)
        self.assertEqual(self.row_index(screen, "CCCC"), -1)
        self.assertEqual(self.footer_count(screen), 2)


class RejectsBadDeliveries(BrokerCase):
    def test_undecodable_deliveries_are_logged_and_dead_lettered(self):
        t = self.start()
        no_tier = alert("NOTIER", quality_tier=None)
        publish(["this is not json", no_tier, alert("GOOD")])
        t.wait_screen(lambda s: self.row_index(s, "GOOD") >= 0)
        self.wait_log(r"ERROR Failed to parse evaluated alert: ", count=2)
        log = self.log()
        self.assertEqual(len(re.findall(r"ERROR Failed to parse evaluated alert: ", log)), 2)
        self.assertRegex(log, r"ERROR Failed to parse evaluated alert: missing field `quality_tier`")
        deadline = time.monotonic() + 10
        while queue_depth(BASE + ".dlq") != 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        conn = connect()
        ch = conn.channel()
        bodies = []
        for _ in range(2):
            method, _, body = ch.basic_get(BASE + ".dlq", auto_ack=True)
            self.assertIsNotNone(method, "two rejected messages must be in the dead-letter queue")
            bodies.append(body)
        conn.close()
        self.assertEqual(bodies[0], b"this is not json")
        self.assertEqual(json.loads(bodies[1])["symbol"], "NOTIER")
        self.assertEqual(self.row_index(t.screen(), "NOTIER"), -1)
        self.assertEqual(queue_depth(BASE), 0)


class Recovers(BrokerCase):
    def test_forced_connection_close(self):
        t = self.start()
        publish([alert(f"S{i:03}") for i in range(5)])
        t.wait_screen(lambda s: self.footer_count(s) == 5)
        rabbitmqctl("close_all_connections", "closed by test")
        self.wait_log(r"(ERROR Consumer error: |WARN Consumer stream ended)")
        self.wait_log(r"INFO Reconnecting to RabbitMQ\.\.\.", timeout=15)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE), count=2, timeout=15)
        publish([alert("AFTER")])
        screen = t.wait_screen(lambda s: self.row_index(s, "AFTER") >= 0)
        self.assertEqual(self.footer_count(screen), 6)

    def test_broker_stop_and_start(self):
        t = self.start()
        seq = [alert(f"S{i:03}") for i in range(30)]
        publish(seq)
        t.wait_screen(lambda s: self.footer_count(s) == 30)
        port = broker_port()
        rabbitmq("stop", RMQ_DIR)
        try:
            self.wait_log(r"INFO Reconnecting to RabbitMQ\.\.\.", count=2, timeout=25)
            self.wait_log(r"ERROR Failed to connect consumer: RabbitMQ error: ", count=2, timeout=10)
            stamps = re.findall(r"^(\S+)\s+INFO Reconnecting to RabbitMQ\.\.\.", self.log(), re.M)
            a, b = (datetime.fromisoformat(x.replace("Z", "+00:00")) for x in stamps[:2])
            self.assertAlmostEqual((b - a).total_seconds(), 5.0, delta=1.5)
        finally:
            rabbitmq("start", RMQ_DIR, port)
        self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE), count=2, timeout=40)
        publish([alert("BACK")])
        screen = t.wait_screen(lambda s: self.row_index(s, "BACK") >= 0, timeout=15)
        # Nothing published while connected went missing: all 30 were drawn before the stop.
        self.assertEqual(self.footer_count(screen), 31)


class EleventhInstance(BrokerCase):
    def test_an_instance_goes_past_the_tenth_queue_name(self):
        conn = connect()
        ch = conn.channel()
        for q in QUEUES[:12]:
            ch.queue_declare(q)
            ch.basic_consume(q, lambda *a: None)
        try:
            self.start(wait_connected=False)
            self.wait_log(r"INFO Connected to RabbitMQ, consuming from " + re.escape(BASE) + r"-12\n", timeout=30)
        finally:
            conn.close()


class StopsCleanly(BrokerCase):
    def test_q_ctrl_c_and_sigint(self):
        for how in ("q", "C-c", "SIGINT"):
            with self.subTest(how):
                t = self.start()
                publish([alert("ALIVE")])
                t.wait_screen(lambda s: self.row_index(s, "ALIVE") >= 0)
                before = self.log()
                if how == "SIGINT":
                    os.kill(t.pid(), signal.SIGINT)
                else:
                    t.send_keys(how)
                self.assertEqual(t.wait_exit(), 0)
                self.assertTrue(t.stty_unchanged(), "terminal settings must be restored")
                self.assertIn("Tapewatch stopped", "\n".join(t.screen()))
                self.assertIn("INFO Shutdown signal received", self.log()[len(before):])
                deadline = time.monotonic() + 10
                while BASE in rabbitmqctl("list_consumers", "-q", "queue_name").split() and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertNotIn(BASE, rabbitmqctl("list_consumers", "-q", "queue_name").split())
                t.close()
                self.terms.remove(t)
                self.log_start = os.path.getsize(self.log_path)


if __name__ == "__main__":
    unittest.main()
