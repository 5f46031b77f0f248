#!/usr/bin/env python3
"""Drives bridge-driver against velmora-local-console through full cycles of the
command set and watches the driver for leaks.

One cycle: sign in, status, add this device with the console's real install
script, start, status, stop, status, remove the device (its real uninstall
script), sign out, status. Everything runs in a throwaway HOME.

Printed at the start, after the first cycle and at the end: the driver's open
descriptors, threads, child processes, zombie children and resident memory
(from /proc). With --check the run fails when descriptors, threads or zombies
at the end exceed the figures after the first cycle.

    tests/soak/soak.py [--cycles N] [--build DIR] [--check]
"""

import argparse
import json
import os
import queue
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

EMAIL = "soak@velmora.example"
CALL_TIMEOUT = 60
JOB_TIMEOUT = 300


class Failure(Exception):
    pass


class Driver:
    """bridge-driver over its line protocol: answers in order, events kept aside."""

    def __init__(self, path, env):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=env["HOME"])
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def _next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("the driver gave no answer in time")
        try:
            line = self.lines.get(timeout=left)
        except queue.Empty:
            raise Failure("the driver gave no answer in time") from None
        if line is None:
            raise Failure("the driver ended")
        return line

    def call(self, name, args=None):
        # The page's call text: the arguments' JSON, a line break, the name.
        msg = {"call": json.dumps(args) + "\n" + name}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + CALL_TIMEOUT
        while True:
            line = self._next(deadline)
            if "event" in line:
                self.events.append(line)
                continue
            answer = line.get("answer", {})
            if not answer.get("ok"):
                raise Failure(f"{name}: {answer.get('error', line)}")
            return answer["value"]

    def wait_event(self, name, timeout=JOB_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    del self.events[i]
                    return e["payload"]
            self.events.append(self._next(deadline))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def children(pid):
    """(children, zombies) among the processes whose parent is `pid`."""
    count = zombies = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            count += 1
            zombies += fields[0] == "Z"
    return count, zombies


def figures(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    kids, zombies = children(pid)
    return {
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(status["Threads"]),
        "children": kids,
        "zombies": zombies,
        "rss_kb": int(status["VmRSS"].split()[0]),
    }


def settled(pid, baseline):
    """The figures once the work of the last cycle has wound down: threads that
    reap stopped agents and jobs that have just sent their last event end a
    moment later. Without a baseline, waits (up to 10 s) until no child is left
    and three readings in a row agree; with one, until the figures are back at
    or below it."""
    deadline = time.monotonic() + 10
    keys = ("descriptors", "threads", "children", "zombies")
    last, same = None, 0
    while True:
        now = figures(pid)
        if time.monotonic() > deadline:
            return now
        if baseline is not None:
            if all(now[k] <= baseline[k] for k in keys):
                return now
        else:
            same = same + 1 if last is not None and all(now[k] == last[k] for k in keys) else 0
            if now["children"] == 0 and same >= 2:
                return now
            last = now
        time.sleep(0.1)


def show(label, f, elapsed):
    print(f"{label:<18} descriptors {f['descriptors']:>4}  threads {f['threads']:>3}  children {f['children']:>3}  "
          f"zombies {f['zombies']:>3}  rss {f['rss_kb']:>7} kB  ({elapsed:.1f} s)", flush=True)


def expect(what, actual, wanted):
    if actual != wanted:
        raise Failure(f"{what}: {actual!r}, expected {wanted!r}")


def cycle(driver, console_url, password, n):
    expect("login", driver.call("login", {"consoleUrl": console_url, "email": EMAIL, "password": password}), None)
    expect("login_done", driver.wait_event("login_done"), {"ok": True})
    expect("signed in", driver.call("agent_status")["signed_in"], True)

    expect("add_device", driver.call("add_device", {"name": f"soak box {n}"}), None)
    expect("add_device_done", driver.wait_event("add_device_done"), {"ok": True})
    status = driver.call("agent_status")
    expect("installed", status["installed"], True)

    expect("agent_start", driver.call("agent_start"), None)
    expect("running", driver.call("agent_status")["running"], True)
    expect("agent_stop", driver.call("agent_stop"), None)
    expect("running after stop", driver.call("agent_status")["running"], False)

    expect("remove_device", driver.call("remove_device"), None)
    expect("remove_device_done", driver.wait_event("remove_device_done"), {"ok": True})
    expect("logout", driver.call("logout"), None)
    status = driver.call("agent_status")
    expect("installed after removal", status["installed"], False)
    expect("signed in after logout", status["signed_in"], False)
    # The log lines of this cycle are not needed any more.
    driver.events.clear()


def stop_leftover_agent(home):
    """After a failed cycle: the agent's processes must not outlive the run."""
    for name in ("agent.pid", "gateway.pid"):
        try:
            with open(os.path.join(home, ".norvik-agent", name)) as f:
                os.kill(int(f.read().strip()), 15)
        except (OSError, ValueError):
            pass


def start_console(path, accounts, env):
    console = subprocess.Popen([path, "--accounts-file", accounts], stdout=subprocess.PIPE, env=env)
    first = console.stdout.readline().decode().strip()
    if not first.startswith("listening on "):
        console.kill()
        raise Failure(f"the local console did not start: {first!r}")
    return console, first[len("listening on "):]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=50)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("--check", action="store_true",
                        help="fail on any growth in descriptors, threads or zombies after the first cycle")
    opts = parser.parse_args()

    driver_path = os.path.join(opts.build, "bin", "bridge-driver")
    console_path = os.path.join(opts.build, "bin", "velmora-local-console")
    for p in (driver_path, console_path):
        if not os.access(p, os.X_OK):
            sys.exit(f"soak: {p} is missing: build the test preset first")

    work = tempfile.mkdtemp(prefix="velmora-soak-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    password = secrets.token_urlsafe(16)
    accounts = os.path.join(work, "accounts")
    with open(accounts, "w") as f:
        f.write(f"{EMAIL}:{password}\n")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["HOME"] = home

    console = driver = None
    started = time.monotonic()
    try:
        console, console_url = start_console(console_path, accounts, env)
        driver = Driver(driver_path, env)
        driver.call("agent_status")  # the driver is up and has answered once
        pid = driver.proc.pid
        show("start", figures(pid), 0)
        after_first = None
        for n in range(1, opts.cycles + 1):
            cycle(driver, console_url, password, n)
            if n == 1:
                after_first = settled(pid, None)
                show("after cycle 1", after_first, time.monotonic() - started)
        end = settled(pid, after_first)
        elapsed = time.monotonic() - started
        show(f"after cycle {opts.cycles}", end, elapsed)
        growth = 100.0 * (end["rss_kb"] - after_first["rss_kb"]) / after_first["rss_kb"]
        print(f"{opts.cycles} cycles in {elapsed:.0f} s ({elapsed / opts.cycles:.2f} s a cycle); "
              f"resident memory {growth:+.1f} % since cycle 1", flush=True)
        if opts.check:
            grown = [k for k in ("descriptors", "threads", "zombies") if end[k] > after_first[k]]
            if grown:
                raise Failure("grew since the first cycle: " + ", ".join(grown))
    except Failure as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            driver.close()
        if console is not None:
            console.terminate()
            console.wait()
        stop_leftover_agent(home)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
