"""A long run of the real application: what a day of the page's 4 s status
poll and many sign-ins cost the window, sped up.

    xvfb-run -a dbus-run-session -- python3 app_longrun.py APP LOCAL_CONSOLE [--calls N] [--cycles N]

With a live agent installed (config.yaml and two pid files naming running
processes, so every status read finds them and checks them), the page's own
`invoke('agent_status')` is called in a loop through WebKitWebDriver: --calls
times (20,000 by default, what the page does in about 22 hours) after a
warm-up of 500 calls and 5 cycles (the first sign-in loads the HTTPS
client), then --cycles sign-in / sign-out cycles (200 by default) through the
page's own fields and buttons against velmora-local-console. Every 1,000
calls and every 50 cycles it prints the UI and web processes' Pss, open
descriptors and threads, and the UI process's children, then their growth
since the warm-up and the UI process's descriptors opened since then.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guitest import (Sandbox, WebDriver, children, kill_all, live_agent, start_window_manager,  # noqa: E402
                     wait_until, web_processes)

WARM_UP = 500
WARM_UP_CYCLES = 5
WARM_UP_SECONDS = 20
STEP = 1000
CYCLE_STEP = 50


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def sample(ui, web):
    return {
        "UI Pss": pss_kib(ui) / 1024, "web Pss": pss_kib(web) / 1024,
        "UI fds": len(os.listdir(f"/proc/{ui}/fd")), "web fds": len(os.listdir(f"/proc/{web}/fd")),
        "UI threads": status_value(ui, "Threads"), "web threads": status_value(web, "Threads"),
        "UI children": len(children(ui)),
    }


def row(label, figures):
    return (f"| {label} | {figures['UI Pss']:.2f} | {figures['web Pss']:.2f} | {figures['UI fds']} | "
            f"{figures['web fds']} | {figures['UI threads']} | {figures['web threads']} | {figures['UI children']} |")


# The page's own call path: the bridge's invoke, one call after the other as
# the poll makes them, without waiting 4 s in between.
CALLS = """
const n = arguments[0]; let bad = 0;
(async () => {
  for (let i = 0; i < n; i++) {
    const s = await window.__BRIDGE__.invoke('agent_status');
    if (!s || s.installed !== true || s.running !== true) bad++;
  }
  done(bad);
})().catch((e) => done('failed: ' + e));
"""

# One sign-in and sign-out as the user makes them: the fields filled, the
# buttons clicked, each step awaited on the page.
CYCLES = """
const n = arguments[0]; const $ = (id) => document.getElementById(id);
const until = (test) => new Promise((resolve, reject) => {
  const t0 = performance.now();
  const look = () => test() ? resolve() : performance.now() - t0 > 30000 ? reject('stuck') : setTimeout(look, 5);
  look();
});
(async () => {
  for (let i = 0; i < n; i++) {
    await until(() => !$('login').classList.contains('hidden') && !$('signin').disabled);
    $('email').value = 'a@example.com'; $('password').value = 'pw';
    $('signin').click();
    await until(() => !$('panel').classList.contains('hidden'));
    $('signout').click();
    await until(() => !$('login').classList.contains('hidden'));
  }
  done(0);
})().catch((e) => done('failed: ' + e));
"""


def fd_targets(pid):
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}").split("[")[0])
        except OSError:
            pass
    return sorted(targets)


def difference(before, after):
    """What the second list of descriptor targets adds to the first, and lacks."""
    gone, added = list(before), []
    for target in after:
        if target in gone:
            gone.remove(target)
        else:
            added.append(target)
    return added, gone


def set_up_sign_in(wd, url):
    """Points the page's sign-in button at the local console."""
    # The page signs in to the console it was built for: the button is
    # pointed at the local console, on a port of its own, so that no test
    # using the page's console port is disturbed; the rest of each cycle is
    # the page's own.
    wd.script("""
        const url = arguments[0], invoke = window.__BRIDGE__.invoke;
        document.getElementById('signin').addEventListener('click', (event) => {
          event.stopImmediatePropagation();
          const b = document.getElementById('signin');
          b.disabled = true; b.textContent = 'Signing in…';
          invoke('login', {consoleUrl: url, email: document.getElementById('email').value,
                           password: document.getElementById('password').value}).catch(() => {});
        }, true);
        """, url)


