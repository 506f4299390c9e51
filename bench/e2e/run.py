#!/usr/bin/python3
"""Whole-process benchmarks of tapewatch on the broker source: the real binary under a
pseudo-terminal whose output is read and discarded (scanned only for the rows' symbols).

  bench/e2e/run.py [--build DIR] [throughput|latency|memory|replay|burst|desk|all]

  throughput  N alerts published in advance (in batches that fit the queue's 5 s TTL), time until
              every one is taken (the last of each batch drawn: frames in between may be skipped,
              the newest never is) and acknowledged, prefetch 10; in the same run, a pika consumer
              that decodes each JSON document and acks it, and rabbitmq-c's blocking consumer that
              only acks (the ceiling). CPU per message for each, from /proc/PID/stat.
  latency     alertgen at --rate alerts/s (100 by default) for --seconds, time from publish to the
              pty chunk that carries the row: p50, p99, p99.9 and the worst.
  memory      peak RSS (VmHWM) after 10,000 alerts with max_alerts 1000.
  replay      the broker path as in throughput (N alerts, 100,000 by default) with --record, then
              the recording played with --replay --speed 0: time from start until the last row is
              drawn, both rates printed side by side.
  burst       market open: N alerts (30,000 by default) published at once while the program runs,
              compact, 20 lines, prefetch 10; once in a real terminal emulator (tmux, 200x60) and once
              on the pty read here, --runs times each: seconds until the queue is empty and nothing
              is unacknowledged, alerts expired into the dead-letter queue, the program's CPU.
  desk        a trading desk on one host: --terminals programs (50 by default), each on a pty of its
              own with a queue of its own on the exchange, standard mode, 20 lines; alertgen at
              --rate alerts/s (20 by default) for --seconds (20 by default). CPU per alert per
              terminal, terminal output per alert per terminal, and RSS (mean and largest).

A private broker is started in a temporary folder and stopped at the end.
"""
import argparse
import fcntl
import json
import os
import pty
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pika

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXCHANGE = "quorvalis.alerts.evaluated"
QUEUE = EXCHANGE + ".tapewatch-terminal"
MARK = re.compile(rb"Q(\d{5})")


