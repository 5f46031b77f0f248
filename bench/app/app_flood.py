"""Peak memory of the real application while the install run floods the page:
LINES short lines, or one line of GIANT_MB megabytes. Signs in to
velmora-local-console through the page bridge (WebKitWebDriver), adds the
device with an install script that prints the flood, waits for
add_device_done and prints the peak resident memory (VmHWM) of the
application and of each WebKit process it started.

    xvfb-run -a dbus-run-session -- python3 app_flood.py APP LOCAL_CONSOLE LINES [GIANT_MB]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import Sandbox, WebDriver, wait_until  # noqa: E402

APP, CONSOLE = sys.argv[1], sys.argv[2]
LINES = int(sys.argv[3])
GIANT_MB = int(sys.argv[4]) if len(sys.argv) > 4 else 0


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = [], [root]
    while frontier:
        pid = frontier.pop()
        kids = [p for p, pp in parents.items() if pp == pid]
        found += kids
        frontier += kids
    return found


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


with Sandbox() as box:
    script = os.path.join(box.root, "install.sh")
    with open(script, "w") as f:
        if GIANT_MB:
            f.write(f"head -c {GIANT_MB * 1000000} /dev/zero | tr '\\0' x; echo\n")
        else:
            f.write(f"seq -f 'installing component %g of the node agent' {LINES}\n")
    console = box.start([CONSOLE, "--account", "a@example.com:pw", "--install-script", script], name="console")
    wait_until(lambda: os.path.getsize(console.log.name) > 0, "the local console")
    with open(console.log.name) as f:
        url = f.readline().split()[-1]

    wd = WebDriver(box, APP)
    pid = wd.app_pid()
    wd.script("window.__flood = {login: null, done: null, lines: 0};"
              "window.__BRIDGE__.listen('login_done', (e) => { window.__flood.login = e; });"
              "window.__BRIDGE__.listen('install_log', () => { window.__flood.lines++; });"
              "window.__BRIDGE__.listen('add_device_done', (e) => { window.__flood.done = e; });")
    wd.invoke("login", {"consoleUrl": url, "email": "a@example.com", "password": "pw"})
    wait_until(lambda: wd.script("return window.__flood.login !== null"), "login_done")
    before = status_kib(pid, "VmHWM")
    started = time.monotonic()
    wd.invoke("add_device", {"name": "flood"})
    wait_until(lambda: wd.script("return window.__flood.done !== null"), "add_device_done", timeout=3600, interval=1)
    seconds = time.monotonic() - started
    lines = wd.script("return window.__flood.lines")
    what = f"one {GIANT_MB} MB line" if GIANT_MB else f"{LINES} lines"
    print(f"{what}: {lines} install_log events in {seconds:.1f} s; done: {wd.script('return window.__flood.done')}")
    print(f"  velmora-desktop: peak RSS {status_kib(pid, 'VmHWM')} KiB ({before} KiB before the run)")
    for child in descendants(pid):
        try:
            print(f"  {name_of(child)}: peak RSS {status_kib(child, 'VmHWM')} KiB")
        except OSError:
            pass
