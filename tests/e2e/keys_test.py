"""The stop keys and the interrupt signal, on the real binary in a real terminal.

The WebSocket source points at a closed local port, so it keeps retrying and never ends by itself:
only the key (or the signal) can stop the program. Each stop must print the farewell, exit with
status 0 and give the terminal back exactly as it was (`stty -g` before and after).
"""

import signal
import time
import unittest

from harness import FAREWELL, Session, closed_port, websocket_config


def new_session():
    return Session(websocket_config(f"ws://127.0.0.1:{closed_port()}/api/ws/alerts"))


class StopKeysTest(unittest.TestCase):
    def wait_running(self, s):
        # The box is first drawn by the loop's first tick, after raw mode is on: from then on a
        # key is a key.
        s.wait_for_text("ALERTS")
        self.assertIsNone(s.status(), f"the binary exited early; pane:\n{s.capture()}")

    def assert_stopped_in_order(self, s):
        status = s.wait_exit()
        screen = s.capture()
        self.assertEqual(status, 0, screen)
        self.assertIn(FAREWELL, screen)
        self.assertEqual(s.stty_after(), s.stty_before(), "terminal settings must be restored")

    def test_each_stop_ends_the_program_in_order(self):
        stops = [
            ("q", lambda s: s.send_keys("q")),
            ("Q", lambda s: s.send_keys("Q")),
            ("Esc", lambda s: s.send_keys("Escape")),
            ("Ctrl+C as a key", lambda s: s.send_keys("C-c")),
            ("SIGINT from outside", lambda s: s.signal(signal.SIGINT)),
            ("SIGTERM from outside", lambda s: s.signal(signal.SIGTERM)),
        ]
        for name, stop in stops:
            with self.subTest(name), new_session() as s:
                self.wait_running(s)
                stop(s)
                self.assert_stopped_in_order(s)
                if name.startswith("SIG"):
                    self.assertTrue(any("Shutdown signal received" in l for l in s.log_lines()), s.log_lines())

    def test_other_keys_do_nothing(self):
        with new_session() as s:
            self.wait_running(s)
            for key in ["x", "c", "Up", "Down", "Left", "Right", "Enter"]:
                s.send_keys(key)
            # Nothing to wait for but time: the program must still be running after these.
            time.sleep(1.0)
            self.assertIsNone(s.status(), f"a key that is not a stop key ended the program:\n{s.capture()}")
            self.assertNotIn(FAREWELL, s.capture())
            s.send_keys("q")
            self.assert_stopped_in_order(s)


if __name__ == "__main__":
    unittest.main()
