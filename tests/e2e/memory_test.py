"""What the window's processes remember of the secrets: the password typed into
the real window with X key events (as a keyboard does, never through
WebDriver), a sign-in, an add whose installer prints its enrollment token, a
sign-out, then every readable byte of the UI, web and network processes.

    memory_test.py APP CONSOLE_ORIGIN

CONSOLE_ORIGIN is the origin baked into the test build's page
(http://127.0.0.1:PORT); the test's own console answers there with tokens
nobody else would write. The UI process keeps nothing of the password, whole
or as its last 8 bytes (the C library's heap overwrites the start of a block
it takes back); no process keeps either token. What the web process keeps of
the password is printed: the engine's own string of the field, which the
application cannot reach.
"""

import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))

from guitest import (Failure, Sandbox, WebDriver, check, copies_in, main, memory_of, port_holders, run,  # noqa: E402
                     start_window_manager, wait_main_window, wait_until, window_processes)

APP = sys.argv[1]
ORIGIN = sys.argv[2].rstrip("/")

EMAIL = "mem@velmora.example"
# Letters, digits and dashes: each one key on the virtual keyboard.
PASSWORD = "pw-7Hq2-zRk9-Lm4x-Tv8c-Wd3n"
ACCESS = "vat-" + "q8Zr4Kp1Xw7Ln2Bv6Ct9Dy3Fs5Gh0Jm" * 3
ENROLL = "vet-" + "Mk2Lp8Qz4Rw6Sx1Ty9Uv3Wa5Xb7Yc0Zd"
# The most the web process may keep of the password: the one string the field
# made of it, which the page's sign-in still refers to until the engine
# collects it, out of the application's reach and never wiped.
WEB_KEEPS_AT_MOST = 1

INSTALL_SCRIPT = 'echo "using enrollment token $NVK_TOKEN"\necho "installed"\n'


class Console(http.server.BaseHTTPRequestHandler):
    """The console's three answers an add needs, with fixed tokens."""

    def _send(self, body, kind="application/json"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/api/v2/auth/login":
            self._send(json.dumps({"access_token": ACCESS, "token_type": "bearer"}))
        elif path == "/api/v2/agents/enroll-tokens":
            self._send(json.dumps({"enrollment_token": ENROLL}))
        else:
            self.send_error(404)

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path == "/downloads/install.sh":
            self._send(INSTALL_SCRIPT, "text/x-shellscript")
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


class SharedPortServer(http.server.ThreadingHTTPServer):
    # The local console of the test before may have left connections on the
    # port waiting out their close; its sockets share the port this way.
    allow_reuse_port = True


def start_console():
    parts = urllib.parse.urlsplit(ORIGIN)
    check(parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.port,
          f"the page of this build signs in to {ORIGIN}; the test needs http://127.0.0.1:PORT")
    # A port still held by a socket the kernel keeps for a while is tried again, as long as one lasts.
    deadline = time.monotonic() + 65
    while True:
        try:
            server = SharedPortServer(("127.0.0.1", parts.port), Console)
            break
        except OSError as e:
            if time.monotonic() > deadline:
                holders = "; ".join(port_holders(parts.port)) or "none seen"
                raise Failure(f"cannot listen on {ORIGIN}: {e}; holders of port {parts.port}: {holders}")
            time.sleep(0.5)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def forms(text):
    """The text as the processes may hold it: UTF-8 (or Latin-1) and UTF-16."""
    return [text.encode(), text.encode("utf-16-le")]


def count(regions, text):
    """Copies of the whole text, and of its last 8 characters, in every form."""
    whole = sum(copies_in(regions, form) for form in forms(text))
    tail = sum(copies_in(regions, form) for form in forms(text[-8:]))
    return whole, tail


def test_secrets_leave_the_window():
    server = start_console()
    with Sandbox() as box:
        start_window_manager(box)
        wd = WebDriver(box, APP)
        try:
            pid = wd.app_pid()
            window = wait_main_window()
            wd.script("window.__seen = {login: null, add: null};"
                      "window.__BRIDGE__.listen('login_done', (e) => { window.__seen.login = e.payload; });"
                      "window.__BRIDGE__.listen('add_device_done', (e) => { window.__seen.add = e.payload; });")
            wait_until(lambda: wd.script("return !document.getElementById('login').classList.contains('hidden')"),
                       "the sign-in card")
            run(["xdotool", "windowactivate", "--sync", str(window)])
            wd.script("document.getElementById('email').focus();")
            run(["xdotool", "type", "--delay", "15", EMAIL])
            run(["xdotool", "key", "Tab"])
            wait_until(lambda: wd.script("return document.activeElement.id === 'password'"), "the password field")
            run(["xdotool", "type", "--delay", "15", PASSWORD])
            check(wd.script("return document.getElementById('password').value.length") == len(PASSWORD),
                  "the password field did not get every key")
            run(["xdotool", "key", "Return"])
            login = wait_until(lambda: wd.script("return window.__seen.login"), "login_done")
            check(login.get("ok") is True, f"login_done: {login}")
            check(wd.script("return document.getElementById('password').value") == "",
                  "the password field keeps the password after signing in")

            wait_until(lambda: wd.script("return document.getElementById('adddev').offsetParent !== null"),
                       "the add card")
            wd.script("document.getElementById('devname').value = 'memory desk';"
                      "document.getElementById('adddev').click();")
            added = wait_until(lambda: wd.script("return window.__seen.add"), "add_device_done", timeout=60)
            check(added.get("ok") is True, f"add_device_done: {added}")
            log = wd.script("return document.getElementById('log').textContent")
            check("using enrollment token ‹token›" in log, f"the installer's token line: {log!r}")

            wd.script("document.getElementById('signout').click();")
            wait_until(lambda: wd.script("return !document.getElementById('login').classList.contains('hidden')"),
                       "the sign-in card after signing out")
            time.sleep(5)

            processes = window_processes(pid)
            check(processes["web"] and processes["network"], f"the window's processes: {processes}")
            found = {}
            for kind, pids in processes.items():
                for each in pids:
                    regions = memory_of(each)
                    # The reading works: the console's origin is in the UI process and the page by design.
                    if kind != "network":
                        check(copies_in(regions, ORIGIN.encode()) > 0, f"nothing read of the {kind} process")
                    found[f"{kind} ({each})"] = {name: count(regions, secret) for name, secret in
                                                 (("password", PASSWORD), ("access", ACCESS), ("enroll", ENROLL))}
                    del regions
            for name, counts in found.items():
                print(f"  {name}: " + ", ".join(f"{secret} {whole} whole, {tail} tails"
                                                for secret, (whole, tail) in counts.items()), flush=True)
            for name, counts in found.items():
                for secret in ("access", "enroll"):
                    check(counts[secret] == (0, 0), f"the {secret} token stays in the {name} process: {counts[secret]}")
                if name.startswith("UI") or name.startswith("network"):
                    check(counts["password"] == (0, 0), f"the password stays in the {name} process: {counts}")
                else:
                    check(counts["password"][1] <= WEB_KEEPS_AT_MOST,
                          f"the {name} process keeps more of the password than the field's own strings: {counts}")
        finally:
            wd.end()
            server.shutdown()


main([test_secrets_leave_the_window])
