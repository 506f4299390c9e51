"""Consumes N messages with pika (prefetch P, one ack per message) and prints messages per second.

Usage: /usr/bin/python3 pika_consumer.py URL QUEUE N PREFETCH
"""
import sys
import time

import pika


def main() -> None:
    url, queue, count, prefetch = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.basic_qos(prefetch_count=prefetch)
    received = 0
    start = time.perf_counter()
    for method, _properties, _body in channel.consume(queue, auto_ack=False):
        channel.basic_ack(method.delivery_tag)
        received += 1
        if received == count:
            break
    elapsed = time.perf_counter() - start
    channel.cancel()
    connection.close()
    print(f"{count / elapsed:.0f}")


if __name__ == "__main__":
    main()
