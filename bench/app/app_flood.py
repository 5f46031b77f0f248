"""Peak memory of the real application while a script floods the page: an
install printing LINES short lines or one line of GIANT_MB megabytes, or
(--remove) an uninstall printing LINES short lines; with LINES 0, the local
console's own install or uninstall script, for comparison. Signs in to
velmora-local-console, starts the run from the page itself (the name typed
and "Add this device" clicked, or "Remove device" clicked and confirmed), so
the page's own log view shows the flood, waits for the done event and prints
the peak resident memory (VmHWM) of every process of the window (the UI
process, WebKit's web and network processes, found in the process tree below
it), beside their peaks before the run (signed in, idle).

An install of LINES short lines runs twice in the same window, LINES and then
2 x LINES more, and the peaks are printed after LINES and after 3 x LINES
lines. The page keeps the last 399 lines, so the window's memory must not
follow the flood: a VERDICT line per process says whether its peak stayed
within its ceiling above the idle peak (UI 8 MiB, web 32 MiB) after both, and
the same after 3 x LINES as after LINES (flat: at most a quarter of the
ceiling more).

    xvfb-run -a dbus-run-session -- python3 app_flood.py APP LOCAL_CONSOLE LINES [GIANT_MB] [--remove]
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import Sandbox, WebDriver, wait_until, window_processes  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
REMOVE = "--remove" in sys.argv
APP, CONSOLE = ARGS[0], ARGS[1]
LINES = int(ARGS[2])
GIANT_MB = int(ARGS[3]) if len(ARGS) > 3 else 0
STAGED = LINES > 0 and not GIANT_MB and not REMOVE
MIB = 1024
CEILING_KIB = {"UI": 8 * MIB, "web": 32 * MIB}


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def peaks(pid):
    """{"UI (pid)": VmHWM KiB, "web (pid)": ..., "network (pid)": ...} of the window's processes."""
    return {f"{kind} ({each})": status_kib(each, "VmHWM") for kind, pids in window_processes(pid).items()
            for each in pids}


def show(label, now, idle):
    print(f"  {label}:")
    for name, peak in now.items():
        print(f"    {name}: peak RSS {peak} KiB ({idle.get(name, -1)} KiB idle, "
              f"{(peak - idle.get(name, peak)) / MIB:+.1f} MiB)")


with Sandbox() as box:
    script = os.path.join(box.root, "flood.sh")
    count_file = os.path.join(box.root, "lines")
    with open(count_file, "w") as f:
        f.write(f"{LINES}\n")
    with open(script, "w") as f:
        if GIANT_MB:
            f.write(f"head -c {GIANT_MB * 1000000} /dev/zero | tr '\\0' x; echo\n")
        elif REMOVE:
            f.write(f"seq -f 'removing file %.0f of the node agent' {LINES}\n")
        else:
            # The count is read at each run, so the same console serves both stages.
            f.write(f"seq -f 'installing component %.0f of the node agent' \"$(cat '{count_file}')\"\n")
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
    # No listener of the benchmark's own on the log's lines: each listener costs the page an event
    # object per line, and the figures are the shipped page's. The log block tells what arrived.
    wd.script("window.__flood = {login: null, done: null};"
              "window.__BRIDGE__.listen('login_done', (e) => { window.__flood.login = e; });"
              f"window.__BRIDGE__.listen('{done_event}', (e) => {{ window.__flood.done = e; }});")
    wd.invoke("login", {"consoleUrl": url, "email": "a@example.com", "password": "pw"})
    wait_until(lambda: wd.script("return window.__flood.login !== null"), "login_done")
    button = "remove" if REMOVE else "adddev"
    # The page shows the signed-in panel at its next status read.
    shown_button = (f"return !document.getElementById('panel').classList.contains('hidden') && "
                    f"document.getElementById('{button}').offsetParent !== null && "
                    f"!document.getElementById('{button}').disabled")
    wait_until(lambda: wd.script(shown_button), "the panel")
    time.sleep(2)
    idle = peaks(pid)
    kind = "uninstall" if REMOVE else "install"

    def flood(lines):
        """One run from the page; (log events, seconds)."""
        wd.script("window.__flood.done = null;")
        started = time.monotonic()
        if REMOVE:
            wd.script("window.confirm = () => true; document.getElementById('remove').click();")
        else:
            wd.script("document.getElementById('devname').value = 'flood'; document.getElementById('adddev').click();")
        wait_until(lambda: wd.script("return window.__flood.done !== null"), done_event, timeout=3600, interval=0.25)
        seconds = time.monotonic() - started
        text = wd.script(f"return document.getElementById('{'remove-log' if REMOVE else 'log'}').textContent")
        what = (f"one {GIANT_MB} MB line" if GIANT_MB else f"{lines} {kind} lines" if lines
                else f"the console's own {kind}")
        # The page keeps the last lines, in order: all of them arrived when the block ends with the
        # script's last line and holds the lines before it without a gap.
        numbers = [int(n) for n in re.findall(r"^\S+ \S+ (\d+) of the node agent$", text, re.M)]
        whole = bool(numbers) and numbers[-1] == lines and numbers == list(range(lines - len(numbers) + 1, lines + 1))
        print(f"{what} in {seconds:.1f} s ({lines / seconds:,.0f} lines/s); "
              f"done: {wd.script('return window.__flood.done')}; {len(text)} characters in the log block, "
              f"{len(numbers)} of the script's lines, the last {numbers[-1] if numbers else None}"
              f"{'' if whole or not lines or GIANT_MB else ', NOT the last lines in order'}", flush=True)
        return whole

    if not STAGED:
        flood(LINES)
        show("after the run", peaks(pid), idle)
        sys.exit(0)

    first = flood(LINES)
    after_first = peaks(pid)
    show(f"after {LINES:,} lines", after_first, idle)
    with open(count_file, "w") as f:
        f.write(f"{2 * LINES}\n")
    wait_until(lambda: wd.script(shown_button), "the add button again")
    second = flood(2 * LINES)
    after_all = peaks(pid)
    show(f"after {3 * LINES:,} lines", after_all, idle)

    failed = not first or not second
    if failed:
        print("VERDICT FAIL lines: the log block does not end with the script's last lines in order")
    for name, peak in after_all.items():
        kind_of = name.split()[0]
        if kind_of not in CEILING_KIB:
            continue
        ceiling = CEILING_KIB[kind_of]
        grown_first = after_first.get(name, -1) - idle.get(name, 0)
        grown_all = peak - idle.get(name, 0)
        flat = peak - after_first.get(name, peak) <= ceiling // 4
        ok = name in idle and name in after_first and grown_first <= ceiling and grown_all <= ceiling and flat
        failed |= not ok
        print(f"VERDICT {'PASS' if ok else 'FAIL'} {name}: peak {grown_first / MIB:+.1f} MiB after {LINES:,} lines, "
              f"{grown_all / MIB:+.1f} MiB after {3 * LINES:,} (ceiling {ceiling // MIB} MiB above idle, "
              f"at most {ceiling // 4 // MIB} MiB more after {3 * LINES:,} than after {LINES:,})")
    sys.exit(1 if failed else 0)
