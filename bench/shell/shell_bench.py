"""The shell's figures beside a bare WebKitGTK window showing the same page with
the same settings, over interleaved pairs of runs.

    xvfb-run -a dbus-run-session -- python3 shell_bench.py --app APP --bare BARE --probe PROBE
        --page PAGE_DIR [--pairs N] [--settle SECONDS] [--idle SECONDS] [--events N] [--sandbox on|off]
        [--against OTHER_APP ...]

The bare window (bare-window --like-app) shows the control panel's own page
files with the application's web settings and a stand-in bridge that answers
`agent_status` as the application does here; and, natively at the page's
polling rate, it makes the status read a live agent requires (config.yaml and
the pid files read, the system `kill -0` run), with no channel between page
and native code; so the two differ only in what the application adds. Both run under the same window manager (jwm), in the
same home, where a live agent is installed: config.yaml and two pid files
naming two running processes, so the application's status poll finds them.

Each pair runs both programs one after the other, the order alternating from
pair to pair, so that drift on a shared machine falls on both. Per run:
  first paint  from just before the exec to the first frame of the program's
               window whose pixels are not one flat colour, seen from outside
               by paint-probe (the same probe for both programs; neither is
               started by a driver or knows it is watched)
  memory       Pss at --settle seconds after the exec: the program and every
               process below it (WebKit's web and network processes), and
               the program's own process; and their Rss, which other programs
               on the machine that map the same libraries do not move; and
               the private memory of the program's own process
  idle CPU     of the same processes over the following --idle seconds, with
               the page's 4 s status poll running; children the program has
               reaped (the poll's `kill`) count too
  events/s     in a second run of the program started by WebKitWebDriver: a
               background thread emits --events numbered events to a page
               listener (the application's bridge through `__test_emit_burst`,
               test builds only; the bare window one script per event), the
               listener checks their order, and the page's longest gap between
               two animation frames meanwhile; with the CPU time the processes
               spent on it, which a loaded machine changes less than the rate
  log lines/s  the same with --log-lines `install_log` events, each a line
               of text as the installer's output reaches the page, taken by
               the page's own listener into its log view, shown: what an
               install's output costs the page, and its longest frame gap
               (the application only: the bare window, one script per event,
               lays the log out again for every line); and the same again
               with `remove_log` events in the page's removal log
The report gives min / median / max of each figure and the ratio of medians.

--sandbox on (the default) runs both programs' web processes in WebKit's
sandbox, as the application runs where bwrap can make one; off runs both
without it (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS for the application);
cost runs each program both ways in turn and reports, besides the sandboxed
pair, each program with the sandbox against itself without it.

--against OTHER_APP (repeatable) runs another build of the application in the
same rounds, in the application's environment, and reports the application
against it: what one of the application's measures buys is the application
against a build of it without that measure.
"""

import argparse
import json
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import (Failure, Sandbox, WebDriver, comm, end_process, kill_all, live_agent,  # noqa: E402
                     start_window_manager, wait_until)

TICKS = os.sysconf("SC_CLK_TCK")
NODE_ID = "bench-node"
CONSOLE_URL = "https://console.velmora.example"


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


def rollup_kib(pids, fields=("Pss:",)):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.split()[0] in fields)
        except OSError:
            pass
    return total


def pss_kib(pids):
    return rollup_kib(pids)


# Pss splits a shared page among every process on the machine that maps it, so
# other programs using WebKit at the same time lower it (and Uss with it). Rss
# counts every page a process maps whoever else maps it, so other programs do
# not move it. The private pages of the UI process (its heap and other memory
# of its own, and library pages no other process maps) are given beside them.
def rss_kib(pids):
    return rollup_kib(pids, ("Rss:",))


def alive(pid):
    try:
        return stat_fields(pid)[0] != "Z"
    except OSError:
        return False



def cpu_ticks(pids):
    """Per pid: its own CPU time and that of the children it has waited for."""
    ticks = {}
    for pid in pids:
        try:
            fields = stat_fields(pid)
            ticks[pid] = sum(int(fields[i]) for i in (11, 12, 13, 14))
        except OSError:
            pass
    return ticks


