"""The pika peer of the throughput run: consumes N messages with a prefetch window, decodes each
body as JSON and acks it. Prints the seconds from the first consume call to the Nth ack.

Usage: /usr/bin/python3 pika_consumer.py URL QUEUE N PREFETCH
"""
import json
import sys
import time

import pika


def main():
    url, queue, count, prefetch = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.basic_qos(prefetch_count=prefetch)
    received = 0
    start = time.perf_counter()
    for method, _properties, body in channel.consume(queue, auto_ack=False):
        json.loads(body)
        channel.basic_ack(method.delivery_tag)
        received += 1
        if received == count:
            break
    elapsed = time.perf_counter() - start
    channel.cancel()
    connection.close()
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