class Broker:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tapewatch-bench-")
        self.url = subprocess.run([f"{ROOT}/scripts/rabbitmq", "start", self.dir], check=True,
                                  capture_output=True, text=True).stdout.strip()
        self.port = int(re.search(r":(\d+)/", self.url).group(1))

    def stop(self):
        subprocess.run([f"{ROOT}/scripts/rabbitmq", "stop", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def channel(self):
        conn = pika.BlockingConnection(pika.URLParameters(self.url))
        return conn, conn.channel()

    def depth(self, queue):
        conn, ch = self.channel()
        try:
            return ch.queue_declare(queue, passive=True).method.message_count
        except pika.exceptions.ChannelClosedByBroker:
            return -1
        finally:
            if conn.is_open:
                conn.close()

    def unacked(self, queue):
        out = subprocess.run([f"{ROOT}/scripts/rabbitmq", "ctl", self.dir, "list_queues", "-q", "name",
                              "messages_unacknowledged"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if parts and parts[0] == queue:
                return int(parts[1])
        return -1


class Program:
    """tapewatch on a pty of 160x50; a reader thread records when each marked symbol first shows."""

    def __init__(self, build, url, lines=3, max_alerts=1000, prefetch=10, extra=(), queue_type="classic"):
        self.dir = tempfile.mkdtemp(prefix="tapewatch-bench-prog-")
        cfg = os.path.join(self.dir, "tapewatch.toml")
        with open(cfg, "w") as f:
            f.write(f'[agent]\nid = "bench"\n[rabbitmq]\nurl = "{url or ""}"\nalerts_exchange = "{EXCHANGE}"\nprefetch_count = {prefetch}\n'
                    f'queue_type = "{queue_type}"\n[display]\nmax_alerts = {max_alerts}\nmin_tier = "C"\naudio_alerts = false\n'
                    f'update_interval_ms = 500\ndisplay_lines = {lines}\ndisplay_mode = "compact"\n')
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))
        env = dict(os.environ, TZ="UTC", NO_COLOR="1", TERM="xterm-256color")
        self.proc = subprocess.Popen([f"{build}/tools/tapewatch/tapewatch", "-c", cfg, *extra], stdin=slave, stdout=slave,
                                     stderr=slave, env=env, close_fds=True, start_new_session=True)
        os.close(slave)
        self.seen = {}
        self.bytes = 0
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        carry = b""
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            now = time.time_ns()
            self.bytes += len(chunk)
            data = carry + chunk
            with self.lock:
                for m in MARK.finditer(data):
                    self.seen.setdefault(int(m.group(1)), now)
            carry = data[-6:]

    def count(self):
        with self.lock:
            return len(self.seen)

    def stop(self):
        try:
            os.write(self.master, b"q")
            self.proc.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cpu_seconds(self):
        """User and system CPU time the program has used so far (all its threads)."""
        return cpu_seconds_of(self.proc.pid)

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.01)


def wait_quietly(done, progress, stall=3.0):
    """Waits for done() without touching the broker; gives up once progress() stops moving."""
    last, since = progress(), time.monotonic()
    while not done():
        time.sleep(0.005)
        now = progress()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > stall:
            return


def wait_connected(broker):
    def consuming():
        conn, ch = broker.channel()
        try:
            return ch.queue_declare(QUEUE, passive=True).method.consumer_count > 0
        except pika.exceptions.ChannelClosedByBroker:
            return False
        finally:
            if conn.is_open:
                conn.close()
    wait_for(consuming, 30, "tapewatch to consume")


def alertgen(build, url, exchange, count, rate, trace=False, first=0):
    args = [f"{build}/tools/alertgen/alertgen", "--url", url, "--exchange", exchange, "--count", str(count),
            "--first", str(first), "--rate", str(rate), "--seed", "7", "--mark", "--quiet"]
    if trace:
        args.append("--trace")
    return subprocess.Popen(args, stdout=subprocess.PIPE if trace else subprocess.DEVNULL, text=True)


def broker_batches(build, broker, prog, n, batch):
    """Feeds n marked alerts to `prog` through its queue; returns (drawn, seconds, CPU seconds).

    tapewatch's queue drops messages 5 s after they arrive, and on a small machine the broker
    delivers at prefetch 10 only a few thousand per second, so many at once would mostly expire
    before anyone could take them. They go in batches instead: each batch is published while the
    program is stopped (SIGSTOP), then timed from SIGCONT until its last row is drawn; the figure
    is all alerts over the sum of the batches' times."""
    total_secs = 0.0
    cpu = 0.0
    wait_connected(broker)
    for first in range(0, n, batch):
        size = min(batch, n - first)
        os.kill(prog.proc.pid, signal.SIGSTOP)
        alertgen(build, broker.url, EXCHANGE, size, 0, first=first).wait()
        wait_for(lambda: broker.depth(QUEUE) + 10 >= size, 10, "the queue to fill")
        with prog.lock:
            before = len(prog.seen)
        cpu_before = prog.cpu_seconds()
        start = time.time_ns()
        os.kill(prog.proc.pid, signal.SIGCONT)
        # Only the pty is watched while the batch drains: asking the broker meanwhile would
        # take its time away from the delivery being measured. The batch's last alert is the last
        # delivered, and its row is on the newest frame, which is never skipped.
        final = first + size - 1
        wait_quietly(lambda: final in prog.seen, prog.count)
        with prog.lock:
            last = prog.seen.get(final, max(prog.seen.values()))
        total_secs += (last - start) / 1e9
        cpu += prog.cpu_seconds() - cpu_before
        wait_for(lambda: broker.depth(QUEUE) == 0 and broker.unacked(QUEUE) == 0, 10, "the batch to be acknowledged")
    # Every alert was taken and acknowledged (the queue is empty); those that expired first are
    # in the dead-letter queue.
    return n - max(broker.depth(QUEUE + ".dlq"), 0), total_secs, cpu


def replay(build, broker, n, batch):
    work = tempfile.mkdtemp(prefix="tapewatch-bench-replay-")
    recording = os.path.join(work, "session.rec")
    try:
        prog = Program(build, broker.url, extra=["--record", recording])
        try:
            drawn, broker_secs, broker_cpu = broker_batches(build, broker, prog, n, batch)
        finally:
            prog.stop()
        with open(recording, "rb") as f:
            recorded = sum(1 for _ in f)
        start = time.time_ns()
        prog = Program(build, None, extra=["--replay", recording, "--speed", "0"])
        try:
            final = n - 1
            wait_quietly(lambda: final in prog.seen, prog.count, stall=5.0)
            with prog.lock:
                replayed, last = (drawn if final in prog.seen else len(prog.seen)), prog.seen.get(final, max(prog.seen.values()))
            cpu = prog.cpu_seconds()
        finally:
            prog.stop()
        broker_rate = drawn / broker_secs
        replay_rate = replayed / ((last - start) / 1e9)
        print(f"replay: {recorded} recorded messages ({os.path.getsize(recording) / 1e6:.0f} MB); "
              f"replay drew {replayed} in {(last - start) / 1e9:.2f}s from start, "
              f"{cpu / max(replayed, 1) * 1e6:.1f} µs of CPU per alert")
        print(f"  {'broker (decode + draw + ack)':34} {broker_rate:10.0f} alerts/s, "
              f"{broker_cpu / max(drawn, 1) * 1e6:.1f} µs of CPU per alert")
        print(f"  {'replay --speed 0 (decode + draw)':34} {replay_rate:10.0f} alerts/s")
        print(f"  replay / broker        = {replay_rate / broker_rate:.2f}x (target >= 3)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cpu_seconds_of(pid):
    """User and system CPU time of a process (all its threads), from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_peer(argv):
    """Runs a peer consumer to its end; returns the seconds it printed and the CPU seconds it used,
    read from /proc/PID/stat once it has exited but before it is reaped (its whole life, set-up
    included, which is small next to N messages)."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    cpu = cpu_seconds_of(proc.pid)
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(f"bench: {argv[0]} failed")
    return float(out.strip()), cpu


def throughput(build, broker, n, batch, perf_out=None, queue_type="classic"):
    # Peers first, each on a TTL-free queue of its own filled by the same generator.
    conn, ch = broker.channel()
    ch.exchange_declare("bench.e2e", "fanout", durable=True)
    ch.queue_declare("bench.e2e.peer")
    ch.queue_bind("bench.e2e.peer", "bench.e2e")
    conn.close()
    results = {}
    cpu_per = {}
    peers = {
        "pika (json.loads + ack)": [sys.executable, os.path.join(os.path.dirname(__file__), "pika_consumer.py"),
                                    broker.url, "bench.e2e.peer", str(n), "10"],
        "rabbitmq-c (ack only)": [f"{build}/bench/e2e/bench_e2e_rabbitmq_c_consumer", "127.0.0.1",
                                  str(broker.port), "bench.e2e.peer", str(n), "10"],
    }
    for name, argv in peers.items():
        alertgen(build, broker.url, "bench.e2e", n, 0).wait()
        wait_for(lambda: broker.depth("bench.e2e.peer") >= n, 60, "the peer's queue to fill")
        secs, peer_cpu = run_peer(argv)
        results[name] = n / secs
        cpu_per[name] = peer_cpu / n

    # The peers read a classic queue; tapewatch reads one of the type asked for (classic by default,
    # so that the figures compare the consumers and not the queues).
    prog = Program(build, broker.url, queue_type=queue_type)
    profiler = None
    try:
        if perf_out:
            # Attached to the program alone, after its start-up; it adds to the CPU figures.
            profiler = subprocess.Popen(["perf", "record", "-q", "-F", "2999", "-g", "-o", perf_out, "-p",
                                         str(prog.proc.pid)], stdout=subprocess.DEVNULL)
        drawn, total_secs, cpu = broker_batches(build, broker, prog, n, batch)
        if profiler:
            profiler.send_signal(signal.SIGINT)
            profiler.wait()
        expired = max(broker.depth(QUEUE + ".dlq"), 0)
        results["tapewatch (decode + draw + ack)"] = drawn / total_secs
        cpu_per["tapewatch (decode + draw + ack)"] = cpu / max(drawn, 1)
        print(f"throughput: {n} alerts in batches of {batch}, {queue_type} queue; tapewatch took {drawn} in {total_secs:.2f}s "
              f"({expired} expired before delivery), {prog.bytes / 1e6:.1f} MB of terminal output, "
              f"{cpu / max(drawn, 1) * 1e6:.1f} µs of CPU per alert")
    finally:
        prog.stop()
    for name, rate in results.items():
        print(f"  {name:34} {rate:10.0f} alerts/s  {cpu_per[name] * 1e6:7.1f} µs CPU per message")
    tw = results["tapewatch (decode + draw + ack)"]
    tw_cpu = cpu_per["tapewatch (decode + draw + ack)"]
    print(f"  tapewatch / pika       = {tw / results['pika (json.loads + ack)']:.2f}x (target >= 2)")
    print(f"  tapewatch / rabbitmq-c = {tw / results['rabbitmq-c (ack only)']:.2f}x (target >= 1.0)")
    print(f"  CPU per alert, tapewatch / rabbitmq-c = {tw_cpu / cpu_per['rabbitmq-c (ack only)']:.2f}x "
          f"(target <= 2)")


def latency(build, broker, seconds=20, rate=100):
    prog = Program(build, broker.url)
    try:
        wait_connected(broker)
        gen = alertgen(build, broker.url, EXCHANGE, int(seconds * rate), rate, trace=True)
        sent = {}
        for line in gen.stdout:
            seq, ns, kind, _sym = line.split("\t")
            sent[int(seq) % 100000] = int(ns)
        gen.wait()
        time.sleep(2)  # the last rows' frames
        with prog.lock:
            lat = sorted((prog.seen[k] - v) / 1e6 for k, v in sent.items() if k in prog.seen)
    finally:
        prog.stop()
    # The first second includes the first redraws after start-up; it is kept: it is what users see.
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    target = 5 if rate <= 100 else 10
    print(f"latency: {len(lat)} of {len(sent)} alerts drawn at {rate}/s for {seconds} s; publish-to-frame "
          f"p50 {p(0.50):.2f} ms, p99 {p(0.99):.2f} ms, p99.9 {p(0.999):.2f} ms, worst {lat[-1]:.2f} ms "
          f"(target p99 < {target} ms)")


def memory(build, broker, n=10000):
    prog = Program(build, broker.url, max_alerts=1000)
    try:
        wait_connected(broker)
        # Paced so that none of them outlives the queue's 5 s time-to-live on a loaded machine.
        alertgen(build, broker.url, EXCHANGE, n, 1000).wait()
        deadline = time.monotonic() + 60
        last = -1
        while prog.count() != last and prog.count() < n and time.monotonic() < deadline:
            last = prog.count()
            time.sleep(2)
        drawn = prog.count()
        rss = prog.peak_rss_kib()
    finally:
        prog.stop()
    print(f"memory: peak RSS {rss / 1024:.1f} MiB after {n} alerts ({drawn} seen drawn), max_alerts 1000 "
          f"(target < 20 MB)")


class TmuxProgram:
    """tapewatch in a real terminal emulator: a private tmux server with one 200x60 pane."""

    def __init__(self, build, url, lines=20, prefetch=10):
        self.dir = tempfile.mkdtemp(prefix="tapewatch-bench-tmux-")
        self.socket = f"twbench-{os.getpid()}-{time.monotonic_ns() % 100000}"
        cfg = os.path.join(self.dir, "tapewatch.toml")
        with open(cfg, "w") as f:
            f.write(f'[agent]\nid = "bench"\n[rabbitmq]\nurl = "{url}"\nalerts_exchange = "{EXCHANGE}"\n'
                    f'prefetch_count = {prefetch}\n[display]\nmax_alerts = 1000\nmin_tier = "C"\n'
                    f'audio_alerts = false\nupdate_interval_ms = 500\ndisplay_lines = {lines}\n'
                    f'display_mode = "compact"\n')
        script = os.path.join(self.dir, "run.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nexport TZ=UTC TERM=tmux-256color\necho $$ > {self.dir}/pid\n"
                    f"exec {build}/tools/tapewatch/tapewatch -c {cfg}\n")
        os.chmod(script, 0o755)
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y",
                        "60", script], check=True)
        pid_file = os.path.join(self.dir, "pid")
        wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, 10, "tmux to start tapewatch")
        with open(pid_file) as f:
            self.pid = int(f.read())

    def cpu_seconds(self):
        return cpu_seconds_of(self.pid)

    def stop(self):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "q"], capture_output=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.path.exists(f"/proc/{self.pid}"):
            time.sleep(0.05)
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def burst_once(build, broker, prog, n):
    """Publishes n marked alerts at full speed while `prog` consumes; returns the seconds until the
    queue is empty and acknowledged, the alerts expired unseen, and the program's CPU seconds."""
    wait_connected(broker)
    conn, ch = broker.channel()
    ch.queue_purge(QUEUE + ".dlq")
    conn.close()
    cpu_before = prog.cpu_seconds()
    start = time.monotonic()
    gen = alertgen(build, broker.url, EXCHANGE, n, 0)
    time.sleep(0.2)
    wait_for(lambda: gen.poll() is not None and broker.depth(QUEUE) == 0 and broker.unacked(QUEUE) == 0, 120,
             "the queue to empty")
    took = time.monotonic() - start
    cpu = prog.cpu_seconds() - cpu_before
    # What expired is dead-lettered when its 5 s are up: wait for the last of them.
    time.sleep(5.5)
    return took, max(broker.depth(QUEUE + ".dlq"), 0), cpu


