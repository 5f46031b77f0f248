"""The shell's figures beside a bare WebKitGTK window, in one run, as ratios.

    xvfb-run -a dbus-run-session -- python3 shell_bench.py --app APP --bare BARE --page PAGE_DIR
        [--runs N] [--idle SECONDS] [--events N] [--settings]

Both programs are started by WebKitWebDriver, so both pay the same for being
observed. Per program:
  first paint  from the process's start to the page's first contentful paint
  memory       Pss of the program and every process below it (WebKit's web
               and network processes), once the page has settled
  idle CPU     of the same processes over --idle seconds, with the page's
               4 s poll running (the control panel's own; a 4 s timer that
               touches the DOM in the bare page)
  events/s     from a background thread to a page listener: the app's bridge
               (`__test_emit_burst`, automation builds only) against the bare
               window's one script per event; with the longest gap between two
               animation frames of the page meanwhile
--settings instead compares WebKit settings on the bare window.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import Sandbox, WebDriver, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")

BARE_SCRIPT = """// Stands in for the control panel's script at the same weight, with no bridge:
// a 4 s timer touching the DOM as the status poll does, and a listener hook for
// the event burst.
window.__bench_listeners = [];
window.__bench_event = (e) => { for (const l of window.__bench_listeners) l(e); };
function refresh() {
  const login = document.getElementById("login");
  if (login) login.classList.toggle("hidden", false);
  document.title = "velmora";
}
refresh();
setInterval(refresh, 4000);
"""


def bare_page(page_dir, into):
    """The control panel's document and style sheet with a bridge-free script of the same size."""
    os.makedirs(into)
    for name in ("index.html", "styles.css"):
        shutil.copy(os.path.join(page_dir, name), into)
    size = os.path.getsize(os.path.join(page_dir, "main.js"))
    script = BARE_SCRIPT
    if len(script) < size:
        script += "/*" + "-" * max(0, size - len(script) - 5) + "*/\n"
    with open(os.path.join(into, "main.js"), "w") as f:
        f.write(script)
    return os.path.join(into, "index.html")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
            except OSError:
                pass
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            fields = stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def start_epoch(pid):
    """When the process started, in seconds since the epoch (to one clock tick)."""
    boot = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return boot + int(stat_fields(pid)[19]) / TICKS


def first_paint(wd, pid):
    paint = wait_until(lambda: wd.script(
        "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
        "return p ? performance.timeOrigin + p.startTime : null;"), "the first paint")
    return paint / 1000.0 - start_epoch(pid)


# Both bursts also watch the page's frames: the longest gap between two
# animation frames while events pour in tells whether the window stays live.
WATCH_FRAMES = """
const count = arguments[0]; let seen = 0; const t0 = performance.now();
let gap = 0, last = t0, watching = true;
const frame = (t) => { gap = Math.max(gap, t - last); last = t; if (watching) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const onEvent = () => {
  if (++seen !== count) return;
  watching = false;
  done([count / ((performance.now() - t0) / 1000), Math.max(gap, performance.now() - last)]);
};
"""
APP_BURST = WATCH_FRAMES + """
window.__BRIDGE__.listen('__test_burst', onEvent);
window.__BRIDGE__.invoke('__test_emit_burst', {count: String(count)});
"""
BARE_BURST = WATCH_FRAMES + """
window.__bench_listeners.push(onEvent);
window.webkit.messageHandlers.burst.postMessage(count);
"""


def measure(box, program, args, ready, burst, idle, events):
    wd = WebDriver(box, program, args=args, ready=ready)
    try:
        pid = wait_until(wd.app_pid, "the program's pid")
        figures = {"first paint (s)": first_paint(wd, pid)}
        time.sleep(3)  # let the page and WebKit's processes settle before reading memory
        figures["memory (MiB Pss)"] = pss_kib(process_tree(pid)) / 1024
        if idle:
            before = cpu_ticks(process_tree(pid))
            time.sleep(idle)
            figures["idle CPU (% of a core)"] = 100.0 * (cpu_ticks(process_tree(pid)) - before) / TICKS / idle
        if events:
            wd._request("POST", f"/session/{wd.session}/timeouts", {"script": 300000})
            rate, gap = wd.async_script(burst, events, timeout=300)
            figures["events/s"] = rate
            figures["longest frame gap in the burst (ms)"] = gap
        return figures
    finally:
        wd.end()


def median_figures(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def table(rows, names):
    keys = list(rows[0].keys())
    width = max(len(k) for k in keys)
    print(f"{'':{width}}  " + "  ".join(f"{n:>14}" for n in names))
    for key in keys:
        print(f"{key:{width}}  " + "  ".join(f"{row[key]:>14.3f}" for row in rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--settings", action="store_true")
    opts = parser.parse_args()

    with Sandbox() as box:
        page = bare_page(opts.page, os.path.join(box.root, "bare-page"))
        bare_ready = "return document.readyState === 'complete'"
        if opts.settings:
            variants = {
                "default": [],
                "hw never": ["--hw", "never"],
                "hw always": ["--hw", "always"],
                "cache viewer": ["--cache", "viewer"],
                "never+viewer": ["--hw", "never", "--cache", "viewer"],
            }
            results = {name: [] for name in variants}
            for _ in range(opts.runs):
                for name, flags in variants.items():
                    results[name].append(measure(box, opts.bare, [page, *flags], bare_ready, None, opts.idle, 0))
            table([median_figures(results[n]) for n in variants], list(variants))
            return

        app_runs, bare_runs = [], []
        for _ in range(opts.runs):
            app_runs.append(measure(box, opts.app, [], WebDriver.READY, APP_BURST, opts.idle, opts.events))
            bare_runs.append(measure(box, opts.bare, [page], bare_ready, BARE_BURST, opts.idle, opts.events))
        app, bare = median_figures(app_runs), median_figures(bare_runs)
        ratio = {key: app[key] / bare[key] if bare[key] else float("nan") for key in app}
        print(f"median of {opts.runs} run(s); idle over {opts.idle:.0f} s; {opts.events} events")
        table([app, bare, ratio], ["app", "bare", "app / bare"])


if __name__ == "__main__":
    main()
