#!/usr/bin/python3
"""What a desk's terminal costs at a low rate: terminal output and CPU per alert, and output when
idle, for the box drawn as the lines that changed against the box drawn whole, in one run.

  bench/e2e/frames.py [--build DIR] [--idle SECONDS] [--seconds SECONDS] [--perf FILE]

Two copies of tapewatch take the same alerts from a private broker (each terminal has its own
queue on the fanout exchange), standard mode, 20 lines, in colour, each on a pty of 160 columns
read and discarded here. One pty has 60 rows; the other 30, fewer than the box's 44 lines, so that
program draws every frame whole, as every frame was drawn before only changes were written. Phases:
idle (no alerts, the clock ticking), 5 alerts/s, 20 alerts/s. Reported for each: bytes written to
the terminal (per second when idle, per alert otherwise) and CPU per alert, from /proc/PID/stat.

Goals: at 5/s at most 1 KB per alert; idle at most 300 bytes/s; at 20/s at most 60 us of CPU per
alert. For scale, the 20/s phase also runs rabbitmq-c's ack-only consumer (built with the
benchmarks) on a queue of its own: what taking and acknowledging an alert costs at that rate on
this machine with no decoding or drawing at all.
"""
import argparse
import fcntl
import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import EXCHANGE, MARK, ROOT, Broker, alertgen, cpu_seconds_of, wait_for  # noqa: E402


class Terminal:
    """tapewatch on a pty of `rows` x 160, standard mode, 20 lines, colour."""

    def __init__(self, build, url, rows, name):
        self.dir = tempfile.mkdtemp(prefix="tapewatch-bench-frames-")
        cfg = os.path.join(self.dir, "tapewatch.toml")
        with open(cfg, "w") as f:
            f.write(f'[agent]\nid = "{name}"\n[rabbitmq]\nurl = "{url}"\nalerts_exchange = "{EXCHANGE}"\n'
                    f'prefetch_count = 10\n[display]\nmax_alerts = 1000\nmin_tier = "C"\naudio_alerts = false\n'
                    f'update_interval_ms = 500\ndisplay_lines = 20\ndisplay_mode = "standard"\n')
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 160, 0, 0))
        env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        env.update(TZ="UTC", TERM="xterm-256color")
        self.proc = subprocess.Popen([f"{build}/tools/tapewatch/tapewatch", "-c", cfg], stdin=slave, stdout=slave,
                                     stderr=slave, env=env, close_fds=True, start_new_session=True)
        os.close(slave)
        self.bytes = 0
        self.marks = set()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        carry = b""
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            data = carry + chunk
            with self.lock:
                self.bytes += len(chunk)
                self.marks.update(int(m.group(1)) for m in MARK.finditer(data))
            carry = data[-6:]

    def sample(self):
        with self.lock:
            return self.bytes, cpu_seconds_of(self.proc.pid), len(self.marks)

    def stop(self):
        try:
            os.write(self.master, b"q")
            self.proc.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Floor:
    """rabbitmq-c's ack-only consumer on its own queue of the exchange, for `count` alerts."""

    QUEUE = "bench.frames.floor"

    def __init__(self, build, broker, count):
        self.proc = None
        binary = f"{build}/bench/e2e/bench_e2e_rabbitmq_c_consumer"
        if not os.path.exists(binary):
            return
        conn, ch = broker.channel()
        ch.queue_declare(self.QUEUE, arguments={"x-message-ttl": 5000})
        ch.queue_bind(self.QUEUE, EXCHANGE)
        conn.close()
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(broker.port), self.QUEUE, str(count), "10"],
                                     stdout=subprocess.DEVNULL)
        time.sleep(1)  # consuming before the first alert

    def cpu_seconds(self):
        """Its whole CPU time once it has taken every alert, or None without the consumer."""
        if self.proc is None:
            return None
        # It ends once it has taken them all; one that expired in its queue would keep it waiting.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            pid, _, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = 0  # reaped here, with its usage
                return usage.ru_utime + usage.ru_stime
            time.sleep(0.1)
        self.proc.kill()
        self.proc.wait()
        return None


def publish(build, url, count, rate, first):
    gen = alertgen(build, url, EXCHANGE, count, rate, first=first)
    gen.wait()
    time.sleep(1.5)  # the last rows' frames and a tick


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--idle", type=int, default=20, help="seconds without alerts")
    ap.add_argument("--seconds", type=int, default=30, help="seconds of each alert rate")
    ap.add_argument("--perf", metavar="FILE", help="record a call-graph profile of the changes terminal during the "
                    "20/s phase (perf report -i FILE)")
    args = ap.parse_args()
    broker = Broker()
    terminals = {}
    try:
        terminals = {"changes": Terminal(args.build, broker.url, 60, "frames-changes"),
                     "whole": Terminal(args.build, broker.url, 30, "frames-whole")}
        # Both consuming: a few alerts reach both.
        time.sleep(2)
        publish(args.build, broker.url, 20, 20, 0)
        wait_for(lambda: all(t.sample()[2] >= 20 for t in terminals.values()), 30, "both terminals to draw")
        first = 20
        results = {}
        for phase, rate in (("idle", 0), ("5/s", 5), ("20/s", 20)):
            before = {k: t.sample() for k, t in terminals.items()}
            start = time.monotonic()
            if rate == 0:
                time.sleep(args.idle)
                count = 0
            else:
                count = rate * args.seconds
                profiler = None
                floor = Floor(args.build, broker, count) if rate == 20 else None
                if args.perf and rate == 20:
                    profiler = subprocess.Popen(["perf", "record", "-q", "-F", "4999", "-g", "-o", args.perf, "-p",
                                                 str(terminals["changes"].proc.pid)])
                publish(args.build, broker.url, count, rate, first)
                if profiler:
                    profiler.send_signal(2)
                    profiler.wait()
                if floor is not None:
                    floor_cpu = floor.cpu_seconds()
                    if floor_cpu is not None:
                        results["floor"] = floor_cpu / count
                first += count
            elapsed = time.monotonic() - start
            after = {k: t.sample() for k, t in terminals.items()}
            for k in terminals:
                b = after[k][0] - before[k][0]
                cpu = after[k][1] - before[k][1]
                drawn = after[k][2] - before[k][2]
                if count and drawn < count:
                    raise SystemExit(f"bench: {k} drew {drawn} of {count} alerts at {phase}")
                results[(phase, k)] = (b, cpu, elapsed, count)
        for phase, _ in (("idle", 0), ("5/s", 5), ("20/s", 20)):
            line = []
            for k in ("changes", "whole"):
                b, cpu, elapsed, count = results[(phase, k)]
                if count == 0:
                    line.append(f"{k} {b / elapsed:.0f} bytes/s, CPU {cpu / elapsed * 1e3:.2f} ms/s")
                else:
                    line.append(f"{k} {b / count:.0f} bytes/alert, CPU {cpu / count * 1e6:.0f} us/alert")
            bc, cc, ec, n = results[(phase, "changes")]
            bw, cw, ew, _ = results[(phase, "whole")]
            ratio = f"bytes ratio {bw / max(bc, 1):.1f}x fewer" + (f", CPU ratio {cw / cc:.2f}x" if cc > 0 else "")
            print(f"{phase}: " + "; ".join(line) + f"; {ratio}")
        if "floor" in results:
            print(f"20/s, rabbitmq-c ack-only consumer on the same alerts: CPU {results['floor'] * 1e6:.0f} us/alert")
    finally:
        for t in terminals.values():
            t.stop()
        broker.stop()


if __name__ == "__main__":
    main()