def live_agent_status(home):
    """An installed agent whose two processes run: what the status poll reads."""
    procs, agent = live_agent(home, NODE_ID, CONSOLE_URL)
    status = {"installed": True, "running": True, "node_id": NODE_ID, "console_url": CONSOLE_URL,
              "agent_dir": agent, "signed_in": False}
    return procs, json.dumps(status, separators=(",", ":"))


class Probe:
    """One program started by paint-probe; the probe's lines as they come."""

    def __init__(self, box, probe, argv, env=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([probe, "--timeout", "60", "--", *argv], env=env or box.env(),
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True,
                                     text=True)
        self.lines = {}
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)

    def value(self, key, timeout=90):
        deadline = time.monotonic() + timeout
        while key not in self.lines:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                raise Failure(f"paint-probe gave no {key!r} in {timeout} s")
            line = self.proc.stdout.readline()
            if not line:
                raise Failure(f"paint-probe ended before {key!r}: {self.lines}")
            name, _, text = line.strip().partition(" ")
            self.lines[name] = float(text)
        return self.lines[key]

    def end(self):
        self.selector.close()
        end_process(self.proc)
        self.proc.stdout.close()


def measure_quietly(box, probe, argv, env, settle, idle):
    """First paint, memory and idle CPU of one unobserved run."""
    run = Probe(box, probe, argv, env)
    try:
        pid = int(run.value("pid"))
        figures = {"first paint (ms)": run.value("paint"), "window mapped (ms)": run.value("window")}
        time.sleep(max(0.0, run.started + settle - time.monotonic()))
        # A program that has ended would count as no memory at all.
        if not alive(pid):
            raise Failure(f"{argv[0]} ended before its figures were taken")
        tree = process_tree(pid)
        figures["Pss of the tree (MiB)"] = pss_kib(tree) / 1024
        figures["Pss, UI process (MiB)"] = pss_kib([pid]) / 1024
        for name, key in (("WebKitWebProces", "Pss, web process (MiB)"), ("WebKitNetworkPr", "Pss, network (MiB)")):
            figures[key] = pss_kib([p for p in tree if comm(p) == name]) / 1024
        figures["Rss of the tree (MiB)"] = rss_kib(tree) / 1024
        figures["Rss, UI process (MiB)"] = rss_kib([pid]) / 1024
        figures["private, UI process (MiB)"] = rollup_kib([pid], ("Private_Clean:", "Private_Dirty:")) / 1024
        if idle > 0:
            before = cpu_ticks(tree)
            time.sleep(idle)
            after = cpu_ticks(process_tree(pid))
            used = sum(after[p] - before[p] for p in before if p in after)
            figures["idle CPU (% of a core)"] = 100.0 * used / TICKS / idle
        return figures
    finally:
        run.end()


# The page's listener checks the order of the events and watches its frames:
# the longest gap between two animation frames while events pour in tells
# whether the window stays live.
WATCH = """
const count = arguments[0]; let seen = 0, inOrder = true; const t0 = performance.now();
let gap = 0, last = t0, watching = true;
const frame = (t) => { gap = Math.max(gap, t - last); last = t; if (watching) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
window.__BRIDGE__.listen('__test_burst', (e) => {
  if (e.payload.seq !== seen) inOrder = false;
  if (++seen !== count) return;
  watching = false;
  const now = performance.now();
  done([count / ((now - t0) / 1000), Math.max(gap, now - last), inOrder]);
});
"""
APP_BURST = WATCH + "window.__BRIDGE__.invoke('__test_emit_burst', {count: String(count)});"
BARE_BURST = WATCH + "window.webkit.messageHandlers.burst.postMessage(count);"

# The flood of a log view begins once the log has been shown for two frames,
# as it does after the click that shows it; the frames are watched from then.
START_AFTER_SHOWN = """
requestAnimationFrame(() => requestAnimationFrame((t) => {
  t0 = performance.now(); last = t;
  requestAnimationFrame(frame);
  window.__BRIDGE__.invoke('__test_emit_burst', {count: String(count), names: [event], line: text});
}));
"""

