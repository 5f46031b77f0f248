"""What Debian's screen reader, Orca, says on the real window: Orca runs headless on the test's
buses with its speech captured (guitest.ScreenReader), and a keyboard-only user goes through
signing in, a failed and a good install, Start, Stop, Restart, the agent stopping on its own,
the removal (cancelled, then done), the real tray menu (xfce4-panel's, closed and chosen from)
and the tray's uninstall with nothing installed; in each
signed-in state (not installed, stopped, running) the status card is read with Orca's own
commands: Shift+T to the table, Say All, and cell by cell. After each step the transcript holds
the phrases the window shows and never "grayed" (Orca's word for a disabled control) while focus
is on an enabled one.

    orca_test.py APP LOCAL_CONSOLE CONSOLE_ORIGIN

The whole transcript is printed at the end. Needs Debian's orca, speech-dispatcher and
python3-pyatspi (run with the system's python3).
"""

import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))

from guitest import (Sandbox, ScreenReader, check, click_menu_item, config_node_id, end_process, exit_status,  # noqa: E402
                     find_menu, main, output_of, panel_icon_centre, popup_menus, run, start_local_console, start_panel,
                     start_window_manager, stop_agents, wait_main_window, wait_until)

APP, CONSOLE = sys.argv[1], sys.argv[2]
ORIGIN = sys.argv[3].rstrip("/")
LOCAL_CONSOLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "local-console")
INSTALL_SH = os.path.join(LOCAL_CONSOLE, "install.sh")
UNINSTALL_SH = os.path.join(LOCAL_CONSOLE, "uninstall.sh")

EMAIL = "orca@velmora.example"
PASSWORD = "open sesame: 12"
DOOMED = "doomed desk"  # the install script below fails for this name
DEVICE = "spoken desk"


def keys(*names):
    for name in names:
        run(["xdotool", "key", "--clearmodifiers", name])
        time.sleep(0.4)  # Orca takes each key in before the window has it


def type_text(text):
    run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text])


def start_console(box):
    with open(INSTALL_SH) as f:
        script = f.read()
    script = script.replace("set -u\n", f'set -u\n[ "${{NVK_NODE_NAME:-}}" != "{DOOMED}" ] || '
                            '{ echo "error: no room in the pool"; exit 3; }\n', 1)
    install = os.path.join(box.root, "install.sh")
    with open(install, "w") as f:
        f.write(script)
    # The removal takes a moment, as a real one does: the window is active again, and says
    # that the removal runs, before it has ended.
    with open(UNINSTALL_SH) as f:
        script = f.read().replace("set -u\n", "set -u\nsleep 3\n", 1)
    uninstall = os.path.join(box.root, "uninstall.sh")
    with open(uninstall, "w") as f:
        f.write(script)
    start_local_console(box, CONSOLE, ORIGIN, EMAIL, PASSWORD, "--install-script", install,
                        "--uninstall-script", uninstall)


def words(text):
    """The text as speech has it: lower-case words, punctuation and symbols gone."""
    return " ".join(re.findall(r"[a-z0-9]+", text.lower()))


def kill_agent(box):
    stop_agents(box.home)
    return True


def tray_menu(box, *menu_keys):
    """Opens the real tray menu with a click on the panel's icon, then presses menu_keys in it."""
    def act():
        x, y = wait_until(lambda: panel_icon_centre(box), "the icon in the panel")
        run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        wait_until(popup_menus, "the tray menu")
        time.sleep(1)
        keys(*menu_keys)
    return act


def tray_uninstall(app):
    def act():
        click_menu_item(find_menu(app.pid), "Uninstall velmora…")
    return act


# The status card read with Orca's own commands from a control of the panel (in a field the keys
# are typed): Shift+T to the table, Say All from there, and its cells by Alt+Shift+arrows (the
# Agent row's value, then the Status row's). values: the four cells' texts, or a function giving
# them once the step runs; first: the key that leaves a field for a button, and what Orca says.
def read_status(state, values, first=((), [])):
    def cell(i):
        return (values() if callable(values) else values)[i]

    leave, said = first
    return [
        (f"Shift+T to the status table, {state}", lambda: keys(*leave, "shift+t"), said + ["table with 4 rows 2 columns"],
         15),
        (f"Say All, {state}", lambda: keys("KP_Add"),
         lambda: ["Agent", cell(0), "Status", cell(1), "Node ID", cell(2), "Console", cell(3)], 20),
        (f"the Agent row's value, {state}", lambda: keys("alt+shift+Right"), lambda: ["Agent", cell(0), "Row 1, column 2"],
         10),
        (f"the Status row's value, {state}", lambda: keys("alt+shift+Down"), lambda: ["Status", cell(1), "Row 2, column 2"],
         10),
    ]


