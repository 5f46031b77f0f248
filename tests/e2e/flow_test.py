"""The whole life of this device as a user lives it, in the real application
against the local console: sign in, add the device, start and stop the agent,
remove the device. Everything goes through the page with WebDriver keys and
clicks; the console and the agent home are checked from outside.

    flow_test.py APP LOCAL_CONSOLE CONSOLE_ORIGIN [SHOTS_DIR]

CONSOLE_ORIGIN is the origin baked into the test build's page
(http://127.0.0.1:PORT); the console is started on that port. A screenshot of
each stage is written to SHOTS_DIR (default: ./shots) as NN-stage.png.
"""

import base64
import glob
import json
import os
import signal
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))

from guitest import (Failure, Sandbox, WebDriver, check, config_node_id, main, output_of,  # noqa: E402
                     start_local_console, wait_until)

APP, CONSOLE = sys.argv[1], sys.argv[2]
ORIGIN = sys.argv[3].rstrip("/")
SHOTS = os.path.abspath(sys.argv[4] if len(sys.argv) > 4 else "shots")

EMAIL = "e2e@velmora.example"
PASSWORD = "open sesame: 7"
DEVICE = "e2e desk"

INSTALL_WAIT = 120.0  # the installer runs python and curl; slow on a loaded machine
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"
REMOVE_QUESTION = ("Remove this device? It leaves your pool, its backup shards migrate to other devices, "
                   "and the agent is uninstalled from this machine.")
REMOVED_NOTE = "Device removed. You can quit and delete the app."


def console_port():
    parts = urllib.parse.urlsplit(ORIGIN)
    check(parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.port and parts.path == "",
          f"the page of this build signs in to {ORIGIN}; the test needs http://127.0.0.1:PORT")
    return parts.port


class User(WebDriver):
    """What a user does and sees: keys, clicks, visible texts, the confirmation dialog."""

    def element(self, selector):
        found = self._request("POST", f"/session/{self.session}/element",
                              {"using": "css selector", "value": selector})
        return found[ELEMENT]

    def type(self, selector, text):
        self._request("POST", f"/session/{self.session}/element/{self.element(selector)}/value", {"text": text})

    def click(self, selector):
        self._request("POST", f"/session/{self.session}/element/{self.element(selector)}/click", {})

    def text(self, selector):
        """The rendered text: empty while the element is hidden."""
        return self._request("GET", f"/session/{self.session}/element/{self.element(selector)}/text")

    def enabled(self, selector):
        return self._request("GET", f"/session/{self.session}/element/{self.element(selector)}/enabled")

    def content(self, selector):
        """The text the element holds, shown or not."""
        return self.script("return document.querySelector(arguments[0]).textContent;", selector)

    def accept_alert(self):
        self._request("POST", f"/session/{self.session}/alert/accept", {})

    def shoot(self, name):
        """Saves the view as SHOTS/name.png.

        WebKitGTK answers a screenshot after the view's next presentation
        update, and with hardware acceleration off (the application's policy)
        a page that does not change presents nothing, so the request would
        wait forever. While it runs, an invisible style change repeats to
        give it that update; the pixels are the same as without it.
        """
        self.script("const root = document.documentElement.style; window.__shot_nudge = setInterval(() => {"
                    "  root.outline = root.outline ? '' : '1px solid transparent'; }, 50);")
        try:
            png = base64.b64decode(self._request("GET", f"/session/{self.session}/screenshot", timeout=30))
        finally:
            self.script("clearInterval(window.__shot_nudge); document.documentElement.style.outline = '';")
        check(png.startswith(b"\x89PNG\r\n\x1a\n"), f"the screenshot {name} is not a PNG")
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(png)


def shows(user, selector, text):
    return lambda: user.text(selector) == text


