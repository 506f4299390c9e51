"""A TCP relay between a client and the broker: it can cut only the client's side, cut both, or
swallow what the client sends.

`cut_clients()` closes the sockets towards the clients and keeps the ones towards the broker open
and silent, as a laptop that changes network or a NAT that forgets leaves them: the broker keeps
the old connection (and its consumers) until its heartbeat runs out. New clients are relayed as
before. `cut()` closes both sides of every connection, as a network failure seen from both ends.
While `swallow` is set, what clients send is dropped (so their acks never arrive).
"""
import socket
import threading


class Relay:
    def __init__(self, host, port):
        self.upstream = (host, port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.pairs = []  # (client socket, broker socket)
        self.stale = []  # broker sockets kept open after a cut
        self.swallow = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            broker = socket.create_connection(self.upstream)
            with self.lock:
                self.pairs.append((client, broker))
            threading.Thread(target=self._pump, args=(client, broker, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(broker, client, False), daemon=True).start()

    def _pump(self, src, dst, from_client):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_client and self.swallow.is_set():
                    continue
                dst.sendall(data)
        except OSError:
            pass
        if not from_client:
            return
        # The client went away: so does its broker side, unless the cut keeps it.
        with self.lock:
            if dst in self.stale:
                return
        try:
            dst.close()
        except OSError:
            pass

    def cut_clients(self):
        """Closes every client side; the broker sides stay open and say nothing."""
        with self.lock:
            pairs, self.pairs = self.pairs, []
            self.stale.extend(broker for _, broker in pairs)
        for client, _ in pairs:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()

    def cut(self):
        """Closes both sides of every connection; new clients are relayed as before."""
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for s in (s for pair in pairs for s in pair):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.swallow.clear()

    def close(self):
        self.listener.close()
        with self.lock:
            socks = [s for pair in self.pairs for s in pair] + self.stale
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
