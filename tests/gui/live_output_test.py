"""The live output of an install and a removal as the window shows it: while a
script prints a line every 100 ms, the newest line of its log lies inside the
window's view; when it ends, what it leaves is in view (after a failure the
error, the log's end and both report buttons; after an install the status rows
that changed and the agent's buttons; after a removal its note); the focused
control is in view throughout, and where it and the rest cannot be in view
together, it is, at the edge toward the rest (the failing install keeps the
keyboard's focus in the Name field; the good one starts with a click on the
page's background, which leaves no control focused); and a page the user
scrolled up stays where they put it until they scroll back to the end. At 440 x 660, at the minimum
size (380 x 520) and with large text (GDK_DPI_SCALE=2), in one window per text
scale, against the local console.

    live_output_test.py APP LOCAL_CONSOLE [SHOTS_DIR]

A screenshot of each state lands in SHOTS_DIR (default ./live-output-shots).
"""

import os
import re
import subprocess
import sys

from guitest import (Failure, Sandbox, WebDriver, check, geometry, main, main_windows, output_of, run, stop_agents,
                     wait_until)

APP, CONSOLE = sys.argv[1], sys.argv[2]
SHOTS = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else "live-output-shots")
LOCAL_CONSOLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "local-console")

EMAIL, PASSWORD = "live@velmora.example", "live output: 34"
DOOMED, DEVICE = "doomed desk", "watched desk"
LINES = 36  # each script prints this many lines, one every 100 ms
SAMPLES = [3, 9, 15, 21, 27]  # the lines after which the view is read
ENTER = "\ue007"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
JOB_WAIT = 90

# (name, environment, window sizes in the order they are taken): one window per environment.
WINDOWS = [
    ("default text", {}, [(440, 660), (380, 520)]),
    ("large text", {"GDK_DPI_SCALE": "2"}, [(440, 660)]),
]

SLOW_INSTALL = ('for i in $(seq 1 {n}); do echo "› step $i of {n}: fetching, checking and unpacking part $i of'
                ' the agent"; sleep 0.1; done\n'
                '[ "${{NVK_NODE_NAME:-}}" != "{doomed}" ] || {{ echo "error: no room in the pool"; exit 3; }}\n')
SLOW_REMOVE = ('for i in $(seq 1 {n}); do echo "› removing step $i of {n}: stopping and deleting part $i of'
               ' the agent"; sleep 0.1; done\n')


def scripts(box):
    """The local console's own scripts, each printing LINES lines slowly first; the install fails for DOOMED."""
    made = []
    for name, slow in (("install.sh", SLOW_INSTALL), ("uninstall.sh", SLOW_REMOVE)):
        with open(os.path.join(LOCAL_CONSOLE, name)) as f:
            text = f.read().replace("set -u\n", "set -u\n" + slow.format(n=LINES, doomed=DOOMED), 1)
        path = os.path.join(box.root, name)
        with open(path, "w") as f:
            f.write(text)
        made.append(path)
    return made


def start_console(box):
    install, uninstall = scripts(box)
    accounts = os.path.join(box.root, "accounts")
    with open(accounts, "w") as f:
        f.write(f"{EMAIL}:{PASSWORD}\n")
    console = box.start([CONSOLE, "--port", "0", "--accounts-file", accounts, "--install-script", install,
                         "--uninstall-script", uninstall], name="console")
    return wait_until(lambda: re.search(r"listening on (http://127\.0\.0\.1:\d+)", output_of(console)),
                      "the local console").group(1)


