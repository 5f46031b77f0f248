"""The real window as a screen reader and a keyboard-only user meet it, read
through the accessibility bus (AT-SPI) and driven with keys alone against the
local console: the status rows with their labels and values, the fields'
names, where focus starts, and where it is after every step of signing in,
adding the device, Start, Stop, Restart, removing it through the desktop's
own confirmation, and signing out.

    access_test.py APP LOCAL_CONSOLE CONSOLE_ORIGIN

Screenshots of the confirmation dialog and of the window with large text and
at a scale of 2 are written to ./access-shots.

Needs Debian's python3-pyatspi (run with the system's python3) and
at-spi2-core; GTK starts the accessibility bus on the test's session bus.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))

import pyatspi  # noqa: E402

from guitest import (Failure, Sandbox, check, config_node_id, exit_status, main, output_of, run,  # noqa: E402
                     start_local_console, start_window_manager, stop_agents, wait_main_window, wait_until)

APP, CONSOLE = sys.argv[1], sys.argv[2]
ORIGIN = sys.argv[3].rstrip("/")
SHOTS = os.path.abspath("access-shots")  # a screenshot of the confirmation lands here

EMAIL = "a11y@velmora.example"
PASSWORD = "open sesame: 11"
DEVICE = "keyboard desk"
INSTALL_WAIT = 120.0
REMOVE_QUESTION = ("Remove this device? It leaves your pool, its backup shards migrate to other devices, "
                   "and the agent is uninstalled from this machine.")

QUESTION_HEADING, QUESTION_BODY = REMOVE_QUESTION.split("? ", 1)
QUESTION_HEADING += "?"

CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT}


# --- the accessibility tree -----------------------------------------------------------------------

def tolerant(empty):
    """Reads of the tree answer `empty` when a part goes away while being read (the page
    changes under the reader, or an accessible is made anew); the waits then ask again."""

    def wrap(read):
        def safe(*args):
            try:
                return read(*args)
            except Exception:
                return empty
        return safe

    return wrap


@tolerant(None)
def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == "velmora":
            return app
    return None


def walk(node):
    """Every accessible below node, depth first; parts that vanish while read are skipped."""
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        if child is None:
            continue
        yield child
        yield from walk(child)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except (NotImplementedError, Exception):
        return ""


def attributes(node):
    try:
        return dict(a.split(":", 1) for a in node.getAttributes() if ":" in a)
    except Exception:
        return {}


@tolerant(None)
def document():
    app = application()
    if app is None:
        return None
    return next((n for n in walk(app) if n.getRole() == pyatspi.ROLE_DOCUMENT_WEB), None)


@tolerant(None)
def by_id(doc, ident):
    return next((n for n in walk(doc) if attributes(n).get("id") == ident), None)


@tolerant(None)
def focused(root):
    for node in walk(root):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return node
        except Exception:
            continue
    return None


@tolerant("a part that went away")
def describe(node):
    if node is None:
        return "nothing"
    return f"{node.getRoleName()} {node.name!r} id={attributes(node).get('id')!r}"


def expect_focus(step, ident, roles=CONTROL_ROLES):
    """After step, the focused object is the page's control ident, and nothing outside the page."""

    def probe():
        doc = document()
        node = doc and focused(doc)
        return node if node is not None and attributes(node).get("id") == ident else None

    try:
        node = wait_until(lambda: (lambda n: n if n is not None and in_view(n) else None)(probe()),
                          f"focus on {ident} in view after {step}", timeout=15)
    except Failure:
        node = probe()
        if node is not None:
            raise Failure(f"after {step} the focused {describe(node)} is not in view: {where(node)}") from None
        app = application()
        every = [describe(n) for n in walk(app) if tolerant(False)(lambda: n.getState().contains(pyatspi.STATE_FOCUSED))()] if app else []
        raise Failure(f"after {step} the focus is on {every}, not {ident}") from None
    check(node.getRole() in roles, f"after {step} the focus is on {describe(node)}, not a control")


@tolerant(False)
def in_view(node):
    """Whether node is showing and lies wholly inside the page's view on screen."""
    if not node.getState().contains(pyatspi.STATE_SHOWING):
        return False
    x, y, w, h = extents(node)
    vx, vy, vw, vh = view_extents()
    return w > 0 and h > 0 and vx <= x and x + w <= vx + vw and vy <= y and y + h <= vy + vh


