"""A cut of only the terminal's side of its broker connection while alerts flow at 20 a second for
60 s: the broker keeps the old connection until its heartbeat runs out; is every published alert
drawn, live or late? The real binary in tmux, a classic queue (the type whose broker refuses a
second exclusive consumer), the test broker (TAPEWATCH_AMQP_URL, TAPEWATCH_RABBITMQ_DIR,
TAPEWATCH_BIN as for tests/e2e).
Run from tests/e2e: /usr/bin/python3 ../../bench/e2e/client_cut.py [seconds, default 60]
"""
import os, re, sys, time, urllib.parse
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from broker_test import BASE, LOG, SGR, URL, Terminal, config, delete_queues
from relay import Relay
from cluster_test import Flow
from resilience_test import delete_parking, recorded

seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
delete_queues(); delete_parking()
record = f"/tmp/tapewatch-client-cut-{os.getpid()}.jsonl"
start = os.path.getsize(LOG)
parsed = urllib.parse.urlparse(URL)
relay = Relay(parsed.hostname, parsed.port)
url = URL.replace(f":{parsed.port}/", f":{relay.port}/")
t = Terminal(["--record", record, "--queue-type", "classic"], config(lines=3, max_alerts=100000).replace(URL, url))
def log():
    with open(LOG, errors="replace") as f:
        f.seek(start); return SGR.sub("", f.read())
while "Connected to RabbitMQ, consuming from " + BASE not in log(): time.sleep(0.1)
flow = Flow([URL], "C", 20)
time.sleep(3)
t0 = time.monotonic()
relay.cut_clients()
time.sleep(max(0, seconds - 3))
published = flow.end()
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not set(published) <= recorded(record, r"C\d{5}"): time.sleep(0.5)
missing = sorted(set(published) - recorded(record, r"C\d{5}"))
m = re.search(r"(\d\d:\d\d:\d\d\.\d+)Z\s+INFO Reclaimed queue " + re.escape(BASE) + r"\n", log())
print(f"published {len(published)} in {seconds} s at 20/s, cut after 3 s")
print(f"reclaimed its own queue: {'yes at ' + m.group(1) if m else 'no'}; moved to another queue: "
      f"{'yes' if 'was taken by another terminal' in log() else 'no'}")
print(f"alerts never drawn: {len(missing)} {missing[:10]}")
t.close(); relay.close(); delete_queues(); delete_parking(); os.remove(record)