def calls(wd, n):
    bad = wd.async_script(CALLS, n, timeout=3600)
    if bad != 0:
        raise SystemExit(f"status calls: {bad}")


def cycles(wd, n):
    result = wd.async_script(CYCLES, n, timeout=3600)
    if result != 0:
        raise SystemExit(f"sign-in cycles: {result}")


def growth(label, figures, warm):
    keys = ("UI fds", "web fds", "UI threads", "web threads", "UI children")
    return (f"growth since the warm-up, {label}: UI Pss {figures['UI Pss'] - warm['UI Pss']:+.2f} MiB, "
            f"web Pss {figures['web Pss'] - warm['web Pss']:+.2f} MiB, "
            + ", ".join(f"{key} {figures[key] - warm[key]:+d}" for key in keys))


def in_steps(work, step, total, ui, web, before, label):
    """Does work(step) until total is done, a row of figures after each step;
    returns the last figures (before, when there was no step) and the seconds taken."""
    figures, started = before, time.monotonic()
    for done in range(step, total + 1, step):
        work(step)
        time.sleep(0.5)
        figures = sample(ui, web)
        print(row(label(done), figures), flush=True)
    return figures, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("console")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--cycles", type=int, default=200)
    opts = parser.parse_args()

    with Sandbox() as box:
        start_window_manager(box)
        console = box.start([opts.console, "--account", "a@example.com:pw"], name="console")
        wait_until(lambda: os.path.getsize(console.log.name) > 0, "the local console")
        with open(console.log.name) as f:
            url = f.readline().split()[-1]
        agents, _ = live_agent(box.home, "longrun-node", url)
        try:
            wd = WebDriver(box, opts.app)
            wd._request("POST", f"/session/{wd.session}/timeouts", {"script": 3600000})
            ui = wait_until(wd.app_pid, "the program's pid")
            web = wait_until(lambda: next(iter(web_processes(ui)), None), "the web process")
            launched = time.monotonic()
            set_up_sign_in(wd, url)
            calls(wd, WARM_UP)
            cycles(wd, WARM_UP_CYCLES)
            # WebKit's memory pressure monitor opens its files for good some
            # seconds after the start: the warm-up lasts past that.
            time.sleep(max(1.0, launched + WARM_UP_SECONDS - time.monotonic()))
            warm = sample(ui, web)
            warm_fds = fd_targets(ui)
            print("| after | UI Pss (MiB) | web Pss (MiB) | UI fds | web fds | UI threads | web threads |"
                  " UI children |")
            print("|---|---|---|---|---|---|---|---|")
            print(row(f"warm-up ({WARM_UP} calls, {WARM_UP_CYCLES} cycles)", warm), flush=True)
            after_calls, seconds = in_steps(lambda n: calls(wd, n), STEP, opts.calls, ui, web, warm,
                                            lambda done: f"{done} calls")
            after_cycles, cycle_seconds = in_steps(lambda n: cycles(wd, n), CYCLE_STEP, opts.cycles, ui, web,
                                                   after_calls, lambda done: f"{opts.calls} calls, {done} cycles")

            print(f"\n{opts.calls} status calls in {seconds:.1f} s ({opts.calls / max(seconds, 1e-9):.0f} calls/s), "
                  f"{opts.cycles} sign-in / sign-out cycles in {cycle_seconds:.1f} s")
            print(growth(f"after {opts.calls} calls", after_calls, warm))
            print(growth("after the cycles", after_cycles, warm))
            added, gone = difference(warm_fds, fd_targets(ui))
            print(f"UI descriptors opened since the warm-up and still open: {added or 'none'}; "
                  f"closed since: {gone or 'none'}")
            wd.end()
        finally:
            kill_all(agents)


if __name__ == "__main__":
    main()
