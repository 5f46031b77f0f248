"""Faults of the disk under the agent home, injected in a private mount
namespace (the test runs as root; nothing outside the namespace changes),
with the command handler driven through bridge-driver as the page drives it.

    faults_test.py BRIDGE_DRIVER

Each case runs a script in its own namespace: it mounts the fault over the
agent home, feeds bridge-driver the page's calls under a time limit, and then
lists what the home holds.
"""

import json
import os
import random
import subprocess
import sys

from guitest import Sandbox, check, driver_line, main, wait_until

DRIVER = sys.argv[1]
LIMIT = 60  # seconds any one command sequence may take; the commands themselves are brief


def seed_agent_home(box, marker):
    """An installed agent whose interpreter stays running with a marker on its command line."""
    seed = os.path.join(box.root, "seed")
    os.makedirs(os.path.join(seed, "venv", "bin"))
    with open(os.path.join(seed, "config.yaml"), "w") as f:
        f.write("node_id: n-fault\n")
    with open(os.path.join(seed, "venv", "bin", "python"), "w") as f:
        f.write(f"#!/bin/sh\nexec sleep {marker}\n")
    os.chmod(os.path.join(seed, "venv", "bin", "python"), 0o755)
    return seed


def marked_processes(marker):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read() == f"sleep\0{marker}\0".encode():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def end_marked(marker):
    for pid in marked_processes(marker):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def in_namespace(box, setup, calls, gone=None):
    """Runs setup (shell text, with $AGENT the agent home and $SEED its seed) in a new mount
    namespace, then bridge-driver with the calls ("settle": wait, up to 30 s, until the process
    `gone` has ended and been reaped, before the next call);
    (driver's exit status, answers, files left, pid files' text)."""
    agent = os.path.join(box.home, ".norvik-agent")
    os.makedirs(agent, exist_ok=True)
    script = f"""set -e
{setup}
set +e
printf '%s\\n' "$CALLS" | while read -r call; do
  if [ "$call" = settle ]; then
    i=0
    while [ -n "$GONE" ] && [ -e "/proc/$GONE" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  else
    printf '%s\\n' "$call"
  fi
done | timeout {LIMIT} "$DRIVER" > "$OUT"
echo "status $?" >> "$OUT"
echo "--files" >> "$OUT"
ls -A "$AGENT" >> "$OUT"
for f in "$AGENT"/*.pid; do [ -e "$f" ] && {{ echo "--pid $(basename "$f")"; cat "$f"; echo; }} >> "$OUT"; done
true
"""
    out = os.path.join(box.root, "out")
    env = box.env(AGENT=agent, SEED=os.path.join(box.root, "seed"), DRIVER=DRIVER, OUT=out, GONE=str(gone or ""),
                  CALLS="\n".join(c if c == "settle" else driver_line(c) for c in calls))
    done = subprocess.run(["unshare", "--mount", "--", "sh", "-c", script], env=env, capture_output=True, text=True,
                          timeout=LIMIT + 30)
    check(done.returncode == 0, f"the fault could not be set up: {done.stderr}")
    with open(out) as f:
        text = f.read()
    answers_text, _, rest = text.partition("status ")
    status, _, listing = rest.partition("\n--files\n")
    files, _, pids = listing.partition("--pid ")
    answers = [json.loads(line) for line in answers_text.splitlines()]
    return int(status), answers, files.split(), "--pid " + pids if pids else ""


def test_start_on_a_full_file_system():
    """The agent home on a full tmpfs: Start fails with the system's text, and leaves no pid
    file, no half-written one and no process the status would not see."""
    with Sandbox() as box:
        marker = str(random.randrange(10**6, 10**7))
        seed_agent_home(box, marker)
        try:
            status, answers, files, pids = in_namespace(box, """
mount -t tmpfs -o size=256k tmpfs "$AGENT"
cp -a "$SEED/." "$AGENT/"
dd if=/dev/zero of="$AGENT/filler" bs=4096 2>/dev/null || true
""", ["agent_start", "agent_status"])
            check(status == 0, f"bridge-driver ended with {status}: {answers}")
            check(answers[0] == {"answer": {"ok": False, "error": "No space left on device (os error 28)"}},
                  f"agent_start: {answers[0]}")
            status = answers[1]["answer"]["value"]
            check(status["installed"] is True and status["running"] is False,
                  f"agent_status after it: {answers[1]}")
            check(pids == "", f"pid files left: {pids}")
            check(sorted(files) == ["agent.log", "config.yaml", "filler", "venv"], f"files left: {files}")
            # Ended with TERM by the application; it may take a moment to go.
            wait_until(lambda: marked_processes(marker) == [], "the started agent to end", timeout=30)
        finally:
            end_marked(marker)


def test_start_stop_and_status_on_a_read_only_home():
    """The agent home read-only: every command answers at once, with the system's text where
    it fails; the status stays true to what runs."""
    with Sandbox() as box:
        marker = str(random.randrange(10**6, 10**7))
        seed_agent_home(box, marker)
        # A running agent process, not this test's child: whoever reaps it, it is not a zombie of ours.
        live = int(subprocess.run(["sh", "-c", f"setsid sleep {marker} > /dev/null 2>&1 & echo $!"],
                                  capture_output=True, text=True, check=True).stdout)
        try:
            with open(os.path.join(box.root, "seed", "agent.pid"), "w") as f:
                f.write(f"{live}\n")
            read_only = """
mount --bind "$SEED" "$AGENT"
mount -o remount,bind,ro "$AGENT"
"""
            status, answers, files, pids = in_namespace(box, read_only,
                                                        ["agent_status", "agent_start", "agent_status", "agent_stop",
                                                         "settle", "agent_status"], live)
            check(status == 0, f"bridge-driver ended with {status} (a time limit of {LIMIT} s): {answers}")
            first, start, second, stop, last = answers
            check(first["answer"]["value"]["running"] is True, f"agent_status: {first}")
            check(start == {"answer": {"ok": False, "error": "Read-only file system (os error 30)"}},
                  f"agent_start: {start}")
            check(second["answer"]["value"]["running"] is True, f"agent_status after Start: {second}")
            # Stop signals the process (and, as ever, does not wait for it to end); its pid
            # file stays, as it cannot be removed.
            check(stop == {"answer": {"ok": True, "value": None}}, f"agent_stop: {stop}")
            check(last["answer"]["value"]["running"] is False, f"agent_status after Stop: {last}")
            check(f"--pid agent.pid\n{live}" in pids, f"pid files: {pids}")
            wait_until(lambda: marked_processes(marker) == [], "the agent process to end after Stop", timeout=30)
        finally:
            end_marked(marker)


main([test_start_on_a_full_file_system, test_start_stop_and_status_on_a_read_only_home])