# Log lines as a script's output reaches the page: `event` events with the
# lines as payloads, taken by the page's own listener into the log view `log`,
# shown with the panels `shown` (and the page kept busy, so that no status read
# hides it meanwhile); at the end the log must hold the last 399 lines, and
# `ending` after them.
def watch_log(event, text, shown, log, ending):
    return """
const count = arguments[0]; let seen = 0, t0 = 0;
let gap = 0, last = 0, watching = true;
const event = '@EVENT@', text = '@TEXT@';
busy = true;
for (const id of @SHOWN@) document.getElementById(id).classList.remove('hidden');
const frame = (t) => { gap = Math.max(gap, t - last); last = t; if (watching) requestAnimationFrame(frame); };
window.__BRIDGE__.listen(event, () => {
  if (++seen !== count) return;
  queueMicrotask(() => {
    watching = false;
    const now = performance.now();
    const want = Array.from({ length: Math.min(count, 399) }, (_, k) => text + (count - Math.min(count, 399) + k));
    const right = document.getElementById('@LOG@').textContent === want.join('\\n') + '@ENDING@';
    done([count / ((now - t0) / 1000), Math.max(gap, now - last), right]);
  });
});
""".replace("@EVENT@", event).replace("@TEXT@", text).replace("@SHOWN@", json.dumps(shown)) \
        .replace("@LOG@", log).replace("@ENDING@", ending)


# The install log ends each line with a line break; the removal log puts one between lines.
APP_LOG = watch_log("install_log", "installing component of the node agent, a line as long as a usual one: ",
                    ["panel", "add", "log"], "log", "\\n") + START_AFTER_SHOWN
APP_REMOVE_LOG = watch_log("remove_log", "removing a file of the node agent, a line about as long as a usual one: ",
                           ["panel", "controls", "remove-log"], "remove-log", "") + START_AFTER_SHOWN


def measure_events(box, program, args, env, burst, events, log_burst, log_lines, remove_burst=None):
    wd = WebDriver(box, program, args=args, env=env)
    try:
        pid = wait_until(wd.app_pid, "the program's pid")
        time.sleep(1)  # past the first poll
        wd._request("POST", f"/session/{wd.session}/timeouts", {"script": 300000})
        before = cpu_ticks(process_tree(pid))
        rate, gap, in_order = wd.async_script(burst, events, timeout=300)
        after = cpu_ticks(process_tree(pid))
        used = sum(after[p] - before[p] for p in before if p in after) / TICKS
        figures = {"events/s": rate, "CPU of the tree per 100k events (s)": used * 100000 / events,
                   "longest frame gap in the flood (ms)": gap, "events in order (runs)": in_order}
        for burst, lines, text in ((log_burst, "log lines", "log text"),
                                   (remove_burst, "removal lines", "removal text")):
            if not burst or log_lines <= 0:
                continue
            # A fresh page, so the last flood's listener is gone.
            wd._request("POST", f"/session/{wd.session}/refresh", {})
            wait_until(lambda: wd.script(WebDriver.READY), "the page again")
            rate, gap, right = wd.async_script(burst, log_lines, timeout=300)
            figures.update({f"{lines}/s": rate, f"longest frame gap, {lines} (ms)": gap,
                            f"{text} right (runs)": right})
        return figures
    finally:
        wd.end()


def summary(values):
    return min(values), statistics.median(values), max(values)