def burst(build, broker, n, runs):
    if shutil.which("tmux") is None:
        raise SystemExit("bench: burst needs tmux")
    results = {"tmux": [], "pty": []}
    for _ in range(runs):
        for where in ("tmux", "pty"):
            prog = TmuxProgram(build, broker.url) if where == "tmux" else Program(build, broker.url, lines=20)
            try:
                results[where].append(burst_once(build, broker, prog, n))
            finally:
                prog.stop()
    print(f"burst: {n} alerts at once, compact, 20 lines, prefetch 10, {runs} runs each")
    for where, rows in results.items():
        print(f"  {where:5} queue empty after " + ", ".join(f"{t:.2f}" for t, _, _ in rows) + " s; expired "
              + ", ".join(str(e) for _, e, _ in rows) + "; CPU " + ", ".join(f"{c:.2f}" for _, _, c in rows) + " s")
    ratio = statistics.median(t for t, _, _ in results["tmux"]) / statistics.median(t for t, _, _ in results["pty"])
    expired = sum(e for rows in results.values() for _, e, _ in rows)
    print(f"  tmux / pty time to empty (medians) = {ratio:.2f}x (target <= 1.2); expired in all runs: {expired} "
          f"(target 0)")


def desk(build, broker, terminals, rate, seconds, queue_type="classic"):
    """terminals programs at once on one exchange, each on a pty of its own; one thread reads
    every pty (counting bytes) so that no terminal ever blocks on a full pty."""
    import selectors
    progs = []
    work = tempfile.mkdtemp(prefix="tapewatch-bench-desk-")
    env = dict(os.environ, TZ="UTC", NO_COLOR="1", TERM="xterm-256color")
    counts = {}
    stop = threading.Event()
    sel = selectors.DefaultSelector()
    lock = threading.Lock()

    def read_all():
        while not stop.is_set():
            for key, _ in sel.select(0.1):
                try:
                    chunk = os.read(key.fd, 1 << 16)
                except OSError:
                    chunk = b""
                if not chunk:
                    with lock:
                        sel.unregister(key.fd)
                    continue
                counts[key.fd] += len(chunk)

    try:
        for k in range(terminals):
            cfg = os.path.join(work, f"desk-{k}.toml")
            with open(cfg, "w") as f:
                f.write(f'[agent]\nid = "bench"\n[rabbitmq]\nurl = "{broker.url}"\nalerts_exchange = "{EXCHANGE}"\n'
                        f'terminal_name = "desk-{k}"\nprefetch_count = 10\nqueue_type = "{queue_type}"\n[display]\nmax_alerts = 1000\n'
                        f'min_tier = "C"\naudio_alerts = false\nupdate_interval_ms = 1000\ndisplay_lines = 20\n'
                        f'display_mode = "standard"\n')
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))
            proc = subprocess.Popen([f"{build}/tools/tapewatch/tapewatch", "-c", cfg], stdin=slave, stdout=slave,
                                    stderr=slave, env=env, close_fds=True, start_new_session=True, cwd=work)
            os.close(slave)
            counts[master] = 0
            sel.register(master, selectors.EVENT_READ)
            progs.append((proc, master))
        reader = threading.Thread(target=read_all, daemon=True)
        reader.start()

        def consumers():
            conn, ch = broker.channel()
            try:
                return sum(ch.queue_declare(f"{EXCHANGE}.desk-{k}", passive=True).method.consumer_count
                           for k in range(terminals))
            except pika.exceptions.ChannelClosedByBroker:
                return 0
            finally:
                if conn.is_open:
                    conn.close()
        wait_for(lambda: consumers() == terminals, 120, "every terminal to consume")
        time.sleep(2)  # start-up frames and log lines are not the desk's steady cost
        cpu_before = [cpu_seconds_of(p.pid) for p, _ in progs]
        bytes_before = dict(counts)
        n = rate * seconds
        alertgen(build, broker.url, EXCHANGE, n, rate).wait()
        time.sleep(1.5)  # the last alerts' frames
        cpu = [cpu_seconds_of(p.pid) - b for (p, _), b in zip(progs, cpu_before)]
        out = [counts[m] - bytes_before[m] for _, m in progs]
        rss = []
        for p, _ in progs:
            with open(f"/proc/{p.pid}/status") as f:
                rss.append(int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)))
        depth = sum(max(broker.depth(f"{EXCHANGE}.desk-{k}.dlq"), 0) for k in range(terminals))
    finally:
        stop.set()
        for proc, master in progs:
            try:
                os.write(master, b"q")
            except OSError:
                pass
        for proc, master in progs:
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for _, master in progs:
            os.close(master)
        shutil.rmtree(work, ignore_errors=True)
    per_alert_cpu = sum(cpu) / (n * terminals)
    print(f"desk: {terminals} terminals, standard mode, 20 lines, {n} alerts at {rate}/s to each "
          f"({depth} expired unseen); all terminals together {sum(cpu):.2f} s of CPU in {seconds} s")
    print(f"  CPU per alert per terminal   {per_alert_cpu * 1e6:8.1f} µs (largest terminal "
          f"{max(cpu) / n * 1e6:.1f} µs)")
    print(f"  terminal output per alert    {sum(out) / (n * terminals):8.0f} bytes per terminal")
    print(f"  RSS                          {statistics.mean(rss) / 1024:8.1f} MiB mean, "
          f"{max(rss) / 1024:.1f} MiB largest")


