"""Forced closes of one terminal's broker connection while alerts flow at 100 a second (one in 50
undecodable): is every published alert drawn, live or late? The real binary in tmux, the test
broker (TAPEWATCH_AMQP_URL, TAPEWATCH_RABBITMQ_DIR, TAPEWATCH_BIN as for tests/e2e).
Run from tests/e2e: /usr/bin/python3 ../../bench/e2e/forced_closes.py [closes, default 20]
"""
import json, os, re, sys, threading, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from broker_test import BASE, EXCHANGE, LOG, SGR, Terminal, alert, config, connect, queue_depth
from terminals_test import close_terminal_connections, delete_candidates, footer_count

closes = int(sys.argv[1]) if len(sys.argv) > 1 else 20
delete_candidates()
record = f"/tmp/tapewatch-forced-closes-{os.getpid()}.jsonl"
start = os.path.getsize(LOG)
t = Terminal(["--record", record], config(lines=4, max_alerts=100000))
seen_log = [""]
pos = [start]
def log():
    with open(LOG, errors="replace") as f:
        f.seek(pos[0]); new = f.read(); pos[0] = f.tell()
    seen_log[0] += SGR.sub("", new)
    return seen_log[0]
while "Connected to RabbitMQ, consuming from" not in log(): time.sleep(0.1)
published, malformed, stop = [], 0, threading.Event()
def flow():
    global malformed
    conn = connect(); ch = conn.channel(); i = 0; t0 = time.monotonic()
    while not stop.is_set():
        if i % 50 == 49:
            ch.basic_publish(EXCHANGE, "", "undecodable %d" % i); malformed += 1
        else:
            s = f"C{i:05}"; ch.basic_publish(EXCHANGE, "", json.dumps(alert(s))); published.append(s)
        i += 1
        delay = t0 + i * 0.01 - time.monotonic()
        if delay > 0: time.sleep(delay)
    conn.close()
th = threading.Thread(target=flow); th.start()
t_start = time.monotonic()
for k in range(closes):
    time.sleep(2)
    close_terminal_connections("forced close %d" % k)
    n = log().count("Connected to RabbitMQ, consuming from")
    while log().count("Connected to RabbitMQ, consuming from") < n + 1: time.sleep(0.2)
    print(f"close {k + 1} done at {time.monotonic() - t_start:.0f} s", flush=True)
time.sleep(2)
stop.set(); th.join()
elapsed = time.monotonic() - t_start
time.sleep(3)
with open(record) as f: seen = set(re.findall(r"C\d{5}", f.read()))
missing = sorted(set(published) - seen)
late = [int(n) for n in re.findall(r"INFO Read (\d+) late alerts from ", log())]
print(f"closes {closes}, {elapsed:.0f} s, published {len(published)} valid + {malformed} undecodable "
      f"({(len(published)+malformed)/elapsed:.0f}/s)")
print(f"late alerts read per reconnect: {late} (total {sum(late)})")
print(f"valid alerts never drawn: {len(missing)} {missing[:10]}")
print(f"footer count {footer_count(t.screen())} (>= {len(published)}; more means redelivered after a close)")
print(f"dead-letter queue depth {queue_depth(BASE + '.dlq')} (undecodable published: {malformed})")
t.close(); delete_candidates(); os.remove(record)