def view_extents():
    """Where the page's view is on screen: the web view inside the window."""
    frame = next(n for n in application() if n is not None and n.getRole() == pyatspi.ROLE_FRAME)
    return extents(frame[0])


@tolerant("?")
def where(node):
    return f"at {extents(node)}, the view at {view_extents()}, showing: " \
           f"{node.getState().contains(pyatspi.STATE_SHOWING)}"


def focus_stays(step, ident, seconds=1.5):
    """While step's work runs, focus never leaves the page's control ident (sampled)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        doc = document()
        node = doc and focused(doc)
        check(node is not None and attributes(node).get("id") == ident,
              f"during {step} the focus is on {describe(node)}, not {ident}")
        time.sleep(0.05)


@tolerant([])
def rows(doc):
    """[(label, value)] of the status table."""
    table = next((n for n in walk(doc) if n.getRole() == pyatspi.ROLE_TABLE), None)
    if table is None:
        return []
    found = []
    for row in table:
        cells = list(row)
        found.append(tuple(text_of(c).strip() for c in cells))
    return found


def shows_rows(expected):
    def probe():
        doc = document()
        return doc is not None and rows(doc) == expected

    return probe


@tolerant(None)
def dialog():
    app = application()
    if app is None:
        return None
    for node in app:
        if node is not None and node.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
            return node
    return None


# --- the keyboard ---------------------------------------------------------------------------------

def keys(*names):
    for name in names:
        run(["xdotool", "key", "--clearmodifiers", name])


def type_text(text):
    run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text])


def fill(ident, text, secret=False):
    """Types text into the focused field ident, again if a key went astray on the way (xdotool
    maps characters missing from the virtual keyboard on the fly, which can lose one)."""
    wanted = "•" * len(text) if secret else text
    for _ in range(3):
        keys("ctrl+a", "BackSpace")
        type_text(text)
        try:
            wait_until(lambda: text_of(by_id(document(), ident)) == wanted, f"{ident} to hold the text", timeout=5)
            return
        except Failure:
            continue
    raise Failure(f"{ident} holds {text_of(by_id(document(), ident))!r} after typing")


# --- the console and the agent --------------------------------------------------------------------

def start_console(box):
    start_local_console(box, CONSOLE, ORIGIN, EMAIL, PASSWORD)


def test_screen_reader_and_keyboard_only():
    with Sandbox() as box:
        start_console(box)
        start_window_manager(box)
        app = box.start([APP], env=box.env(NO_AT_BRIDGE=None), name="app")
        try:
            window = wait_main_window()
            run(["xdotool", "windowactivate", "--sync", str(window)])
            doc = wait_until(document, "the page in the accessibility tree")

            # Signed out: the brand, the fields named by their labels, an empty password, focus in the first field.
            wait_until(lambda: by_id(document(), "email") is not None, "the sign-in card")
            doc = document()
            check(any(text_of(n) == "DESKTOP · M2" for n in walk(doc)), "the brand tag is not in the tree")
            email, password = by_id(doc, "email"), by_id(doc, "password")
            check(email.name == "Email", f"the e-mail field is named {email.name!r}")
            check(password.name == "Password", f"the password field is named {password.name!r}")
            check(text_of(password) == "", f"the empty password field reads {text_of(password)!r}")
            expect_focus("the start", "email")

            fill("email", EMAIL)
            keys("Tab")
            expect_focus("Tab", "password")
            fill("password", PASSWORD, secret=True)
            keys("Return")
            wait_until(shows_rows([("Agent", "Not installed"), ("Status", "Stopped"), ("Node ID", "—"),
                                   ("Console", "—")]), "the status rows, signed in")
            expect_focus("signing in", "devname")
            check(by_id(document(), "devname").name == "Name", "the name field is not named Name")

            fill("devname", DEVICE)
            keys("Return")
            # The local console's install can end before the tree is read: then focus has moved on.
            def on_name_or_installed():
                if rows(document())[:1] == [("Agent", "Installed")]:
                    return True
                node = focused(document())
                return node is not None and attributes(node).get("id") == "devname" and in_view(node)

            wait_until(on_name_or_installed, "focus on devname in view while installing", timeout=15)
            try:
                wait_until(lambda: rows(document())[:1] == [("Agent", "Installed")], "the install to end",
                           timeout=INSTALL_WAIT)
            except Failure as error:
                shown = text_of(by_id(document(), "add-err")) or text_of(by_id(document(), "log"))
                raise Failure(f"{error}; the page shows {shown!r}") from None
            expect_focus("the install", "start")

            keys("Return")
            focus_stays("Start", "start", seconds=0.5)
            wait_until(lambda: ("Status", "Running") in rows(document()), "the agent to run")
            expect_focus("Start", "stop")
            check(rows(document()) == [("Agent", "Installed"), ("Status", "Running"), ("Node ID", config_node_id(box.home)),
                                       ("Console", ORIGIN)], f"rows while running: {rows(document())}")

            keys("Tab")
            expect_focus("Tab", "restart")
            # Enter twice on a busy Restart: the second press does nothing, least of all ask to remove.
            keys("Return")
            focus_stays("Restart", "restart", seconds=0.3)
            keys("Return")
            focus_stays("Restart", "restart")
            check(dialog() is None, "a second Enter on Restart opened a dialog")
            expect_focus("Restart", "restart")
            wait_until(lambda: ("Status", "Running") in rows(document()), "the agent to run after Restart")

            keys("shift+Tab")
            expect_focus("Shift+Tab", "stop")
            keys("Return")
            focus_stays("Stop", "stop", seconds=0.5)
            wait_until(lambda: ("Status", "Stopped") in rows(document()), "the agent to stop")
            expect_focus("Stop", "start")

            # Tab and Shift+Tab go round the page's controls, never out of the page.
            keys("Tab", "Tab", "Tab", "Tab")
            expect_focus("Tab past the last control", "start")
            keys("shift+Tab")
            expect_focus("Shift+Tab before the first control", "signout")
            keys("shift+Tab")
            expect_focus("Shift+Tab", "remove")

            # The desktop's own question in GNOME's form: the application's name as title, the
            # heading as its name, the rest of the message below it, Cancel first and a red Remove.
            keys("Return")
            question = wait_until(dialog, "the confirmation dialog")
            texts = [text_of(n) for n in walk(question) if n.getRole() == pyatspi.ROLE_LABEL]
            check(texts == [QUESTION_HEADING, QUESTION_BODY], f"the dialog's texts: {texts}")
            check(question.name == QUESTION_HEADING, f"the dialog is named {question.name!r}")
            buttons = [n for n in walk(question) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
            check([b.name.replace("_", "") for b in buttons] == ["Cancel", "Remove"],
                  f"the dialog's buttons: {[b.name for b in buttons]}")
            os.makedirs(SHOTS, exist_ok=True)
            shot = os.path.join(SHOTS, "confirmation.png")
            run(["import", "-window", "root", shot], timeout=30)
            reds = [red_share(shot, extents(b)) for b in buttons]
            check(reds[0] < 0.05 and reds[1] > 0.5, f"share of red in Cancel and Remove: {reds}")
            title = run(["xdotool", "getactivewindow", "getwindowname"]).strip()
            check(title == "velmora", f"the dialog is titled {title!r}")
            chosen = wait_until(lambda: focused(question), "a focused button in the dialog", timeout=15)
            check(chosen.getRole() == pyatspi.ROLE_PUSH_BUTTON and chosen.name.replace("_", "") == "Cancel",
                  f"the dialog starts on {describe(chosen)}")
            keys("Escape")
            wait_until(lambda: dialog() is None, "Escape to close the dialog")
            expect_focus("cancelling the removal", "remove")
            check(os.path.isdir(os.path.join(box.home, ".norvik-agent")), "Escape removed the device")

            keys("Return")
            question = wait_until(dialog, "the confirmation dialog again")
            wait_until(lambda: focused(question), "a focused button in the dialog again", timeout=15)
            keys("Tab")
            wait_until(lambda: (focused(question) or question).name.replace("_", "") == "Remove",
                       "Remove to take the focus",
                       timeout=15)
            keys("Return")
            wait_until(lambda: not os.path.lexists(os.path.join(box.home, ".norvik-agent")), "the removal",
                       timeout=INSTALL_WAIT)
            expect_focus("the removal", "remove-done", roles={pyatspi.ROLE_PARAGRAPH})
            time.sleep(1)  # the add card comes back above the note
            expect_focus("the removal", "remove-done", roles={pyatspi.ROLE_PARAGRAPH})

            keys("Tab")
            expect_focus("Tab after the removal", "signout")
            keys("Return")
            wait_until(lambda: by_id(document(), "email") is not None and rows(document()) == [],
                       "the sign-in card after signing out")
            expect_focus("signing out", "email")

            keys("ctrl+q")
            status = exit_status(app)
            check(status == 0, f"Ctrl+Q ended with {status}: {output_of(app)}")
        finally:
            stop_agents(box.home)


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def red_share(shot, box):
    """The share of the pixels in box (x, y, width, height) of the screenshot that are a
    strong red, as GNOME's theme paints a destructive button."""
    x, y, w, h = box
    raw = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "rgb:-"],
                         capture_output=True, timeout=30).stdout
    pixels = [raw[i:i + 3] for i in range(0, len(raw) - 2, 3)]
    red = sum(1 for r, g, b in pixels if r > 150 and g < 90 and b < 90)
    return red / max(1, len(pixels))