def console_request(method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(ORIGIN + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read())


def console_nodes():
    """[(node_id, name)] that the console knows for the account, signed in afresh."""
    token = console_request("POST", "/api/v2/auth/login", {"email": EMAIL, "password": PASSWORD})["access_token"]
    return [(n["node_id"], n["name"]) for n in console_request("GET", "/api/v2/nodes", token=token)["nodes"]]


def start_console(box):
    return start_local_console(box, CONSOLE, ORIGIN, EMAIL, PASSWORD,
                               accounts_text=f"# the one account of this test\n{EMAIL}:{PASSWORD}\n")



def agent_pid(home, name):
    try:
        with open(os.path.join(home, ".norvik-agent", f"{name}.pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def environment_names(pid):
    """The names in the environment pid was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        return {entry.split(b"=", 1)[0].decode() for entry in f.read().split(b"\0") if entry}


def runs_agent(pid):
    """True while pid is a live (not zombie) process running the agent program."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"main.py" in f.read()
    except OSError:
        return False


def stop_agents(home, known):
    """Ends the agent's processes whatever state the test left them in: the pid files and the pids seen."""
    pids = set(known) | {pid for pid in (agent_pid(home, "agent"), agent_pid(home, "gateway")) if pid}
    for pid in pids:
        if runs_agent(pid):
            os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(runs_agent(pid) for pid in pids), "the agent's processes to end", timeout=10)


def test_add_start_stop_remove():
    console_port()
    os.makedirs(SHOTS, exist_ok=True)
    for old in glob.glob(os.path.join(SHOTS, "*.png")):
        os.remove(old)

    with Sandbox() as box:
        agent_home = os.path.join(box.home, ".norvik-agent")
        started_pids = []
        start_console(box)
        user = User(box, APP)
        try:
            # Signed out at start: the sign-in card.
            wait_until(shows(user, "#signin", "Sign in"), "the sign-in card")
            check(user.text("#panel") == "", "the panel shows before signing in")
            user.shoot("01-sign-in")

            user.type("#email", EMAIL)
            user.type("#password", PASSWORD + ENTER)
            wait_until(shows(user, "#installed", "Not installed"), "the panel saying Not installed")
            check(user.text("#login") == "", "the sign-in card stays after signing in")
            check(user.text("#node_id") == "—", f"node id before installing: {user.text('#node_id')!r}")
            check(user.text("#adddev") == "Add this device", "the add card is not shown")
            user.shoot("02-not-installed")

            # Adding: the install log streams into #log while the page is busy.
            user.type("#devname", DEVICE + ENTER)
            wait_until(lambda: "› preparing install…" in user.content("#log"), "the install log")
            user.shoot("03-installing")
            wait_until(shows(user, "#installed", "Installed"), "the panel saying Installed", timeout=INSTALL_WAIT)

            log = user.content("#log").split("\n")
            check(log[0] == "› preparing install…", f"first install line: {log[0]!r}")
            check("using enrollment token ‹token›" in log, f"no masked token line in the install log: {log}")
            check("installing into ~/.norvik-agent" in log, f"no line with the home shortened to ~: {log}")
            # The local console's enrollment tokens begin with vet_.
            check(not any("vet_" in line or box.home in line for line in log),
                  f"the install log shows the token or $HOME: {log}")
            check(user.text("#log") == "" and user.text("#add-err") == "",
                  "a successful install keeps its log or error in view")

            node_id = config_node_id(box.home)
            wait_until(shows(user, "#node_id", node_id), f"the node id {node_id}")
            check(user.text("#console_url") == ORIGIN, f"console shown: {user.text('#console_url')!r}")
            check(user.text("#running") == "Stopped", f"status after install: {user.text('#running')!r}")
            check(user.text("#add") == "", "the add card stays after installing")
            check(console_nodes() == [(node_id, DEVICE)], f"the console's nodes: {console_nodes()}")
            user.shoot("04-installed")

            wait_until(lambda: user.enabled("#start"), "Start to be enabled")
            user.click("#start")
            wait_until(shows(user, "#running", "Running"), "the panel saying Running")
            pids = [agent_pid(box.home, name) for name in ("agent", "gateway")]
            started_pids += [pid for pid in pids if pid]
            check(all(pids) and all(runs_agent(pid) for pid in pids), f"pid files after Start: {pids}")
            # The application's settings for itself and its libraries stay out of what it starts.
            for own in ("GDK_GL", "JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER"):
                check(not any(own in environment_names(pid) for pid in pids), f"the agent inherited {own}")
            wait_until(lambda: user.enabled("#stop") and not user.enabled("#start"), "Stop enabled, Start disabled")
            user.shoot("05-running")

            user.click("#stop")
            wait_until(shows(user, "#running", "Stopped"), "the panel saying Stopped")
            wait_until(lambda: not any(runs_agent(pid) for pid in pids), "the agent's processes to end")
            check(agent_pid(box.home, "agent") is None and agent_pid(box.home, "gateway") is None,
                  "pid files stay after Stop")
            user.shoot("06-stopped")

            user.click("#remove")
            question = wait_until(user.alert_text, "the confirmation dialog")
            check(question == REMOVE_QUESTION, f"confirmation text: {question!r}")
            user.accept_alert()
            wait_until(shows(user, "#remove-done", REMOVED_NOTE), "the removal to be done", timeout=INSTALL_WAIT)
            removal = user.text("#remove-log").split("\n")
            check(removal[:2] == ["› removing the device from your account…", "› stopping and removing the agent…"],
                  f"removal log: {removal}")
            check(not any(line.startswith("✗") for line in removal), f"removal log: {removal}")
            check(user.text("#controls") == "", "the agent buttons stay after removal")
            user.shoot("07-removed")

            check(console_nodes() == [], f"the console still knows: {console_nodes()}")
            check(not os.path.lexists(agent_home), "~/.norvik-agent is still there")
            # The page reads the status again afterwards and offers to add the device anew.
            wait_until(shows(user, "#installed", "Not installed"), "the panel saying Not installed again")
            user.shoot("08-after-removal")
        except BaseException:
            try:
                user.shoot("99-failure")
            except Exception:
                pass
            raise
        finally:
            try:
                user.end()
            finally:
                stop_agents(box.home, started_pids)


main([test_add_start_stop_remove])