# Each step: what the keyboard (or the world) does, the phrases Orca must say after it (in this
# order, or a function giving them once the step has acted), and how long they may take.
def steps(box, app):
    return [
        ("the start", lambda: None, ["Email"], 15),
        ("Enter in the empty form", lambda: keys("Return"), ["Enter your email and password."], 10),
        ("a wrong password", lambda: (type_text(EMAIL), keys("Tab"), type_text("wrong"), keys("Return")),
         ["Incorrect email or password"], 15),
        ("signing in", lambda: (keys("ctrl+a", "BackSpace"), type_text(PASSWORD), keys("Return")),
         ["Agent Not installed. Status Stopped."], 15),
        *read_status("not installed", ["Not installed", "Stopped", "—", "—"],
                     first=(("Tab",), ["Add this device push button"])),
        ("Shift+Tab back to the name", lambda: keys("shift+Tab"), ["Name entry"], 10),
        # Closed, the menu leaves the focus with the panel its click went to: nothing to hear but
        # no "grayed" either.
        ("the tray menu, closed by Escape", tray_menu(box, "Escape"), [], 10),
        ("Open velmora from the tray menu", tray_menu(box, "Down", "Return"), ["velmora frame", "Name entry"], 10),
        ("Enter in the empty name", lambda: keys("Return"), ["Name this device first."], 10),
        ("a failing install", lambda: (type_text(DOOMED), keys("Return")),
         ["Installing… the first run downloads the agent", "Install failed.", "Status Stopped."], 60),
        ("the install", lambda: (keys("ctrl+a", "BackSpace"), type_text(DEVICE), keys("Return")),
         ["Installing…", "Agent installed. Status Stopped."], 120),
        *read_status("installed and stopped", lambda: ["Installed", "Stopped", config_node_id(box.home), ORIGIN]),
        ("Start", lambda: keys("Return"), ["Status Running."], 15),
        *read_status("running", lambda: ["Installed", "Running", config_node_id(box.home), ORIGIN]),
        ("Restart, Enter twice", lambda: (keys("Tab"), keys("Return"), keys("Return")),
         ["Restart push button", "Status Running."], 15),
        ("the agent stopping on its own", lambda: kill_agent(box), ["Status Stopped."], 15),
        ("Tab round the end", lambda: keys("Tab", "Tab", "Tab"), ["Sign out push button", "Start push button"], 10),
        ("the removal question cancelled", lambda: (keys("shift+Tab", "shift+Tab"), keys("Return"), time.sleep(2),
                                                   keys("Escape")), ["Remove device push button"], 15),
        ("the removal", lambda: (keys("Return"), time.sleep(2), keys("Tab"), keys("Return")),
         ["Removing this device…", "Device removed. You can quit and delete the app."], 120),
        ("the tray's uninstall with nothing installed", tray_uninstall(app),
         ["velmora isn't installed on this device — nothing to uninstall."], 15),
    ]


def test_orca_speaks_the_window():
    with Sandbox() as box:
        start_console(box)
        start_window_manager(box)
        start_panel(box, accessible=True)
        reader = ScreenReader(box)
        wait_until(lambda: "SPEECH OUTPUT" in reader.debug_text() or reader.lines(), "Orca to start", timeout=30)
        app = box.start([APP], env=box.env(NO_AT_BRIDGE=None), name="app")
        transcript = []
        try:
            window = wait_main_window()
            run(["xdotool", "windowmove", "--sync", str(window), "600", "300"])  # clear of the panel
            run(["xdotool", "windowactivate", "--sync", str(window)])
            for name, act, phrases, timeout in steps(box, app):
                reader.mark()
                act()
                phrases = phrases() if callable(phrases) else phrases
                try:
                    wait_until(lambda: in_order(words(reader.heard()), [words(p) for p in phrases]),
                               f"Orca to say {phrases}", timeout=timeout)
                    time.sleep(1)  # what follows at once belongs to this step
                finally:
                    transcript.append((name, reader.heard()))
                heard = reader.heard()
                check("grayed" not in heard, f"after {name} Orca says {heard!r}")
            keys("ctrl+q")
            check(exit_status(app) == 0, f"Ctrl+Q: {output_of(app)}")
        finally:
            end_process(reader.proc)
            shutil.copy(reader.debug, "orca-debug.txt")  # Orca's own account, for a failure
            for name, heard in transcript:
                print(f"-- {name}\n" + "\n".join(f"   {line}" for line in heard.splitlines()), flush=True)
            stop_agents(box.home)


def in_order(text, phrases):
    at = 0
    for phrase in phrases:
        found = text.find(phrase, at)
        if found < 0:
            return False
        at = found + len(phrase)
    return True


main([test_orca_speaks_the_window])