# Read once the page has drawn two frames since, as a person sees it: the view's size and
# scroll, the focused element, each element's box, and for a log the box of its last line
# (the text after its last line break, a final one aside), kept within the part of the
# block that shows. A person sees a frame as it is painted, after the page's own observers
# of its layout have answered it (the page scrolls to a line that came since the last frame
# there), so the reading is taken then: in an observer made after the page's, whose first
# answer comes in the same frame after theirs. Read in the frame's animation callback
# instead, a line that came just before is seen where no frame ever shows it.
MEASURE = """
const [ids, logs] = arguments;
const box = (r) => ({top: r.top, bottom: r.bottom, left: r.left, right: r.right});
const lastLine = (log) => {
  const walker = document.createTreeWalker(log, NodeFilter.SHOW_TEXT);
  let last = null;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.data.trim() !== "" && n.parentElement.checkVisibility()) last = n;
  }
  if (!last) return null;
  const text = last.data.replace(/\\n$/, "");
  const range = document.createRange();
  range.setStart(last, text.lastIndexOf("\\n") + 1);
  range.setEnd(last, text.length);
  const line = range.getBoundingClientRect(), shown = log.getBoundingClientRect();
  return {text: range.toString(), top: Math.max(line.top, shown.top), bottom: Math.min(line.bottom, shown.bottom),
          left: line.left, right: line.right, whole: line.top >= shown.top - 0.5 && line.bottom <= shown.bottom + 0.5};
};
const read = () => {
  const active = document.activeElement;
  const found = {view: [innerWidth, innerHeight], scrollY, boxes: {}, lines: {},
                 focused: active && active !== document.body ? active.id : null};
  if (found.focused !== null) found.boxes["focused " + found.focused] = box(active.getBoundingClientRect());
  for (const id of ids) found.boxes[id] = box(document.getElementById(id).getBoundingClientRect());
  for (const id of logs) found.lines[id] = lastLine(document.getElementById(id));
  done(found);
};
requestAnimationFrame(() => requestAnimationFrame(() => {
  const painted = new ResizeObserver(() => {
    painted.disconnect();
    read();
  });
  painted.observe(document.documentElement);
}));
"""


class Window(WebDriver):
    """The application through WebDriver, with what a user does and sees."""

    def element(self, selector):
        return self._request("POST", f"/session/{self.session}/element",
                             {"using": "css selector", "value": selector})[ELEMENT]

    def type(self, selector, text):
        self._request("POST", f"/session/{self.session}/element/{self.element(selector)}/value", {"text": text})

    def retype(self, selector, text):
        """Replaces what the field holds: Ctrl+A, Backspace, the text."""
        self.type(selector, "\ue009a")  # a modifier is held until the end of its call
        self.type(selector, "\ue003" + text)

    def click(self, selector):
        self._request("POST", f"/session/{self.session}/element/{self.element(selector)}/click", {})

    def text(self, id_):
        return self.script("return document.getElementById(arguments[0]).textContent;", id_)

    def shows(self, id_):
        return self.script("return document.getElementById(arguments[0]).checkVisibility();", id_)

    def measure(self, where, ids=(), logs=()):
        return dict(self.async_script(MEASURE, list(ids), list(logs)), where=where)

    def resize(self, window_id, width, height):
        self._request("POST", f"/session/{self.session}/window/rect", {"width": width, "height": height})
        wait_until(lambda: geometry(window_id) == (width, height), f"the window at {width} x {height}")


def outside(box, view):
    """How the box (top, bottom, left, right) sticks out of the view, or None when it lies inside."""
    width, height = view
    if box["top"] >= -0.5 and box["bottom"] <= height + 0.5 and box["left"] >= -0.5 and box["right"] <= width + 0.5 \
            and box["bottom"] > box["top"]:
        return None
    return f"{box['top']:.0f}..{box['bottom']:.0f} x {box['left']:.0f}..{box['right']:.0f}"


RING = 4  # the keyboard's focus ring around a control: a 2 px outline 2 px outside it
FOCUS_WON = set()  # the states where the focused control and the rest did not fit in the view together


