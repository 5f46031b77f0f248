"""First paint of the application natively under Wayland beside X11, on the
same machine in the same run.

    xvfb-run -a dbus-run-session -- python3 wayland_paint.py --app APP [--runs N]

X11 is the Xvfb display; Wayland is weston's headless backend with the pixman
renderer, its clients given no X display. Both starts go through
WebKitWebDriver (the application must be a test build), the two alternating
from run to run so that drift on a shared machine falls on both. First paint
is from the process's start to the page's first contentful paint, as the page
itself reports it.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import Sandbox, WebDriver, Weston, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def start_epoch(pid):
    """When the process started, in seconds since the epoch (to one clock tick)."""
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19])
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME) + started / TICKS


def first_paint(box, app, env):
    wd = WebDriver(box, app, env=env)
    try:
        pid = wait_until(wd.app_pid, "the application's pid")
        paint = wait_until(lambda: wd.script(
            "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
            "return p ? performance.timeOrigin + p.startTime : null;"), "the first paint")
        return paint / 1000.0 - start_epoch(pid)
    finally:
        wd.end()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=5)
    opts = parser.parse_args()

    results = {"X11 (Xvfb)": [], "Wayland (weston)": []}
    with Sandbox() as box:
        weston = Weston(box)
        for run in range(opts.runs):
            order = list(results) if run % 2 == 0 else list(reversed(results))
            for name in order:
                env = weston.env() if name.startswith("Wayland") else box.env(WAYLAND_DISPLAY=None)
                results[name].append(first_paint(box, opts.app, env))
    print(f"first paint in seconds from exec, {opts.runs} runs each: min / median / max")
    for name, values in results.items():
        print(f"  {name:18} {min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}")
    x11, wayland = (statistics.median(v) for v in results.values())
    print(f"  Wayland / X11      {wayland / x11:.2f}")


if __name__ == "__main__":
    main()
