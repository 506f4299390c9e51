"""The real tapewatch binary in a real terminal: a private tmux server per session.

A Session writes a configuration file, starts the binary in a fixed-size tmux pane through a small
shell wrapper that records the terminal settings (``stty -g``) before and after the run and the
exit status, and offers keys, pane captures, waits with deadlines and the log lines the run added
to its log file. Every run gets `--log` with a file of the test's own, so that tests running at
the same time never read each other's lines.

Every wait has a deadline and raises AssertionError when it passes, so a test fails (never hangs,
never skips) when the binary, tmux or a peer is missing or misbehaves.
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

FAREWELL = "Tapewatch stopped"


# A test case that reads the log of several sessions sets this to one file of its own; otherwise
# every session logs to a file in its own folder.
shared_log_path = None


def tapewatch_bin():
    path = os.environ.get("TAPEWATCH_BIN")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError(f"TAPEWATCH_BIN is not an executable: {path!r}")
    return path


def closed_port():
    """A local TCP port nothing listens on (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """One run of the binary in its own tmux server (`tmux -L <unique>`)."""

    def __init__(self, config_text, args=(), env=None, width=160, height=40, tz="UTC", term="tmux-256color"):
        if shutil.which("tmux") is None:
            raise AssertionError("tmux is not installed")
        self.dir = tempfile.mkdtemp(prefix="tapewatch-e2e-")
        self.socket = "tw-" + uuid.uuid4().hex[:12]
        self.config_path = os.path.join(self.dir, "tapewatch.toml")
        with open(self.config_path, "w") as f:
            f.write(config_text)
        self.log_path = shared_log_path or os.path.join(self.dir, "tapewatch.log")
        self._log_offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0

        exports = {"TERM": term, "TZ": tz}
        exports.update(env or {})
        command = [tapewatch_bin(), "-c", self.config_path, "--log", self.log_path, *args]
        wrapper = os.path.join(self.dir, "run.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n")
            for k, v in exports.items():
                f.write(f"export {k}={shlex.quote(v)}\n")
            f.write(f"cd {shlex.quote(self.dir)}\n")
            f.write("stty -g > stty_before\n")
            # The inner shell records its pid and becomes the binary, so `pid` is the binary's.
            f.write("sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " + " ".join(shlex.quote(c) for c in command) + "\n")
            f.write("echo $? > status.tmp && mv status.tmp status\n")
            f.write("stty -g > stty_after\n")
            # Keep the pane (and what the program left on it) for captures.
            f.write("exec sleep 100000\n")
        os.chmod(wrapper, 0o755)

        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "tw", "-x", str(width), "-y", str(height),
                   wrapper)
        self.wait_for_file("pid")
        self.wait_for_file("stty_before")

    # -- tmux ---------------------------------------------------------------------------------

    def _tmux(self, *args, check=True):
        result = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def send_keys(self, *keys):
        """tmux key names: "q", "Escape", "C-c", "Up"..."""
        self._tmux("send-keys", "-t", "tw", *keys)

    def send_text(self, text):
        self._tmux("send-keys", "-t", "tw", "-l", text)

    def capture(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "tw"]
        if escapes:
            args.insert(1, "-e")
        return self._tmux(*args)

    def close(self):
        self._tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pid = self.pid()
        if pid and self.status() is None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.close()

    # -- files the wrapper writes -------------------------------------------------------------

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def wait_for_file(self, name, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._read(name):
                return self._read(name)
            time.sleep(0.05)
        raise AssertionError(f"{name} did not appear within {timeout}s; pane:\n{self.capture()}")

    def pid(self):
        text = self._read("pid")
        return int(text) if text else None

    def status(self):
        """The exit status, or None while the binary runs."""
        text = self._read("status")
        return int(text) if text else None

    def stty_before(self):
        return self._read("stty_before")

    def stty_after(self):
        return self._read("stty_after")

    def signal(self, signum):
        os.kill(self.pid(), signum)

    # -- waiting ------------------------------------------------------------------------------

    def wait_for_text(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.capture()
            if text in screen:
                return screen
            if self.status() is not None:
                time.sleep(0.2)  # let the last output reach the pane
                screen = self.capture()
                if text in screen:
                    return screen
                raise AssertionError(f"the binary exited ({self.status()}) without showing {text!r}; pane:\n{screen}")
            time.sleep(0.05)
        raise AssertionError(f"{text!r} did not appear within {timeout}s; pane:\n{self.capture()}")

    def wait_exit(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.status()
            if status is not None:
                self.wait_for_file("stty_after")
                return status
            time.sleep(0.05)
        raise AssertionError(f"the binary did not exit within {timeout}s; pane:\n{self.capture()}")

    # -- the log ------------------------------------------------------------------------------

    def log_lines(self):
        """Lines added to the log since this session started."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, "rb") as f:
            f.seek(self._log_offset)
            return f.read().decode("utf-8", "replace").splitlines()


def websocket_config(url, display_extra=""):
    """A configuration that reads from the WebSocket source at `url`."""
    return (f'[agent]\nid = "e2e"\n\n[connection]\nwebsocket_url = "{url}"\n\n'
            f'[display]\nupdate_interval_ms = 200\n{display_extra}')
