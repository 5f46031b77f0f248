"""The desktop's notifications as a real notification server (dunst, on the test's session bus and
display) receives them, and what their clicks do; the window driven through WebKitWebDriver under a
window manager, another window taking the focus from it.

    notify_test.py APP LOCAL_CONSOLE
"""

import json
import os
import re
import subprocess
import sys
import time

from guitest import (Sandbox, WebDriver, active_window, check, live_agent, kill_all, main, output_of, run,
                     start_other_window, start_window_manager, stop_agents, wait_main_window, wait_until)

APP, CONSOLE = sys.argv[1], sys.argv[2]
EMAIL, PASSWORD = "notify@velmora.example", "notify: 1"
POLL_S = 4.0  # the page reads the agent's status this often

FAILING_INSTALLER = """#!/bin/bash
echo "norvik agent installer"
echo "error: no room for the agent"
exit 1
"""

# Every notification stays until closed, so what arrived can be counted; the context menu's
# choice (dunst hands its lines to a dmenu-like program) is the line whose action is named in
# VELMORA_CHOOSE, and every menu offered is kept.
DUNSTRC = """[global]
    dmenu = {choose}
    history_length = 100
    idle_threshold = 0
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""
CHOOSE = """#!/bin/sh
menu=$(cat)
printf '%s\\n--\\n' "$menu" >> '{menus}'
printf '%s\\n' "$menu" | grep -m1 "^#$(cat '{wanted}') ("
"""


class Dunst:
    """dunst on the test's bus and display: what it shows and what it has shown."""

    def __init__(self, box):
        self.menus = os.path.join(box.root, "menus.txt")
        self.wanted = os.path.join(box.root, "wanted.txt")
        choose = os.path.join(box.root, "choose")
        with open(choose, "w") as f:
            f.write(CHOOSE.format(menus=self.menus, wanted=self.wanted))
        os.chmod(choose, 0o755)
        config = os.path.join(box.root, "dunstrc")
        with open(config, "w") as f:
            f.write(DUNSTRC.format(choose=choose))
        self.proc = box.start(["dunst", "-config", config], name="dunst")
        # Asked without starting it: the bus would start another dunst on demand.
        wait_until(lambda: "(true,)" in run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                             "--object-path", "/org/freedesktop/DBus", "--method",
                                             "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"]),
                   "dunst on the bus")

    def displayed(self):
        return int(run(["dunstctl", "count", "displayed"]).strip() or -1)

    def history(self):
        """(summary, body) of every notification closed so far, oldest first."""
        shown = json.loads(run(["dunstctl", "history"]) or '{"data": [[]]}')["data"][0]
        return [(n["summary"]["data"], n["body"]["data"]) for n in sorted(shown, key=lambda n: n["id"]["data"])]

    def close_all(self):
        """Closes every notification shown; (summary, body) of those, oldest first."""
        before = len(self.history())
        run(["dunstctl", "close-all"])
        time.sleep(0.3)
        return self.history()[before:]

    def choose(self, action):
        """Picks the action of that label in the context menu of what is shown; the menu's lines."""
        with open(self.wanted, "w") as f:
            f.write(action)
        open(self.menus, "a").close()
        offered = os.path.getsize(self.menus)
        run(["dunstctl", "context"])
        wait_until(lambda: os.path.getsize(self.menus) > offered, "dunst's context menu")
        with open(self.menus) as f:
            f.seek(offered)
            return f.read().split("\n--\n")[0].splitlines()


def page_text(wd, element):
    return wd.script("return document.getElementById(arguments[0]).textContent;", element)


def sign_in(wd, origin):
    wd.script("if (!window.__logins) window.__BRIDGE__.listen('login_done', (e) => window.__logins.push(e.payload));"
              "window.__logins = [];")
    wd.invoke("login", {"consoleUrl": origin, "email": EMAIL, "password": PASSWORD})
    wait_until(lambda: wd.script("return window.__logins.length"), "login_done", timeout=60)
    logins = wd.script("return window.__logins")
    check(logins == [{"ok": True}], f"the sign-in to {origin}: {logins}")
    wait_until(lambda: wd.script("return !document.getElementById('panel').classList.contains('hidden')"),
               "the panel")


def press(wd, button):
    """A click on the page's button, as the page takes it; the window's focus stays where it is."""
    wd.script("document.getElementById(arguments[0]).click();", button)


