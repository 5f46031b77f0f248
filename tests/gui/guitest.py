"""Helpers for the GUI tests: the application on a virtual X display, the
window read from outside, the tray menu over D-Bus, and a WebDriver client.

Every test runs inside `xvfb-run -a dbus-run-session -- ...`, so DISPLAY and
the session bus are private to it. Waiting is always polling with a deadline.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

WAIT = 30.0  # seconds for anything the application should do promptly on a loaded machine


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(probe, what, timeout=WAIT, interval=0.1):
    """Calls probe until it returns something true; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(argv, timeout=10, env=None):
    """Output of a short command; empty text when it fails or hangs."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout if done.returncode == 0 else ""


class Sandbox:
    """A temporary home and runtime folder; processes started here are ended at close."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velmora-gui-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.procs = []

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, NO_AT_BRIDGE="1")
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def start(self, argv, env=None, name="proc"):
        out = open(os.path.join(self.root, f"{name}-{len(self.procs)}.out"), "w+")
        proc = subprocess.Popen(argv, env=env or self.env(), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        proc.log = out
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            end_process(proc)
            proc.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def process_stats():
    """(pid, the fields of /proc/PID/stat after the command name) of every process."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    yield int(entry), f.read().rsplit(")", 1)[1].split()
            except OSError:
                pass


def group_members(pgid):
    return [pid for pid, fields in process_stats() if int(fields[2]) == pgid and fields[0] != "Z"]


def children(pid):
    """The processes whose parent is pid."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid]


def comm(pid):
    """The process's command name, or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_processes(pid):
    """The WebKit web processes below pid (sandboxed, two levels down)."""
    found, todo = [], children(pid)
    while todo:
        child = todo.pop()
        if comm(child) == "WebKitWebProces":
            found.append(child)
        todo.extend(children(child))
    return found


def window_processes(pid):
    """The processes of the window started as pid: {"UI": [pid], "web": [...], "network": [...]}, WebKit's
    found in the process tree below it (the sandbox's bwrap in between)."""
    found = {"UI": [pid], "web": [], "network": []}
    todo = children(pid)
    while todo:
        child = todo.pop()
        name = comm(child)
        if name == "WebKitWebProces":
            found["web"].append(child)
        elif name == "WebKitNetworkPr":
            found["network"].append(child)
        todo.extend(children(child))
    return found


PAGE = os.sysconf("SC_PAGE_SIZE")


def present_runs(pagemap, first, count):
    """(first page, pages) of each run of pages in memory or in swap among count pages from first:
    WebKit reserves tens of GiB it never touches, so only what is there is read."""
    runs, step = [], 1 << 16
    for base in range(first, first + count, step):
        pagemap.seek(base * 8)
        entries = pagemap.read(min(step, first + count - base) * 8)
        if entries.count(0) == len(entries):
            continue
        for i in range(len(entries) // 8):
            if entries[i * 8 + 7] & 0xC0:  # present or swapped
                page = base + i
                if runs and runs[-1][0] + runs[-1][1] == page:
                    runs[-1][1] += 1
                else:
                    runs.append([page, 1])
    return runs


def memory_of(pid):
    """Every readable byte the process holds in memory, as a core dump would hold it: one bytes
    object per run of pages."""
    regions = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem, \
            open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r") or line.rstrip().endswith(("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            for page, pages in present_runs(pagemap, start // PAGE, (end - start) // PAGE):
                try:
                    mem.seek(page * PAGE)
                    regions.append(mem.read(pages * PAGE))
                except OSError:
                    pass
    return regions


def copies_in(regions, needle):
    """How many times needle (bytes) occurs in the regions."""
    count = 0
    for region in regions:
        at = region.find(needle)
        while at >= 0:
            count += 1
            at = region.find(needle, at + 1)
    return count


def live_agent(home, node_id, console_url):
    """An installed agent in home whose two processes run (stand-ins that
    sleep): what a status read finds. Returns the two processes and the agent's folder."""
    agent = os.path.join(home, ".norvik-agent")
    os.makedirs(agent)
    with open(os.path.join(agent, "config.yaml"), "w") as f:
        f.write(f'node_id: "{node_id}"\nconsole_url: "{console_url}"\n')
    procs = []
    for name in ("agent", "gateway"):
        proc = subprocess.Popen(["sleep", "infinity"], start_new_session=True)
        procs.append(proc)
        with open(os.path.join(agent, f"{name}.pid"), "w") as f:
            f.write(f"{proc.pid}\n")
    return procs, agent


def kill_all(procs):
    """Kills and reaps the stand-ins of live_agent."""
    for proc in procs:
        proc.kill()
        proc.wait()


def stop_agents(home):
    """Kills the agent's two processes, as their pid files in home's agent home name them."""
    for name in ("agent", "gateway"):
        try:
            with open(os.path.join(home, ".norvik-agent", f"{name}.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


TCP_STATES = {"01": "established", "06": "time-wait", "08": "close-wait", "0A": "listening"}


def port_holders(port):
    """Who holds 127.0.0.1:port, from /proc/net/tcp: each socket's state and its process."""
    owners = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        owners[link[8:-1]] = f"pid {pid} " + f.read().replace(b"\0", b" ").decode(errors="replace")[:120]
        except OSError:
            pass
    found = []
    try:
        with open("/proc/net/tcp") as f:
            for line in list(f)[1:]:
                fields = line.split()
                if fields[1] == f"0100007F:{port:04X}":
                    state = TCP_STATES.get(fields[3], fields[3])
                    found.append(f"{state}, {owners.get(fields[9], 'no process (the kernel keeps it)')}")
    except OSError:
        pass
    return found


def ephemeral(port):
    """Whether the kernel may hand port to any socket that binds port 0 or connects."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        return low <= port <= high
    except (OSError, ValueError):
        return False


def start_local_console(box, console, origin, email, password, *args, accounts_text=None):
    """The local console on the port of origin with one account, through an accounts file so the
    password is on no command line; args go to it as they are. A port still held (a connection of
    the test before waiting out its close) is tried again for as long as the kernel keeps one."""
    accounts = os.path.join(box.root, "accounts")
    with open(accounts, "w") as f:
        f.write(accounts_text or f"{email}:{password}\n")
    port = urllib.parse.urlsplit(origin).port
    deadline = time.monotonic() + 65
    while True:
        proc = box.start([console, "--port", str(port), "--accounts-file", accounts, *args], name="console")

        def listening():
            return f"listening on {origin}\n" in output_of(proc) or proc.poll() is not None

        wait_until(listening, f"the local console on {origin}")
        if proc.poll() is None:
            return proc
        refused = "cannot listen" in output_of(proc)
        if not refused or time.monotonic() > deadline:
            holders = "; ".join(port_holders(port)) or "none seen"
            note = " (a port the kernel also hands out to any socket)" if ephemeral(port) else ""
            raise Failure(f"the local console ended with {proc.returncode}: {output_of(proc).strip()}; "
                          f"holders of port {port}{note}: {holders}")
        time.sleep(0.5)


def config_node_id(home):
    """node_id of the agent's config.yaml; the installer writes each value as a JSON string."""
    with open(os.path.join(home, ".norvik-agent", "config.yaml"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("node_id:"):
                return json.loads(line.split(":", 1)[1])
    raise Failure("config.yaml has no node_id")


def ancestors(pid):
    """The pids above pid, its parent first."""
    found = []
    while pid > 1:
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
        found.append(pid)
    return found


def end_process(proc, timeout=10):
    """Ends the process and everything it started (WebKit's processes among them)."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    while group_members(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def output_of(proc):
    proc.log.flush()
    proc.log.seek(0)
    return proc.log.read()


def exit_status(proc, timeout=WAIT):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"the process {proc.args[0]} is still running after {timeout:.0f} s") from None


# --- a real screen reader -------------------------------------------------------------------------

# speech-dispatcher's generic module, run by Orca, writes each utterance on a line of its own
# (a time stamp, a tab, the text) to the file named in VELMORA_SPEECH, and plays nothing.
SPEECHD_CONF = """AddModule "capture" "sd_generic" "capture.conf"
DefaultModule capture
AudioOutputMethod "alsa"
AudioALSADevice "null"
LogLevel 2
"""
CAPTURE_CONF = """GenericExecuteSynth "{speak} \\'$DATA\\'"
GenericDelimiters ""
GenericLanguage "en" "en" "utf-8"
AddVoice "en" "MALE1" "en"
"""
SPEAK = """#!/bin/sh
printf '%s\\t%s\\n' "$(date +%s.%N)" "$(printf '%s' "$1" | tr '\\n' ' ')" >> "$VELMORA_SPEECH"
"""
# Orca's own settings, so that it starts as a configured screen reader would: speech on, no
# braille, no key echo (typed text would fill the transcript), full verbosity.
ORCA_SETTINGS = {
    "general": {"firstStart": False, "enableSpeech": True, "enableBraille": False,
                "enableKeyEcho": False, "enableEchoByCharacter": False, "enableEchoByWord": False,
                "enableEchoBySentence": False, "enableTutorialMessages": False,
                "speechServerFactory": "orca.speechdispatcherfactory", "onlySpeakDisplayedText": False,
                "activeProfile": ["Default", "default"], "startingProfile": ["Default", "default"]},
    "keybindings": {}, "pronunciations": {},
    "profiles": {"default": {"profile": ["Default", "default"]}},
}


def own_pids():
    """Whether this process may start a child in a process namespace of its own."""
    return subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class ScreenReader:
    """Debian's Orca, headless on the test's session and accessibility buses, its speech captured:
    heard() is every utterance since the last mark, as one text."""

    def __init__(self, box):
        self.speech = os.path.join(box.root, "speech.txt")
        self.debug = os.path.join(box.root, "orca-debug.txt")
        config = os.path.join(box.root, "config")
        data = os.path.join(box.root, "data")
        os.makedirs(os.path.join(config, "speech-dispatcher", "modules"))
        os.makedirs(os.path.join(data, "orca"))
        speak = os.path.join(box.root, "speak")
        with open(speak, "w") as f:
            f.write(SPEAK)
        os.chmod(speak, 0o755)
        with open(os.path.join(config, "speech-dispatcher", "speechd.conf"), "w") as f:
            f.write(SPEECHD_CONF)
        with open(os.path.join(config, "speech-dispatcher", "modules", "capture.conf"), "w") as f:
            f.write(CAPTURE_CONF.format(speak=speak))
        with open(os.path.join(data, "orca", "user-settings.conf"), "w") as f:
            json.dump(ORCA_SETTINGS, f)
        open(self.speech, "w").close()
        self.env = dict(XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, VELMORA_SPEECH=self.speech,
                        XDG_RUNTIME_DIR=box.runtime)
        # Orca refuses to start beside any other Orca of the same user on the machine, and
        # --replace kills those: in a process namespace of its own it sees only itself (and
        # takes its speech server with it at the end).
        alone = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"] if own_pids() else []
        self.proc = box.start(alone + ["orca", "--replace", "--debug-file", self.debug],
                              env=box.env(NO_AT_BRIDGE=None, **self.env), name="orca")
        self.seen = 0

    def lines(self):
        with open(self.speech, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split("\t", 1)[-1] for line in f if line.strip()]

    def debug_text(self):
        try:
            with open(self.debug, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def heard(self):
        """What Orca said since the last mark(), one utterance a line."""
        return "\n".join(self.lines()[self.seen:])

    def mark(self):
        self.seen = len(self.lines())

    def wait_for(self, phrase, what, timeout=15):
        return wait_until(lambda: phrase in self.heard(), what, timeout=timeout)


# --- the window, read from outside --------------------------------------------------------------

def main_windows():
    """Ids of the mapped top-level windows of the application (class Velmora, title velmora)."""
    found = []
    for line in run(["xdotool", "search", "--onlyvisible", "--name", "^velmora$"]).split():
        if 'WM_CLASS(STRING) = "velmora", "Velmora"' in run(["xprop", "-id", line, "WM_CLASS"]):
            found.append(int(line))
    return found


def wait_main_window():
    return wait_until(lambda: (main_windows() or [None])[0], "the window main")


def geometry(window):
    fields = dict(re.findall(r"(\w+)=(\d+)", run(["xdotool", "getwindowgeometry", "--shell", str(window)])))
    return int(fields.get("WIDTH", 0)), int(fields.get("HEIGHT", 0))


def window_property(window, name):
    return run(["xprop", "-id", str(window), name])


def active_window():
    match = re.search(r"window id # (0x[0-9a-f]+)", run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]))
    return int(match.group(1), 16) if match else None


def start_window_manager(box):
    """jwm, so that closing and raising go through a real window manager."""
    wm = box.start(["jwm"], name="jwm")
    try:
        wait_until(lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), "the window manager")
    except Failure as error:
        raise Failure(f"{error}: {output_of(wm)}") from None
    return wm


def start_app_window(box, app, name="app"):
    """The application under jwm, once its main window is mapped: (process, window)."""
    start_window_manager(box)
    process = box.start([app], name=name)
    return process, wait_main_window()


def start_other_window(box):
    """A second top-level window that takes the focus away from the application."""
    other = box.start(["xmessage", "-name", "other", "-title", "other", "another window"], name="other")
    window = wait_until(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^other$"]).split(),
                        "the other window")[0]
    run(["xdotool", "windowactivate", window])
    wait_until(lambda: active_window() == int(window), "the other window to be active")
    return other


# --- a Wayland compositor: weston, headless --------------------------------------------------------

TOPLEVEL = re.compile(r"role xdg_toplevel, PID (\d+), surface ID \d+, top-level window '(.*)' of (\S*), ")


class Weston:
    """weston with the pixman renderer in the sandbox's runtime folder: headless, or with its
    x11 backend as one window on the X display, whose keyboard and pointer it then offers
    its clients as a seat (headless weston has none).

    With --debug its debug protocol is open: every client request it receives is recorded
    (`proto` scope), its scene graph can be read, and weston-screenshooter works."""

    def __init__(self, box, socket="velmora-wayland", size=(1280, 1024), backend="headless"):
        self.box = box
        self.socket = socket
        self.size = size
        self.proto = os.path.join(box.root, "wayland-requests.log")
        # The compositor itself may need the X display; its clients never get it.
        own_env = box.env(WAYLAND_DISPLAY=None) if backend == "x11" else self.env()
        self.proc = box.start(["weston", f"--backend={backend}-backend.so", "--use-pixman", "--debug", "--no-config",
                               f"--socket={socket}", f"--width={size[0]}", f"--height={size[1]}", "--idle-time=0"],
                              env=own_env, name="weston")
        path = os.path.join(box.runtime, socket)
        try:
            wait_until(lambda: os.path.exists(path) and self.debug(["-l"]), "weston's socket")
        except Failure as error:
            raise Failure(f"{error}: {output_of(self.proc)}") from None
        self.recorder = box.start(["weston-debug", "-o", self.proto, "proto"], env=self.env(), name="weston-debug")
        # The recording has begun once a later client's requests show up in it.
        wait_until(lambda: self.debug(["-l"]) and os.path.exists(self.proto) and os.path.getsize(self.proto) > 0,
                   "weston's request log")

    def env(self, **extra):
        """The environment of a Wayland client here: no X display at all, so GTK can only use Wayland."""
        return self.box.env(DISPLAY=None, WAYLAND_DISPLAY=self.socket, GDK_BACKEND="wayland", **extra)

    def debug(self, args):
        """What weston-debug prints (the list of scopes goes to standard error); empty when it fails."""
        try:
            done = subprocess.run(["weston-debug", *args], capture_output=True, text=True, timeout=10, env=self.env())
        except subprocess.TimeoutExpired:
            return ""
        return done.stdout + done.stderr if done.returncode == 0 else ""

    def toplevels(self):
        """[(pid, title, app id)] of the mapped top-level windows, from weston's scene graph."""
        return [(int(pid), title, app_id) for pid, title, app_id in TOPLEVEL.findall(self.debug(["scene-graph"]))]

    def surface_origin(self, pid):
        """Where the top-left corner of the process's window surface (shadow included) lies on the output."""
        found = re.search(rf"PID {pid}, surface ID \d+, top-level window [^\n]*\n\s*position: \((-?\d+), (-?\d+)\)",
                          self.debug(["scene-graph"]))
        return (int(found.group(1)), int(found.group(2))) if found else None

    def x_window(self):
        """The X window of the x11 backend's output."""
        found = re.search(r"^\s*(0x[0-9a-f]+) \"Weston Compositor", run(["xwininfo", "-root", "-tree"]), re.M)
        return found.group(1) if found else None

    def requests(self, pattern):
        """Argument tuples of every recorded request matching `pattern` (a regular expression with groups)."""
        with open(self.proto, errors="replace") as f:
            return re.findall(pattern, f.read())

    def screenshot(self, into, name):
        """A PNG of the whole output; its path."""
        os.makedirs(into, exist_ok=True)
        before = set(os.listdir(into))
        subprocess.run(["weston-screenshooter"], cwd=into, env=self.env(), capture_output=True, timeout=30)
        made = [f for f in set(os.listdir(into)) - before if f.startswith("wayland-screenshot")]
        check(len(made) == 1, f"weston-screenshooter made {made}")
        path = os.path.join(into, name)
        os.replace(os.path.join(into, made[0]), path)
        return path


# --- the tray menu over D-Bus --------------------------------------------------------------------

MENU_PATH = "/org/ayatana/NotificationItem/velmora/Menu"


def gdbus(*args, timeout=5):
    return run(["gdbus", "call", "--session", *args], timeout=timeout)


def find_menu(pid):
    """The bus name on which the application exports its tray menu."""

    def probe():
        names = re.findall(r"'(:[0-9.]+)'", gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                                   "/org/freedesktop/DBus", "--method",
                                                   "org.freedesktop.DBus.ListNames"))
        for name in names:
            owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if f"uint32 {pid}," not in owner:
                continue
            # Another connection of the application never answers: one second each.
            if menu_layout_text(name, timeout=1):
                return name
        return None

    return wait_until(probe, "the tray menu on the session bus", interval=0.5)


def menu_layout_text(name, timeout=5):
    return gdbus("--dest", name, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout",
                 "--", "0", "-1", "[]", timeout=timeout)


def unescape_gvariant(text):
    return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)


def menu_items(name):
    """[(id, properties text, label)] of the top-level items, in order."""
    layout = unescape_gvariant(menu_layout_text(name))
    items = []
    for item_id, props in re.findall(r"<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>", layout):
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
        items.append((int(item_id), props, label.group(1) if label else None))
    return items


def tray_hosts():
    """Names on the session bus that show tray icons (a StatusNotifierWatcher)."""
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                  "org.freedesktop.DBus.ListNames")
    return re.findall(r"'([^']*StatusNotifierWatcher[^']*)'", names)


# --- a real StatusNotifier host: xfce4-panel ---------------------------------------------------

PANEL_SIZE = 32  # points; the panel's icons are drawn from it at the scale
PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator"/>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
"""

INK = (12, 14, 10)
ACCENT = (201, 255, 62)


def start_panel(box, scale=1, accessible=False):
    """xfce4-panel with the one-panel configuration, drawn at the scale; accessible, it is on the
    accessibility bus as on a desktop, so a screen reader hears its menu. Its settings daemon is
    started by the bus, so the bus's activation environment points it at the configuration too."""
    config = os.path.join(box.root, "config")
    channel = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(channel, exist_ok=True)
    with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
        f.write(PANEL_CONFIG % PANEL_SIZE)
    subprocess.run(["dbus-update-activation-environment", f"XDG_CONFIG_HOME={config}"], check=True, timeout=30)
    panel = box.start(["xfce4-panel", "--disable-wm-check"],
                      env=box.env(XDG_CONFIG_HOME=config, GDK_SCALE=str(scale), **({"NO_AT_BRIDGE": None} if accessible else {})),
                      name="panel")
    try:
        wait_until(tray_hosts, "the panel's StatusNotifierWatcher")
    except Failure as error:
        raise Failure(f"{error}: {output_of(panel)}") from None
    return panel


def pixels(png):
    """{(x, y): (r, g, b)} of an image."""
    text = run(["convert", png, "-depth", "8", "txt:-"])
    return {(int(x), int(y)): (int(r), int(g), int(b))
            for x, y, r, g, b in re.findall(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", text, re.M)}


def near(p, q, tolerance=40):
    return max(abs(a - b) for a, b in zip(p, q)) <= tolerance


def drawn_icon(shot):
    """(left, top, right, bottom, soft pixels) of the icon in a screenshot of the panel: the
    box of its ink square, and how many pixels inside it are neither ink nor accent (the soft
    edge of the ring; a small image scaled up has about half as many again)."""
    seen = pixels(shot)
    ink = [xy for xy, p in seen.items() if near(p, INK, 12)]
    if not ink:
        return None
    left, right = min(x for x, _ in ink), max(x for x, _ in ink)
    top, bottom = min(y for _, y in ink), max(y for _, y in ink)
    inside = [seen[(x, y)] for x in range(left, right + 1) for y in range(top, bottom + 1)]
    if not any(near(p, ACCENT) for p in inside):
        return None
    soft = sum(1 for p in inside if not near(p, INK) and not near(p, ACCENT))
    return left, top, right, bottom, soft


def popup_menus():
    found = []
    for window in run(["xdotool", "search", "--onlyvisible", "--name", ""]).split():
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in window_property(window, "_NET_WM_WINDOW_TYPE"):
            found.append(window)
    return found


def panel_icon_centre(box, scale=1):
    """Where the panel draws the application's icon (x, y on the screen), or None."""
    shot = os.path.join(box.root, "panel-icon.png")
    run(["import", "-window", "root", "-crop", f"400x{PANEL_SIZE * scale}+0+0", "+repage", shot], timeout=30)
    found = os.path.exists(shot) and drawn_icon(shot)
    return found and ((found[0] + found[2]) // 2, (found[1] + found[3]) // 2)


# What a test's own surroundings print into the application's output: the bus
# daemons that D-Bus activation starts inherit it, GTK complains about a
# compositor without any seat (headless weston has no keyboard or pointer),
# and GTK in the sandboxed web process, which reads its settings from the
# desktop portal under Wayland, finds no portal in a test's session (or loses
# the way to it when the application ends while it still asks: its bus
# connection goes through WebKit's xdg-dbus-proxy, which ends with the
# application a moment before the web process does).
SURROUNDINGS = re.compile(r"^(dbus-daemon\[\d+\]: |SpiRegistry daemon is running"
                          r"|\(\S+:\d+\): Gdk-CRITICAL \*\*: [0-9:.]+: gdk_seat_get_keyboard: "
                          r"assertion 'GDK_IS_SEAT \(seat\)' failed$"
                          r"|\(WebKitWebProcess:\d+\): Gdk-WARNING \*\*: [0-9:.]+: "
                          r"(Failed to read portal settings|Settings portal not found): "
                          r"|\(WebKitWebProcess:\d+\): GLib-GIO-CRITICAL \*\*: [0-9:.]+: Error while sending \w+\(\) "
                          r"message: The connection is closed$)")


def own_messages(text):
    """The lines of an application's output that it printed itself."""
    return [line for line in text.splitlines() if line.strip() and not SURROUNDINGS.match(line)]


def click_menu_item(name, label):
    for item_id, _, item_label in menu_items(name):
        if item_label == label:
            gdbus("--dest", name, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event", "--",
                  str(item_id), "clicked", "<0>", "0")
            return
    raise Failure(f"no tray item labelled {label!r}")


def driver_line(name, args=None):
    """bridge-driver's line for a call: the page's call text, the arguments' JSON (null for
    none), a line break and the name. The answer line is {"answer": the page's answer}."""
    return json.dumps({"call": json.dumps(args, separators=(",", ":")) + "\n" + name})


# --- WebDriver -----------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """A WebKitWebDriver session on the application, which the driver starts itself."""

    READY = "return document.readyState === 'complete' && !!window.__BRIDGE__"

    def __init__(self, box, app, env=None, args=(), ready=READY, launcher=()):
        """launcher: a command prefix the driver runs under (another user, another mount namespace)."""
        self.app = app
        self.base = f"http://127.0.0.1:{free_port()}"
        port = self.base.rsplit(":", 1)[1]
        self.driver = box.start([*launcher, "WebKitWebDriver", f"--port={port}"], env=env or box.env(),
                                name="webdriver")
        wait_until(self._ready, "WebKitWebDriver")
        options = {"binary": app, "args": list(args)}
        answer = self._request("POST", "/session",
                               {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}}, timeout=90)
        check("sessionId" in answer, f"no WebDriver session: {answer}")
        self.session = answer["sessionId"]
        wait_until(lambda: self.script(ready), "the page")

    def _ready(self):
        try:
            return self._request("GET", "/status", timeout=2).get("ready")
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            raise Failure(f"WebDriver {method} {path}: {error.read().decode(errors='replace')}") from None

    def script(self, source, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=60):
        """Runs source with `done` as its completion callback; what it passed to done."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + source
        return self._request("POST", f"/session/{self.session}/execute/async", {"script": wrapped, "args": list(args)},
                             timeout=timeout)

    def alert_text(self):
        """The text of the page's open alert or confirm(), else None."""
        try:
            return self._request("GET", f"/session/{self.session}/alert/text", timeout=10)
        except Failure as error:
            if "no such alert" in str(error):
                return None
            raise

    def invoke(self, name, args=None):
        """{"ok": value} or {"rejected": reason, "type": typeof reason} of the page's invoke."""
        return self.async_script(
            "window.__BRIDGE__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1]).then("
            "  (value) => done({ok: value}),"
            "  (reason) => done({rejected: reason, type: typeof reason}));", name, args)

    def app_pid(self):
        """The pid of the application that the driver (or the launcher it runs under) started."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
                if not os.path.samefile(exe, self.app):
                    continue
            except OSError:
                continue
            if self.driver.pid in ancestors(int(entry)):
                return int(entry)
        return None

    def end(self):
        """Ends the session; the driver closes the application's view."""
        self._request("DELETE", f"/session/{self.session}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()


def main(tests):
    """Runs each named test function; exit status 0 only when all pass."""
    failed = 0
    for test in tests:
        started = time.monotonic()
        try:
            test()
        except Exception as error:  # report and go on with the next test
            failed += 1
            print(f"FAIL {test.__name__}: {error}", flush=True)
            continue
        print(f"ok   {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
    sys.exit(1 if failed else 0)