def away_from_view(seen, ids=(), logs=()):
    """What of the elements and the logs' last lines lies outside the view, or None. The focused
    element must be in view too; where it and the rest cannot be in view together (the span of
    all of them, its ring included, is taller than the view), it wins: then it must lie at the
    edge of the view toward the rest, the page scrolled as far toward them as it allows."""
    width, height = seen["view"]
    wanted, away = [], []
    for name in ids:
        wanted.append((name, seen["boxes"][name]))
    for log in logs:
        line = seen["lines"][log]
        if line is None:
            away.append(f"{log} shows no line")
        elif not line["whole"]:
            away.append(f"the last line of {log} ({line['text'][:40]!r}) cut by the block")
        else:
            wanted.append((f"the last line of {log} ({line['text'][:40]!r})", line))
    focused = next(((name, box) for name, box in seen["boxes"].items() if name.startswith("focused ")), None)
    if focused is not None:
        if outside(focused[1], seen["view"]):
            away.append(f"{focused[0]} at {outside(focused[1], seen['view'])}")
        top = min([focused[1]["top"] - RING] + [box["top"] for _, box in wanted])
        bottom = max([focused[1]["bottom"] + RING] + [box["bottom"] for _, box in wanted])
        if bottom - top > height and wanted:
            below = min(box["top"] for _, box in wanted) > focused[1]["top"]
            edge = focused[1]["top"] - RING if below else height - focused[1]["bottom"] - RING
            if abs(edge) > 1:
                away.append(f"{focused[0]} and the rest span {bottom - top:.0f} px, more than the view: the "
                            f"page stopped {edge:.0f} px short of the {'top' if below else 'bottom'} edge at it")
            wanted = []
            FOCUS_WON.add(seen["where"])
    for name, box in wanted:
        if outside(box, seen["view"]):
            away.append(f"{name} at {outside(box, seen['view'])}")
    if not away:
        return None
    return f"out of the {width} x {height} view (scrolled to {seen['scrollY']:.0f}): {'; '.join(away)}"


def in_view(wd, where, ids=(), logs=()):
    away = away_from_view(wd.measure(where, ids, logs), ids, logs)
    check(away is None, f"{where}: {away}")


def settles_in_view(wd, where, ids=(), logs=()):
    """What a job leaves is in view once the page has settled (its status read after the job)."""
    last = []

    def probe():
        last[:] = [away_from_view(wd.measure(where, ids, logs), ids, logs)]
        return last[0] is None

    try:
        wait_until(probe, where, timeout=5)
    except Failure:
        raise Failure(f"{where}: {last[0]}") from None


def shoot(window_id, name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", str(window_id), os.path.join(SHOTS, f"{name}.png")],
                   capture_output=True, timeout=30)


def line_shown(wd, log, k):
    return lambda: f"step {k} of {LINES}:" in wd.text(log)


def follow_lines(wd, log, where, window_id, shot):
    """After each sampled line, the log's newest line is in view."""
    for k in SAMPLES:
        wait_until(line_shown(wd, log, k), f"{where}: line {k} of the log", timeout=JOB_WAIT)
        in_view(wd, f"{where}, after line {k}", logs=[log])
        if k == SAMPLES[1]:
            shoot(window_id, shot)


def wheel(window_id, button, clicks):
    """The mouse wheel over the page: button 4 scrolls up, 5 down."""
    run(["xdotool", "mousemove", "--window", str(window_id), "200", "200"])
    run(["xdotool", "click", "--repeat", str(clicks), "--delay", "30", button])


def user_scroll_is_kept(wd, window_id, where):
    """Scrolled up by the wheel, the page stays put while lines arrive; scrolled back down to the
    end, it follows again."""
    wait_until(line_shown(wd, "log", 10), f"{where}: line 10", timeout=JOB_WAIT)
    before = wd.script("return scrollY")
    wheel(window_id, "4", 3)
    put = wait_until(lambda: (lambda y: [y] if y < before else None)(wd.script("return scrollY")),
                     f"{where}: the wheel to scroll the page up from {before}", timeout=10)[0]
    for k in (14, 18):
        wait_until(line_shown(wd, "log", k), f"{where}: line {k}", timeout=JOB_WAIT)
        seen = wd.measure(where, logs=["log"])
        check(abs(seen["scrollY"] - put) < 1,
              f"{where}: scrolled up to {put}, the page moved to {seen['scrollY']} after line {k}")
    shoot(window_id, "scrolled-up-kept")
    wheel(window_id, "5", 15)
    for k in (24, 30):
        wait_until(line_shown(wd, "log", k), f"{where}: line {k}", timeout=JOB_WAIT)
        in_view(wd, f"{where}, scrolled back down, after line {k}", logs=["log"])