def window_size(window):
    import re
    found = dict(re.findall(r"(\w+)=(\d+)", run(["xdotool", "getwindowgeometry", "--shell", str(window)])))
    return int(found.get("WIDTH", 0)), int(found.get("HEIGHT", 0))


def cut_off(doc):
    """The page's controls, rows and texts that run past the right or left edge of the view
    (the document's own extents are those of all its content, however wide)."""
    left, _, width, _ = extents(doc.parent)
    found = []
    for node in walk(doc):
        if node.getRole() not in CONTROL_ROLES | {pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_ROW_HEADER,
                                                  pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_HEADING}:
            continue
        x, _, w, _ = extents(node)
        if w > 0 and (x < left or x + w > left + width):
            found.append(f"{describe(node)} at {x}..{x + w}, the view {left}..{left + width}")
    return found


# Large text (GDK_DPI_SCALE=2, in the narrowest window) and a 2x screen (GDK_SCALE=2): the
# panel of an installed agent with long values, read through the accessibility bus.
SCALES = [
    ("large-text", {"GDK_DPI_SCALE": "2"}, (380, 660), (380, 660)),
    ("scale-2", {"GDK_SCALE": "2"}, None, (880, 1320)),
]


def test_large_text_and_hidpi():
    for name, env, resize, expected_size in SCALES:
        with Sandbox() as box:
            start_console(box)
            home = os.path.join(box.home, ".norvik-agent")
            os.makedirs(home)
            with open(os.path.join(home, "config.yaml"), "w") as f:
                f.write("node_id: nd-7f3a91c2e4b5d6a7f8091a2b3c4d5e6f\n"
                        "console_url: https://console.velmora.example/a/rather/long/path/for/one/line\n")
            start_window_manager(box)
            app = box.start([APP], env=box.env(NO_AT_BRIDGE=None, **env), name="app")
            window = wait_main_window()
            if resize:
                run(["xdotool", "windowsize", "--sync", str(window), str(resize[0]), str(resize[1])])
            run(["xdotool", "windowactivate", "--sync", str(window)])
            wait_until(lambda: window_size(window) == expected_size, f"the window at {expected_size} ({name})")
            expect_focus(f"the start ({name})", "email")
            fill("email", EMAIL)
            keys("Tab")
            fill("password", PASSWORD, secret=True)
            keys("Return")
            wait_until(lambda: rows(document())[:1] == [("Agent", "Installed")], f"the panel ({name})")
            wait_until(lambda: by_id(document(), "remove") is not None, f"the agent buttons ({name})")
            os.makedirs(SHOTS, exist_ok=True)
            run(["import", "-window", str(window), os.path.join(SHOTS, f"{name}.png")], timeout=30)
            check(cut_off(document()) == [], f"{name}: {cut_off(document())}")
            check(window_size(window) == expected_size, f"{name}: the window is {window_size(window)}")
            keys("ctrl+q")
            check(exit_status(app) == 0, f"{name}: Ctrl+Q: {output_of(app)}")


main([test_screen_reader_and_keyboard_only, test_large_text_and_hidpi])
