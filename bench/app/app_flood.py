"""Peak memory of the real application while a script floods the page: an
install printing LINES short lines or one line of GIANT_MB megabytes, or
(--remove) an uninstall printing LINES short lines; with LINES 0, the local
console's own install or uninstall script, for comparison. Signs in to
velmora-local-console, starts the run from the page itself (the name typed
and "Add this device" clicked, or "Remove device" clicked and confirmed), so
the page's own log view shows the flood, waits for the done event and prints
the peak resident memory (VmHWM) of the application and of each WebKit
process it started, beside their peaks before the run (signed in, idle).

    xvfb-run -a dbus-run-session -- python3 app_flood.py APP LOCAL_CONSOLE LINES [GIANT_MB] [--remove]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import Sandbox, WebDriver, wait_until  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
REMOVE = "--remove" in sys.argv
APP, CONSOLE = ARGS[0], ARGS[1]
LINES = int(ARGS[2])
GIANT_MB = int(ARGS[3]) if len(ARGS) > 3 else 0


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


def webkit_peaks(pid):
    peaks = {}
    for child in descendants(pid):
        try:
            name = name_of(child)
            if name.startswith("WebKit"):
                peaks[f"{name} ({child})"] = status_kib(child, "VmHWM")
        except OSError:
            pass
    return peaks


with Sandbox() as box:
    script = os.path.join(box.root, "flood.sh")
    with open(script, "w") as f:
        if GIANT_MB:
            f.write(f"head -c {GIANT_MB * 1000000} /dev/zero | tr '\\0' x; echo\n")
        elif REMOVE:
            f.write(f"seq -f 'removing file %g of the node agent' {LINES}\n")
        else:
            f.write(f"seq -f 'installing component %g of the node agent' {LINES}\n")
    which = "--uninstall-script" if REMOVE else "--install-script"
    # With no lines, the console's own scripts: a normal install or removal.
    own = [which, script] if LINES or GIANT_MB else []
    console = box.start([CONSOLE, "--account", "a@example.com:pw", *own], name="console")
    wait_until(lambda: os.path.getsize(console.log.name) > 0, "the local console")
    with open(console.log.name) as f:
        url = f.readline().split()[-1]

    if REMOVE:
        # An installed agent, so the page offers "Remove device".
        agent = os.path.join(box.home, ".norvik-agent")
        os.makedirs(agent)
        with open(os.path.join(agent, "config.yaml"), "w") as f:
            f.write(f'console_url: "{url}"\n')

    wd = WebDriver(box, APP)
    pid = wd.app_pid()
    done_event = "remove_device_done" if REMOVE else "add_device_done"
    log_event = "remove_log" if REMOVE else "install_log"
    wd.script("window.__flood = {login: null, done: null, lines: 0};"
              "window.__BRIDGE__.listen('login_done', (e) => { window.__flood.login = e; });"
              f"window.__BRIDGE__.listen('{log_event}', () => {{ window.__flood.lines++; }});"
              f"window.__BRIDGE__.listen('{done_event}', (e) => {{ window.__flood.done = e; }});")
    wd.invoke("login", {"consoleUrl": url, "email": "a@example.com", "password": "pw"})
    wait_until(lambda: wd.script("return window.__flood.login !== null"), "login_done")
    button = "remove" if REMOVE else "adddev"
    # The page shows the signed-in panel at its next status read.
    wait_until(lambda: wd.script(f"return !document.getElementById('panel').classList.contains('hidden') && "
                                 f"document.getElementById('{button}').offsetParent !== null"), "the panel")
    time.sleep(2)
    before_app = status_kib(pid, "VmHWM")
    before = webkit_peaks(pid)
    started = time.monotonic()
    if REMOVE:
        wd.script("window.confirm = () => true; document.getElementById('remove').click();")
    else:
        wd.script("document.getElementById('devname').value = 'flood'; document.getElementById('adddev').click();")
    wait_until(lambda: wd.script("return window.__flood.done !== null"), done_event, timeout=3600, interval=1)
    seconds = time.monotonic() - started
    lines = wd.script("return window.__flood.lines")
    shown = wd.script(f"return document.getElementById('{'remove-log' if REMOVE else 'log'}').textContent.length")
    kind = "uninstall" if REMOVE else "install"
    what = f"one {GIANT_MB} MB line" if GIANT_MB else f"{LINES} {kind} lines" if LINES else f"the console's own {kind}"
    print(f"{what}: {lines} {log_event} events in {seconds:.1f} s; done: {wd.script('return window.__flood.done')}; "
          f"{shown} characters in the log block")
    print(f"  velmora-desktop: peak RSS {status_kib(pid, 'VmHWM')} KiB ({before_app} KiB before the run)")
    for name, peak in webkit_peaks(pid).items():
        print(f"  {name}: peak RSS {peak} KiB ({before.get(name, -1)} KiB before the run)")