def failed_install(wd, window_id, where, scroll):
    wd.retype("#devname", DOOMED + ENTER)
    if scroll:
        user_scroll_is_kept(wd, window_id, where)
    else:
        follow_lines(wd, "log", f"{where}, a failing install", window_id, f"{slug(where)}-1-installing")
    wait_until(lambda: wd.text("add-err") != "", f"{where}: the install to fail", timeout=JOB_WAIT)
    seen = wd.measure(where, ["add-err", "copylog", "reportbtn"], ["log"])
    check(seen["lines"]["log"]["text"] == "error: no room in the pool", f"{where}: the log ends in {seen['lines']}")
    settles_in_view(wd, f"{where}, the failed install", ["add-err", "copylog", "reportbtn"], ["log"])
    shoot(window_id, f"{slug(where)}-2-install-failed")


def good_install(wd, window_id, where):
    wd.retype("#devname", DEVICE + ENTER)
    # Then a click on the page's background, in the margin left of the cards: no control keeps the
    # focus, so nothing holds the page back from the log's end, whatever the text's size.
    run(["xdotool", "mousemove", "--window", str(window_id), "4", "4", "click", "1"])
    wait_until(lambda: wd.script("return document.activeElement === document.body"), f"{where}: the focus to go")
    follow_lines(wd, "log", f"{where}, an install", window_id, f"{slug(where)}-3-installing")
    wait_until(lambda: wd.shows("controls"), f"{where}: the install to end", timeout=JOB_WAIT)
    # The rows that changed (Agent, Node ID, Console) and the agent's buttons.
    rows = wd.script("return [...document.querySelectorAll('#panel [role=row]')].map((r, i) => r.id = 'row-' + i);")
    ids = [rows[0], rows[2], rows[3], "controls"]
    wait_until(lambda: wd.text("node_id") != "—", f"{where}: the node id")
    settles_in_view(wd, f"{where}, the install done", ids)
    shoot(window_id, f"{slug(where)}-4-installed")


def removal(wd, window_id, where):
    # Keys, not a click: WebKitWebDriver's clicks miss under GDK_DPI_SCALE, which zooms the page.
    wd.type("#remove", ENTER)
    wait_until(lambda: wd.alert_text(), f"{where}: the removal's question")
    wd._request("POST", f"/session/{wd.session}/alert/accept", {})
    follow_lines(wd, "remove-log", f"{where}, a removal", window_id, f"{slug(where)}-5-removing")
    wait_until(lambda: wd.shows("remove-done"), f"{where}: the removal to end", timeout=JOB_WAIT)
    wait_until(lambda: wd.shows("add"), f"{where}: the add card back")
    settles_in_view(wd, f"{where}, the removal done", ["remove-done"])
    shoot(window_id, f"{slug(where)}-6-removed")


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def test_live_output_stays_in_view():
    for name, env, sizes in WINDOWS:
        with Sandbox() as box:
            origin = start_console(box)
            try:
                with Window(box, APP, env=box.env(**env)) as wd:
                    window_id = wait_until(lambda: (main_windows() or [None])[0], "the window")
                    wd.invoke("login", {"consoleUrl": origin, "email": EMAIL, "password": PASSWORD})
                    wait_until(lambda: wd.shows("devname"), f"{name}: the add card")
                    try:
                        for first, (width, height) in enumerate(sizes):
                            wd.resize(window_id, width, height)
                            where = f"{name} at {width} x {height}"
                            failed_install(wd, window_id, where, scroll=(first == 0 and not env))
                            good_install(wd, window_id, where)
                            removal(wd, window_id, where)
                    except BaseException:
                        shoot(window_id, f"{slug(name)}-failure")
                        raise
            finally:
                stop_agents(box.home)
    # Said, not checked: where the focused control kept the rest out of the view.
    for where in sorted(FOCUS_WON):
        print(f"the focused control and the rest do not fit in the view together: {where}")


main([test_live_output_stays_in_view])
