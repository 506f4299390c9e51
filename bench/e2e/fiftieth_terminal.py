"""How long the 50th terminal on one exchange takes to start: 49 candidate queues held by pika
consumers, then the real binary in tmux; the time from its 'Connecting to RabbitMQ' log line to
'Connected ... consuming from', and from launch. Environment as for tests/e2e.
Run from tests/e2e: /usr/bin/python3 ../../bench/e2e/fiftieth_terminal.py [trials, default 3]
"""
import os, re, sys, time
from datetime import datetime
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from broker_test import BASE, Terminal, config, connect, rabbitmqctl, LOG, SGR
from terminals_test import delete_candidates

names = [BASE] + [f"{BASE}-{k}" for k in range(1, 60)]
def clean():
    c = connect(); ch = c.channel()
    for q in names:
        ch.queue_delete(q); ch.queue_delete(q + ".dlq")
    c.close()
clean()
conn = connect(); ch = conn.channel()
for q in names[:49]:
    ch.queue_declare(q); ch.basic_consume(q, lambda *a: None)
results = []
for trial in range(int(sys.argv[1]) if len(sys.argv) > 1 else 3):
    start = os.path.getsize(LOG)
    t0 = time.monotonic()
    t = Terminal([], config(lines=2))
    while True:
        with open(LOG, errors="replace") as f:
            f.seek(start)
            text = SGR.sub("", f.read())
        m1 = re.search(r"^(\S+)\s+INFO Connecting to RabbitMQ", text, re.M)
        m2 = re.search(r"^(\S+)\s+INFO Connected to RabbitMQ, consuming from (\S+)", text, re.M)
        if m1 and m2:
            break
        time.sleep(0.02)
    wall = time.monotonic() - t0
    a, b = (datetime.fromisoformat(x.group(1).replace("Z", "+00:00")) for x in (m1, m2))
    results.append(((b - a).total_seconds(), wall, m2.group(2)))
    t.close()
    time.sleep(1)
conn.close()
clean()
for r in results:
    print(f"connect-to-consuming {r[0]*1000:.0f} ms, launch-to-consuming {r[1]*1000:.0f} ms, queue {r[2]}")
