#!/usr/bin/python3
"""A scriptable WebSocket peer for the WebSocket source's tests and benchmark.

It listens on 127.0.0.1 (a free port unless --port is given), prints "LISTENING <port>" and then
one JSON object per line for everything it sees: the handshake request, each connection, each
message, pong and close it receives. For every accepted connection it plays the script given
with --script (a JSON list of actions) and then keeps reading until the client goes away.

Actions:
  {"text": "..."}                     send a text message
  {"binary": "<hex>"}                 send a binary message
  {"big_text": n}                     send an n-byte text message (a Ping envelope padded out)
  {"ping": "<payload>"}               send a ping frame and report the matching pong
  {"close": [code, "reason"]}         close the connection with a close frame
  {"raw": "<hex>"}                    write raw bytes to the socket (hand-made frames)
  {"raw_text_repeat": ["...", n]}     write n unmasked text frames in one go (benchmark feed)
  {"sleep": seconds}
  {"drop": true}                      drop the TCP connection without a close frame
  {"deaf": seconds}                   stop reading for that long: a Close from the client is
                                      neither seen nor answered, and the connection stays open

--status N refuses every handshake with HTTP status N. --silent accepts TCP connections and
never answers (a peer that stalls the handshake); --hangup reads the handshake request and
closes the connection without answering. --tls CERT KEY serves wss.
"""

import argparse
import asyncio
import http
import json
import ssl
import struct
import sys

import websockets
import websockets.server


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def text_frame(payload: bytes) -> bytes:
    """One unmasked FIN text frame, as a server sends it."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + payload


async def play(ws, script):
    for action in script:
        if "text" in action:
            await ws.send(action["text"])
        elif "big_text" in action:
            head, tail = '{"type":"Ping","pad":"', '"}'
            await ws.send(head + "x" * (action["big_text"] - len(head) - len(tail)) + tail)
        elif "binary" in action:
            await ws.send(bytes.fromhex(action["binary"]))
        elif "ping" in action:
            waiter = await ws.ping(action["ping"].encode())
            try:
                await asyncio.wait_for(waiter, 10)
                report(event="pong", data=action["ping"])
            except asyncio.TimeoutError:
                report(event="pong_missing", data=action["ping"])
        elif "close" in action:
            code, reason = action["close"]
            await ws.close(code, reason)
        elif "raw" in action:
            ws.transport.write(bytes.fromhex(action["raw"]))
        elif "raw_text_repeat" in action:
            text, count = action["raw_text_repeat"]
            frame = text_frame(text.encode())
            chunk = frame * 1000
            sent = 0
            while sent < count:
                n = min(1000, count - sent)
                ws.transport.write(chunk if n == 1000 else frame * n)
                sent += n
                # Let the transport's buffer drain so memory stays flat.
                while ws.transport.get_write_buffer_size() > (4 << 20):
                    await asyncio.sleep(0.001)
            report(event="sent", count=count)
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "deaf" in action:
            ws.transport.pause_reading()
            await asyncio.sleep(action["deaf"])
            ws.transport.resume_reading()
        elif "drop" in action:
            ws.transport.abort()
            return


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="[]")
    parser.add_argument("--status", type=int)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--hangup", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    script = json.loads(args.script)
    connections = 0

    if args.silent or args.hangup:
        async def stall(reader, writer):
            report(event="tcp_accept")
            if args.silent:
                await reader.read()
            else:
                await reader.readuntil(b"\r\n\r\n")
            writer.close()

        server = await asyncio.start_server(stall, "127.0.0.1", args.port)
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write(f"LISTENING {port}\n")
        sys.stdout.flush()
        await asyncio.Future()
        return

    async def process_request(path, headers):
        report(event="request", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        if args.status:
            status = http.HTTPStatus(args.status)
            return status, [("Content-Type", "text/plain")], f"{status.phrase}\n".encode()
        return None

    async def handler(ws, path=None):
        nonlocal connections
        connections += 1
        report(event="connect", n=connections)
        try:
            await play(ws, script)
            async for message in ws:
                if isinstance(message, str):
                    report(event="recv", text=message)
                else:
                    report(event="recv_binary", hex=message.hex())
        except websockets.ConnectionClosed:
            pass
        report(event="closed", code=ws.close_code, reason=ws.close_reason)

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context,
                                process_request=process_request, ping_interval=None,
                                max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write(f"LISTENING {port}\n")
        sys.stdout.flush()
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
