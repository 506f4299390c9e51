"""The real binary in tmux on the WebSocket source, against an independent server written with
python3-websockets (tools/tapewatch-core/sources/websocket/tests/ws_server.py): the rows the server sends are drawn,
a NewsContext turns a row's second line into the coloured news line in standard mode, q restores
the terminal and sends a Close frame the server sees, and the API key given on the command line
shows up neither in the log nor on the screen.
"""
import json
import os
import subprocess
import threading
import time
import unittest

import harness
from broker_test import GREEN, colour_of, plain

SOURCE_DIR = os.environ.get("TAPEWATCH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PEER = os.path.join(SOURCE_DIR, "tools", "tapewatch-core", "sources", "websocket", "tests", "ws_server.py")
API_KEY = "E2E-SECRET-7f3a9c"

ROW = {
    "timestamp": "2025-03-14T13:45:12.250Z", "bar_timestamp": "2025-03-14T13:45:00Z", "symbol": "EXTH",
    "alert_type": "hod_break", "alert_type_code": "H", "alert_type_display": "HOD Break", "price": 4.37,
    "move_amount": 0.02, "move_percent": 0.46, "volume": 2310000, "volume_display": "2.3M",
    "volume_ratio": 3.1, "tier": "A", "tier_display": "A", "details": "Lvl: $4.35", "country": "US",
    "float_display": "21.5M(8%)", "float_shares": 21500000, "short_percent": 8.2,
    "company_name": "Example Therapeutics Inc", "sector": "Healthcare", "industry": "Biotechnology",
    "data_source": "polygon", "recommendation": "TAKE", "confidence_score": 0.82,
    "reasoning": ["Volume 3.1x average"],
}
NEWS = {
    "symbol": "EXTH", "timestamp": "2025-03-14T12:05:00Z", "has_breaking_news": True,
    "articles": [{"provider": "example_wire", "article_id": "41875532",
                  "headline": "Example Therapeutics receives FDA clearance",
                  "article_time": "2025-03-14T12:02:00Z", "matched_keywords": ["FDA"]}],
    "lookback_minutes": 60, "keywords": ["FDA"], "news_sentiment": 0.9,
}


class Peer:
    """ws_server.py as a child process; its report lines are collected by a thread."""

    def __init__(self, script):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-u", PEER, "--script", json.dumps(script)],
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("LISTENING "):
            self.proc.kill()
            raise AssertionError(f"the WebSocket peer did not start: {first!r}")
        self.port = int(first.split()[1])
        self.events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def wait_event(self, name, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in list(self.events):
                if e["event"] == name:
                    return e
            time.sleep(0.05)
        raise AssertionError(f"the peer never reported {name!r}; it saw {self.events}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class WebSocketSource(unittest.TestCase):
    def test_rows_news_and_a_clean_stop_without_leaking_the_key(self):
        peer = Peer([
            {"text": json.dumps({"type": "Status", "data": {"connected": True}})},
            {"text": json.dumps({"type": "Alert", "data": ROW})},
            {"sleep": 1.5},
            {"text": json.dumps({"data": NEWS, "type": "NewsContext"})},
        ])
        self.addCleanup(peer.stop)
        url = f"ws://127.0.0.1:{peer.port}/api/ws/alerts"
        args = ["--websocket-url", url, "--api-key", API_KEY, "--standard", "--lines", "3"]
        with harness.Session(harness.websocket_config(url), args=args, env={"NO_COLOR": ""}) as t:
            # The row, with its company line first ...
            t.wait_for_text("Example Therapeutics Inc | Healthcare/Biotechnology | polygon")
            screen = t.capture().split("\n")
            row = next(i for i, line in enumerate(screen) if "EXTH" in line and "$4.37" in line)
            self.assertIn("H EXTH", screen[row])
            # ... then the news turns the second line into the headline, in the sentiment's colour.
            t.wait_for_text(">> Example Therapeutics receives FDA clearance")
            lines = t.capture(escapes=True).split("\n")
            news_line = next(i for i, line in enumerate(lines) if ">> Example Therapeutics" in plain(line))
            self.assertEqual(news_line, row + 1)
            self.assertEqual(colour_of(lines[news_line], ">>")[0], GREEN)

            request = peer.wait_event("request")
            self.assertEqual(request["path"], f"/api/ws/alerts?api_key={API_KEY}")

            t.send_keys("q")
            self.assertEqual(t.wait_exit(), 0)
            self.assertEqual(t.stty_before(), t.stty_after())
            screen_text = t.capture()
            self.assertIn(harness.FAREWELL, screen_text)

            # The server saw our Close frame (no payload: code 1005), not a dropped connection.
            closed = peer.wait_event("closed")
            self.assertEqual(closed["code"], 1005)

            log = t.log_lines()
            self.assertTrue(any(f"Connecting to WebSocket: {url}" in line for line in log), log)
            self.assertTrue(any("Shutdown signal received, closing WebSocket" in line for line in log), log)
            for line in log:
                self.assertNotIn(API_KEY, line)
            self.assertNotIn(API_KEY, screen_text)


if __name__ == "__main__":
    unittest.main()
