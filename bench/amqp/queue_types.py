"""Consume + ack throughput of a classic and a quorum queue side by side, through the same
client (pika), against the same broker or cluster: messages of the example alert's size, one ack
per message, prefetch 10 (the terminal's default) and 100.

  /usr/bin/python3 bench/amqp/queue_types.py AMQP_URL [N]      (N defaults to 20000)

With a cluster (scripts/rabbitmq-cluster start DIR) give one node's URL: the quorum queue is then
replicated on all three nodes, as a desk's would be.
"""
import sys
import time

import pika

BODY = (b'{"alert":{"symbol":"ABCD","alert_type":"HOD","price":12.34,"details":{' + b'"k":"v",' * 160)[:1348] + b"}}"


def declare(ch, queue, kind):
    ch.queue_delete(queue)
    if kind == "quorum":
        ch.queue_declare(queue, durable=True, arguments={"x-queue-type": "quorum", "x-message-ttl": 600000})
    else:
        ch.queue_declare(queue, arguments={"x-message-ttl": 600000})


def fill(url, queue, kind, n):
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    declare(ch, queue, kind)
    ch.confirm_delivery()
    for _ in range(n):
        ch.basic_publish("", queue, BODY)
    conn.close()


def consume(url, queue, n, prefetch):
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    ch.basic_qos(prefetch_count=prefetch)
    got = 0
    start = time.monotonic()
    for method, _, _ in ch.consume(queue):
        ch.basic_ack(method.delivery_tag)
        got += 1
        if got == n:
            break
    rate = n / (time.monotonic() - start)
    ch.cancel()
    ch.queue_delete(queue)
    conn.close()
    return rate


def main():
    url = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    print(f"{n} messages of {len(BODY)} bytes, one ack each, pika")
    print(f"{'prefetch':>9} {'classic msg/s':>14} {'quorum msg/s':>14} {'quorum/classic':>15}")
    for prefetch in (10, 100):
        rates = {}
        for kind in ("classic", "quorum"):
            queue = f"bench-queue-types-{kind}"
            fill(url, queue, kind, n)
            rates[kind] = consume(url, queue, n, prefetch)
        print(f"{prefetch:>9} {rates['classic']:>14.0f} {rates['quorum']:>14.0f} "
              f"{rates['quorum'] / rates['classic']:>15.2f}", flush=True)


if __name__ == "__main__":
    main()