def add_device(wd, name):
    wd.script("document.getElementById('devname').value = arguments[0];", name)
    press(wd, "adddev")
    wait_until(lambda: page_text(wd, "adddev") == "Add this device", "the install to end", timeout=60)


def console_at(box, name, *args):
    accounts = os.path.join(box.root, f"accounts-{name}")
    with open(accounts, "w") as f:
        f.write(f"{EMAIL}:{PASSWORD}\n")
    console = box.start([CONSOLE, "--port", "0", "--accounts-file", accounts, *args], name=f"console-{name}")
    return wait_until(lambda: re.search(r"listening on (http://127\.0\.0\.1:\d+)", output_of(console)),
                      "the local console").group(1)


def live(home):
    """Whether the agent's processes, by their pid files, run."""
    try:
        for name in ("agent", "gateway"):
            with open(os.path.join(home, ".norvik-agent", f"{name}.pid")) as f:
                os.kill(int(f.read().strip()), 0)
        return True
    except (OSError, ValueError):
        return False


def no_new_notification(dunst, shown_before, why):
    """Nothing arrives within a status read and a moment after it."""
    time.sleep(1.5)
    check(dunst.displayed() == 0 and len(dunst.history()) == shown_before,
          f"{why}: a notification came: {dunst.close_all() or dunst.history()[shown_before:]}")


def test_notifications_while_the_window_is_behind():
    with Sandbox() as box:
        failing = os.path.join(box.root, "failing-install.sh")
        with open(failing, "w") as f:
            f.write(FAILING_INSTALLER)
        broken = console_at(box, "broken", "--install-script", failing)
        working = console_at(box, "working")
        start_window_manager(box)
        dunst = Dunst(box)
        with WebDriver(box, APP) as wd:
            window = wait_main_window()
            run(["xdotool", "windowactivate", str(window)])
            wait_until(lambda: active_window() == window, "the window to be active")
            sign_in(wd, broken)
            other = start_other_window(box)
            other_window = active_window()

            # Installs ended while another window is active: one notification each; a failure
            # says the page's own error text.
            add_device(wd, "notify desk")
            error = page_text(wd, "add-err")
            check(error, "the failed install shows no error")
            wait_until(lambda: dunst.displayed() == 1, "the failed install's notification")
            check(dunst.close_all() == [("Install failed", error)], f"after the failed install: {dunst.history()}")
            wd.invoke("logout")
            sign_in(wd, working)
            add_device(wd, "notify desk")
            wait_until(lambda: dunst.displayed() == 1, "the install's notification")
            time.sleep(0.5)
            check(dunst.displayed() == 1, "more than one notification for the install")

            # Its default action opens the window and gives it the focus.
            run(["dunstctl", "action", "0"])
            wait_until(lambda: active_window() == window, "the default action to bring the window forward")
            check(dunst.close_all() == [("Agent installed", "This device has joined your pool.")],
                  f"after the install: {dunst.history()}")
            shown = len(dunst.history())

            # The agent killed from outside while the window is active: the window shows it, nothing else.
            press(wd, "start")
            wait_until(lambda: page_text(wd, "running") == "Running", "the agent to run")
            stop_agents(box.home)
            wait_until(lambda: page_text(wd, "running") == "Stopped", "the page to show the agent stopped",
                       timeout=POLL_S * 3)
            no_new_notification(dunst, shown, "the agent stopped while the window was active")

            # The same kill while the window is behind another one: one notification, with a way to
            # open the window and a Start button, which starts the agent.
            press(wd, "start")
            wait_until(lambda: page_text(wd, "running") == "Running", "the agent to run again")
            run(["xdotool", "windowactivate", str(other_window)])
            wait_until(lambda: active_window() == other_window, "the other window to be active")
            stop_agents(box.home)
            wait_until(lambda: dunst.displayed() == 1, "the notification of the stopped agent", timeout=POLL_S * 3)
            time.sleep(POLL_S + 0.5)
            check(dunst.displayed() == 1, "the next status read made another notification")
            menu = dunst.choose("Start")
            check(len(menu) == 2 and re.fullmatch(r"# \(The node agent stopped\) \[\d+,default\]", menu[0])
                  and re.fullmatch(r"#Start \(The node agent stopped\) \[\d+,app\.start-agent\]", menu[1]),
                  f"the notification's actions: {menu}")
            wait_until(lambda: live(box.home), "Start in the notification to start the agent")
            wait_until(lambda: page_text(wd, "running") == "Running", "the page to show the agent running",
                       timeout=POLL_S * 3)
            check(active_window() == other_window, "Start in the notification moved the focus")
            check(dunst.close_all() == [("The node agent stopped", "Open velmora to start it again.")],
                  f"the stopped agent's notifications: {dunst.history()[shown:]}")
            shown = len(dunst.history())

            # Killed again: the notification goes once the agent runs again (here by the page's Start).
            stop_agents(box.home)
            wait_until(lambda: dunst.displayed() == 1, "the second notification of the stopped agent",
                       timeout=POLL_S * 3)
            press(wd, "start")
            wait_until(lambda: dunst.displayed() == 0, "the notification to be withdrawn")
            check(len(dunst.history()) == shown + 1, "the withdrawn notification was not the one shown")
            shown += 1

            # Stop from the page: the user's own doing, however the window stands.
            wait_until(lambda: page_text(wd, "running") == "Running", "the page to show the agent running")
            press(wd, "stop")
            wait_until(lambda: page_text(wd, "running") == "Stopped", "the page's Stop", timeout=POLL_S * 3)
            time.sleep(POLL_S)
            no_new_notification(dunst, shown, "Stop from the page")

            # A removal, the agent running, ended while the window is behind: its own notification,
            # none for the agent it stopped.
            press(wd, "start")
            wait_until(lambda: page_text(wd, "running") == "Running", "the agent to run before the removal")
            wd.script("setTimeout(() => document.getElementById('remove').click(), 0);")
            wait_until(lambda: wd.alert_text(), "the removal's question")
            wd._request("POST", f"/session/{wd.session}/alert/accept", {})
            wait_until(lambda: wd.script("return !document.getElementById('remove-done').classList.contains('hidden')"),
                       "the removal to end", timeout=60)
            wait_until(lambda: dunst.displayed() == 1, "the removal's notification")
            time.sleep(POLL_S + 1.5)
            check(not live(box.home), "the removal left the agent running")
            check(dunst.close_all() == [("Device removed", "You can quit and delete the app.")],
                  f"after the removal: {dunst.history()[shown:]}")
            check(active_window() == other_window and other.poll() is None, "the other window lost the focus")


