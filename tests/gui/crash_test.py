"""The application killed (SIGKILL) in the middle of an install, then started
again: the new window comes up and shows what the agent home holds, and
nothing of the first run is left holding the home's files open.

    crash_test.py APP LOCAL_CONSOLE
"""

import os
import re
import signal
import sys

from guitest import Sandbox, WebDriver, check, main, output_of, wait_until

APP, CONSOLE = sys.argv[1], sys.argv[2]
EMAIL, PASSWORD = "crash@velmora.example", "crash: 1"

# An installer that gets as far as writing the agent's configuration, then
# keeps a file in the agent home open while it goes on for a long time.
SLOW_INSTALLER = """#!/bin/bash
agent="$HOME/.norvik-agent"
mkdir -p "$agent"
echo "installing into $agent"
printf 'node_id: "n-half"\\nconsole_url: "http://127.0.0.1:9"\\n' > "$agent/config.yaml"
exec 3> "$agent/install-progress"
echo "half way" >&3
echo "half way there"
sleep 300
echo "done" >&3
"""


def holders(home):
    """(pid, path) of every open descriptor and working folder under home, in any process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            links = [os.readlink(f"/proc/{entry}/cwd")]
            links += [os.readlink(f"/proc/{entry}/fd/{fd}") for fd in os.listdir(f"/proc/{entry}/fd")]
        except OSError:
            continue
        found += [(int(entry), link) for link in links if link == home or link.startswith(home + "/")]
    return found


def test_killed_mid_install_then_started_again():
    with Sandbox() as box:
        installer = os.path.join(box.root, "install.sh")
        with open(installer, "w") as f:
            f.write(SLOW_INSTALLER)
        accounts = os.path.join(box.root, "accounts")
        with open(accounts, "w") as f:
            f.write(f"{EMAIL}:{PASSWORD}\n")
        console = box.start([CONSOLE, "--port", "0", "--accounts-file", accounts, "--install-script", installer],
                            name="console")
        origin = wait_until(lambda: re.search(r"listening on (http://127\.0\.0\.1:\d+)", output_of(console)),
                            "the local console").group(1)
        agent = os.path.join(box.home, ".norvik-agent")

        first = WebDriver(box, APP)
        pid = wait_until(first.app_pid, "the application's pid")
        first.script("window.__seen = []; window.__BRIDGE__.listen('login_done', (e) => window.__seen.push(e.payload));")
        first.invoke("login", {"consoleUrl": origin, "email": EMAIL, "password": PASSWORD})
        wait_until(lambda: first.script("return window.__seen.length"), "login_done", timeout=60)
        check(first.script("return window.__seen") == [{"ok": True}], "the sign-in failed")
        check(first.invoke("add_device", {"name": "crash desk"}) == {"ok": None}, "add_device")
        wait_until(lambda: os.path.exists(os.path.join(agent, "install-progress")), "the install half way",
                   timeout=60)
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), "the application to be gone")
        # The installer and everything it started go with the application's terminal.
        wait_until(lambda: not holders(box.home), "nothing to hold the home's files open")
        with open(os.path.join(agent, "install-progress")) as f:
            check(f.read() == "half way\n", "the installer went on")

        with WebDriver(box, APP) as second:
            status = second.invoke("agent_status")["ok"]
            check(status["installed"] is True and status["running"] is False and status["node_id"] == "n-half"
                  and status["signed_in"] is False, f"agent_status after the crash: {status}")
            # What the user sees: the sign-in card, as at every start.
            wait_until(lambda: second.script("return !document.getElementById('signin').closest('.hidden')"),
                       "the sign-in card")


main([test_killed_mid_install_then_started_again])
