"""Faults of the console, end to end through bridge-driver (the command handler
as the page drives it): a console that stalls in the middle of a response
body, one that resets the connection there, and one that sends a body larger
than the application reads. Each request ends with its done event, so the page
leaves busy, within the request's time limit, with the text the user sees.

    console_faults_test.py BRIDGE_DRIVER
"""

import json
import os
import queue
import re
import socket
import struct
import subprocess
import sys
import threading
import time

from guitest import Sandbox, check, driver_line, main

DRIVER = sys.argv[1]
LIMIT = 25  # seconds: the sign-in's and the enroll token's time limit
BIG = 2 * 1024 * 1024  # bytes, beyond the 1 MiB the client reads
SIGN_IN = b'{"access_token":"at-1"}'
TIMED_OUT = re.compile(r"Operation timed out after \d+ milliseconds with \d+ out of 100 bytes received")


class FaultyConsole:
    """An HTTP server on 127.0.0.1 that answers every request with a 200 JSON response and
    then does the fault to the body of the requests whose path starts with `path`."""

    def __init__(self, fault, path):
        self.fault, self.path = fault, path
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.stop = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                request += chunk
            path = request.split(b" ", 2)[1].decode()
            if not path.startswith(self.path):
                body = SIGN_IN if path.startswith("/api/v2/auth") else b'{"enrollment_token":"et-1"}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(body), body))
                return
            size = BIG if self.fault == "oversized" else 100
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size)
            conn.sendall(b'{"access_token":"at-1", "enrollment_token":"et-1", "x":"')
            if self.fault == "stall":
                self.stop.wait(LIMIT * 3)
            elif self.fault == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                try:
                    conn.sendall(b"x" * (BIG - 60) + b'"}')
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.server.close()


class Driver:
    """bridge-driver with its output lines read as they come."""

    def __init__(self, box):
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=box.env(), bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(line)) for line in self.proc.stdout],
                         daemon=True).start()

    def call(self, name, args=None):
        self.proc.stdin.write(driver_line(name, args or {}) + "\n")

    def event(self, name, timeout):
        """The payload of the next `name` event and the seconds it took; other lines are skipped."""
        started = time.monotonic()
        deadline = started + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line.get("event") == name:
                return line["payload"], time.monotonic() - started

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def test_faults_in_the_body_end_each_request_with_its_text():
    # (fault, the request it hits, what the user is told). The status has come each time, so it is
    # the body that could not be read: the reader's text, or the client's time-out text, unprefixed.
    timed_out = lambda e: TIMED_OUT.fullmatch(e) is not None  # noqa: E731
    reset = lambda e: e == "Failed to read JSON: Recv failure: Connection reset by peer"  # noqa: E731
    too_large = lambda e: e == "Failed to read JSON: the response is larger than 1048576 bytes"  # noqa: E731
    cases = [(fault, path, expected) for path in ("/api/v2/auth", "/api/v2/agents/enroll-tokens")
             for fault, expected in (("stall", timed_out), ("reset", reset), ("oversized", too_large))]
    seen = []
    for fault, path, expected in cases:
        with Sandbox() as box:
            console = FaultyConsole(fault, path)
            driver = Driver(box)
            try:
                driver.call("login", {"consoleUrl": console.url, "email": "a@b.c", "password": "pw"})
                # Ended by the application, never by this test: well beyond the limit is a hang.
                outcome, took = driver.event("login_done", LIMIT + 60)
                if path != "/api/v2/auth":
                    check(outcome == {"ok": True}, f"{fault}: the sign-in before it: {outcome}")
                    driver.call("add_device", {"name": "faulty"})
                    outcome, took = driver.event("add_device_done", LIMIT + 60)
                seen.append(f"{fault} {path}: {outcome} after {took:.1f} s")
                check(outcome.get("ok") is False and expected(outcome.get("error", "")),
                      f"{fault} in {path}: {outcome}")
            finally:
                driver.close()
                console.close()
    print("\n".join(seen), flush=True)


main([test_faults_in_the_body_end_each_request_with_its_text])