# A session bus with no service to start: nothing there serves notifications.
BARE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def bare_bus(box):
    """The address of a session bus of the test's own, without any service files."""
    config = os.path.join(box.root, "bare-bus.conf")
    with open(config, "w") as f:
        f.write(BARE_BUS.format(dir=box.root))
    bus = box.start(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"], name="bare-bus")
    return wait_until(lambda: (output_of(bus).split("\n") + [""])[0].strip() if "\n" in output_of(bus) else "",
                      "the bare bus's address")


# What each status read's `kill -0` says of a pid file whose process is gone.
DEAD_PID = re.compile(r"^kill: \(\d+\): No such process$")


def test_no_server_no_notification_no_output():
    for what in ["a bus without a notification server", "no session bus"]:
        with Sandbox() as box:
            address = bare_bus(box) if what.startswith("a bus") else "unix:path=" + os.path.join(box.root, "no-bus")
            procs, _ = live_agent(box.home, "n-quiet", "http://127.0.0.1:9")
            try:
                start_window_manager(box)
                env = box.env(DBUS_SESSION_BUS_ADDRESS=address)
                with WebDriver(box, APP, env=env) as wd:
                    window = wait_main_window()
                    app = wd.app_pid()
                    start_other_window(box)
                    # Status reads through the page's bridge, as its own poll makes them.
                    check(wd.invoke("agent_status")["ok"]["running"], f"{what}: the agent does not run")
                    printed = len(output_of(wd.driver))
                    kill_all(procs)
                    check(not wd.invoke("agent_status")["ok"]["running"], f"{what}: the agent still runs")
                    time.sleep(1.5)
                    since = [line for line in output_of(wd.driver)[printed:].splitlines() if not DEAD_PID.match(line)]
                    check(since == [], f"{what}: printed {since}")
                    check(os.path.exists(f"/proc/{app}") and wait_main_window() == window and wd.script(
                        "return 6 * 7;") == 42, f"{what}: the window is not as it was")
            finally:
                kill_all(procs)


main([test_notifications_while_the_window_is_behind, test_no_server_no_notification_no_output])