def report(pairs, idle, events, runs, labels=("application", "bare window")):
    keys = list(runs["app"][0].keys())
    print(f"\n{pairs} interleaved pairs (order alternating); idle CPU over {idle:.0f} s; {events} events per flood\n")
    print(f"| figure | {labels[0]} min / median / max | {labels[1]} min / median / max | ratio of medians |"
          " difference of medians |")
    print("|---|---|---|---|---|")
    for key in keys:
        app = [run[key] for run in runs["app"]]
        bare = [run[key] for run in runs["bare"] if key in run]
        if not bare:
            if isinstance(app[0], bool):
                print(f"| {key} | {sum(app)} of {len(app)} | | | |")
                continue
            digits = 0 if "/s" in key else 1
            print(f"| {key} | {' / '.join(f'{v:.{digits}f}' for v in summary(app))} | | | |")
            continue
        if isinstance(app[0], bool):
            print(f"| {key} | {sum(app)} of {len(app)} | {sum(bare)} of {len(bare)} | | |")
            continue
        a, b = summary(app), summary(bare)
        ratio = a[1] / b[1] if b[1] else float("nan")
        digits = 0 if key.startswith("events/s") else 2 if "CPU" in key else 1
        cells = [" / ".join(f"{v:.{digits}f}" for v in s) for s in (a, b)]
        print(f"| {key} | {cells[0]} | {cells[1]} | {ratio:.3f} | {a[1] - b[1]:+.{digits}f} |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--log-lines", type=int, default=100000)
    parser.add_argument("--sandbox", choices=["on", "off", "cost"], default="on")
    parser.add_argument("--against", action="append", default=[])
    opts = parser.parse_args()
    sandboxed = opts.sandbox != "off"

    with Sandbox() as box:
        start_window_manager(box)
        agents, status = live_agent_status(box.home)
        try:
            page = os.path.join(box.root, "page")
            shutil.copytree(opts.page, page)
            bare = [opts.bare, os.path.join(page, "index.html"), "--like-app", "--status", status, "--agent",
                    os.path.join(box.home, ".norvik-agent")]
            programs = {
                "app": ([opts.app], box.env() if sandboxed else box.env(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1"),
                        APP_BURST, APP_LOG, APP_REMOVE_LOG),
                "bare": (bare + ["--sandbox"] if sandboxed else bare, box.env(), BARE_BURST, None, None),
            }
            if opts.sandbox == "cost":
                programs["app off"] = ([opts.app], box.env(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1"), APP_BURST,
                                       APP_LOG, APP_REMOVE_LOG)
                programs["bare off"] = (bare, box.env(), BARE_BURST, None, None)
            for other in opts.against:
                programs[other] = ([other], *programs["app"][1:])
            # One unmeasured start of each first: the session's accessibility
            # bus and the file cache are then warm for every measured run.
            for argv, env, _, _, _ in programs.values():
                warm = Probe(box, opts.probe, argv, env)
                try:
                    warm.value("paint")
                finally:
                    warm.end()
            runs = {name: [] for name in programs}
            names = list(programs)
            for pair in range(opts.pairs):
                # Each program in turn, the order turned round from one round to the next.
                for name in names[pair % len(names):] + names[:pair % len(names)]:
                    argv, env, burst, log_burst, remove_burst = programs[name]
                    figures = measure_quietly(box, opts.probe, argv, env, opts.settle, opts.idle)
                    if opts.events > 0:
                        figures.update(measure_events(box, argv[0], argv[1:], env, burst, opts.events, log_burst,
                                                      opts.log_lines, remove_burst))
                    runs[name].append(figures)
                    print(f"pair {pair + 1} {name}: " + ", ".join(f"{k} {v:.2f}" if not isinstance(v, bool)
                                                                  else f"{k} {v}" for k, v in figures.items()),
                          flush=True)
            print(f"\nweb processes {'in' if sandboxed else 'without'} WebKit's sandbox")
            report(opts.pairs, opts.idle, opts.events, runs)
            if opts.sandbox == "cost":
                for name in ("app", "bare"):
                    print(f"\nthe sandbox's cost: {name} with it and without it")
                    report(opts.pairs, opts.idle, opts.events, {"app": runs[name], "bare": runs[f"{name} off"]},
                           ("sandboxed", "unsandboxed"))
            for other in opts.against:
                print(f"\nthe application against {other}")
                report(opts.pairs, opts.idle, opts.events, {"app": runs["app"], "bare": runs[other]},
                       ("application", os.path.basename(other)))
        finally:
            kill_all(agents)


if __name__ == "__main__":
    main()
