"""The box drawn as the lines that changed, on the real binary in tmux against the real broker:
rows arriving one at a time are shifted in by the terminal's own line insertion and deletion and
cost a row's bytes, not a box's, and the screen they leave is the one a whole redraw leaves.

Needs TAPEWATCH_AMQP_URL and TAPEWATCH_RABBITMQ_DIR (scripts/test sets both); fails without them.
"""
import os
import time
import unittest

from broker_test import BrokerCase, alert, config, publish

TOP_BORDER = "┌─ ALERTS ".encode()


def without_footer(lines):
    # The footer's clock may tick between two captures.
    return [line for line in lines if "└" not in line]


class Frames(BrokerCase):
    def test_rows_one_at_a_time_leave_the_screen_a_whole_redraw_leaves(self):
        # More rows than the box shows and than it keeps: rows leave at its bottom, too.
        t = self.start(cfg=config(mode="standard", lines=4, max_alerts=6))
        t.wait_screen(lambda s: any(" 0 alerts (standard) - q " in line for line in s))
        log = os.path.join(t.dir, "pane.bytes")
        t._tmux("pipe-pane", "-t", "tw", "-o", f"cat >> {log}")
        time.sleep(0.5)

        sizes = []
        for i in range(8):
            symbol = f"FR{i}"
            before = os.path.getsize(log)
            publish([alert(symbol)])
            t.wait_screen(lambda s: self.row_index(s, symbol) >= 0 and f" {min(i + 1, 6)} alerts " in "".join(s))
            time.sleep(0.05)
            sizes.append(os.path.getsize(log) - before)
        with open(log, "rb") as f:
            self.assertNotIn(TOP_BORDER, f.read(), "a row redrew the whole box")
        # A standard row is two lines of about 300 bytes; the whole box is about 4 KB.
        self.assertLess(max(sizes), 1500, f"bytes per row: {sizes}")
        drawn = t.styled_lines()

        # A window one column wider makes the program draw its next frame whole.
        before = os.path.getsize(log)
        t._tmux("resize-window", "-t", "tw", "-x", "161")
        deadline = time.monotonic() + 5
        while True:
            with open(log, "rb") as f:
                f.seek(before)
                if TOP_BORDER in f.read():
                    break
            self.assertLess(time.monotonic(), deadline, "no whole frame after the resize")
            time.sleep(0.05)
        time.sleep(0.2)
        self.assertEqual(without_footer(drawn), without_footer(t.styled_lines()))


if __name__ == "__main__":
    unittest.main()