def main():
    # The pty reader thread stamps each chunk once it holds the GIL again; Python's default 5 ms
    # switch interval would otherwise show up as terminal latency.
    sys.setswitchinterval(0.0001)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="?", default="all", choices=["throughput", "latency", "memory", "replay", "burst",
                                                                "desk", "all"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("-n", type=int, default=None, help="alerts for the throughput run (50,000) or the replay "
                    "run (100,000)")
    ap.add_argument("--rate", type=int, default=None, help="alerts per second for the latency run (100) or "
                    "the desk run (20)")
    ap.add_argument("--seconds", type=int, default=20, help="length of the latency run and the desk run")
    ap.add_argument("--perf", metavar="FILE", help="throughput: record a call-graph profile of tapewatch (perf "
                    "record -g) into FILE")
    ap.add_argument("--queue-type", choices=["classic", "quorum"], default="classic",
                    help="type of the terminals' queues in the desk run (quorum is the program's default; a "
                    "quorum queue costs the broker more, not the terminal). The throughput run always reads a "
                    "classic queue, as its peers do: its batches are published while the program is stopped, "
                    "which a quorum queue does not hold within the 5 s time-to-live here")
    ap.add_argument("--terminals", type=int, default=50, help="terminals in the desk run")
    ap.add_argument("--runs", type=int, default=3, help="runs of each terminal in the burst run")
    ap.add_argument("--batch", type=int, default=10000, help="alerts per pre-published batch (each must be "
                    "drained within the queue's 5 s time-to-live)")
    args = ap.parse_args()
    broker = Broker()
    try:
        if args.what in ("throughput", "all"):
            throughput(args.build, broker, args.n or 50000, args.batch, args.perf)
        if args.what in ("latency", "all"):
            latency(args.build, broker, args.seconds, args.rate or 100)
        if args.what in ("memory", "all"):
            memory(args.build, broker)
        if args.what in ("replay", "all"):
            replay(args.build, broker, args.n or 100000, args.batch)
        if args.what in ("burst", "all"):
            burst(args.build, broker, args.n or 30000, args.runs)
        if args.what in ("desk", "all"):
            desk(args.build, broker, args.terminals, args.rate or 20, args.seconds, args.queue_type)
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
