"""The real page in the real web view, driven through WebKitWebDriver: the
page bridge's commands and events end to end.

    webdriver_test.py APP BRIDGE_DRIVER
"""

import json
import os
import socket
import subprocess
import sys

from guitest import (Failure, Sandbox, WebDriver, check, click_menu_item, driver_line, find_menu, free_port, main,
                     wait_until)

APP, BRIDGE_DRIVER = sys.argv[1], sys.argv[2]
STATUS_MEMBERS = ["installed", "running", "node_id", "console_url", "agent_dir", "signed_in"]


def driver_answer(box, name, args=None):
    """What bridge-driver answers to the same call: the command table's own word."""
    done = subprocess.run([BRIDGE_DRIVER], input=driver_line(name, args) + "\n", capture_output=True, text=True,
                          env=box.env(), timeout=30)
    return json.loads(done.stdout.splitlines()[0])["answer"]


def well_formed(text):
    """The text with each lone surrogate replaced by U+FFFD, as the page's text reaches the native side."""
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def record(wd, event):
    """Starts keeping every `event` the page receives in window.__seen[event]."""
    wd.script("const name = arguments[0]; window.__seen = window.__seen || {}; window.__seen[name] = [];"
              "window.__BRIDGE__.listen(name, (e) => window.__seen[name].push(e));", event)


def seen(wd, event):
    return wd.script("return window.__seen[arguments[0]];", event)


def marker(wd):
    """A test event emitted after everything before it; its arrival means earlier events were handed over."""
    record(wd, "__test_burst")
    wd.invoke("__test_emit_burst", {"count": "1"})
    wait_until(lambda: seen(wd, "__test_burst"), "the marker event")


def test_page_bridge():
    with Sandbox() as box, WebDriver(box, APP) as wd:
        page = wd.script("return [location.href, typeof window.__BRIDGE__.invoke, typeof window.__BRIDGE__.listen,"
                         " Object.isFrozen(window.__BRIDGE__), typeof window.__velmora_post]")
        check(page == ["velmora://app/index.html", "function", "function", True, "undefined"], f"page: {page}")

        status = wd.async_script("window.__BRIDGE__.invoke('agent_status').then((v) => done([Object.keys(v), v]));")
        check(status[0] == STATUS_MEMBERS, f"agent_status members: {status[0]}")
        check(status[1]["agent_dir"] == os.path.join(box.home, ".norvik-agent"), f"agent_status: {status[1]}")
        check(status[1]["node_id"] is None and status[1]["installed"] is False, f"agent_status: {status[1]}")

        # Besides bad arguments: names and arguments that the way between
        # the page and the command table must carry whole, line breaks,
        # text beyond ASCII and megabytes included; and names that text
        # conversions might cut short to a command's name.
        odd = [("x\nagent_status", None), ("agent_status \u00e4\U0001f600", None), ("agent_status\u0000", None),
               ("agent_status\ud800", None), ("agent_status\udc00x", None),
               ("add_device", {"name": "\u00e4\U0001f600\n" * 300000})]
        for name, args in [("no_such_command", None), ("add_device", {"name": 5}), ("login", {"email": "a@b"}),
                           *odd]:
            got = wd.invoke(name, args)
            want = driver_answer(box, well_formed(name), args)
            call = f"{name!r} {str(args)[:60]}"
            check(want["ok"] is False, f"bridge-driver accepted {call}: {str(want)[:200]}")
            check(got == {"rejected": want["error"], "type": "string"},
                  f"{call}: {str(got)[:200]}, want {str(want)[:200]}")

        # The sign-in runs on its own thread: a closed port fails it, once.
        record(wd, "login_done")
        closed = f"http://127.0.0.1:{free_port()}"
        answer = wd.invoke("login", {"consoleUrl": closed, "email": "a@b.c", "password": "pw"})
        check(answer == {"ok": None}, f"login answered {answer}")
        done = wait_until(lambda: seen(wd, "login_done"), "login_done", timeout=60)
        marker(wd)
        done = seen(wd, "login_done")
        check(len(done) == 1 and done[0]["event"] == "login_done", f"login_done events: {done}")
        check(done[0]["payload"]["ok"] is False and isinstance(done[0]["payload"].get("error"), str),
              f"login_done payload: {done[0]}")


def test_slow_kills_leave_the_window_free():
    """The status read and Stop wait for `kill`; the window goes on meanwhile. Here a `kill`
    that ends only once the window has answered a driver command: `kill -0` of the status
    reads once "answered" is there, Stop's `kill` once "stopped" is."""
    with Sandbox() as box:
        agent = os.path.join(box.home, ".norvik-agent")
        os.makedirs(agent)
        with open(os.path.join(agent, "config.yaml"), "w") as f:
            f.write("node_id: n-1\n")
        with open(os.path.join(agent, "agent.pid"), "w") as f:
            f.write(f"{os.getpid()}\n")  # this test's own process, started before the file
        bin_dir, log = os.path.join(box.root, "bin"), os.path.join(box.root, "kill.log")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "kill"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >> '{log}'\n"
                    f"if [ \"$1\" = -0 ]; then mark='{box.root}/answered'; else mark='{box.root}/stopped'; fi\ni=0\n"
                    f"while [ ! -e \"$mark\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
                    f"[ -e \"$mark\" ] || echo \"gave up $*\" >> '{log}'\n")
        os.chmod(os.path.join(bin_dir, "kill"), 0o755)
        env = box.env(PATH=bin_dir + os.pathsep + os.environ["PATH"])

        def kills():
            with open(log) as f:
                return f.read().splitlines()

        with WebDriver(box, APP, env=env) as wd:
            wait_until(lambda: os.path.exists(log), "the page's status read to run kill")
            check(wd.script("return 6 * 7;") == 42, "the window's answer")
            open(os.path.join(box.root, "answered"), "w").close()
            status = wd.async_script("window.__BRIDGE__.invoke('agent_status').then(done);")
            check(status["running"] is True and status["node_id"] == "n-1", f"agent_status: {status}")

            wd.script("window.__stopped = null; window.__BRIDGE__.invoke('agent_stop').then("
                      "  (value) => { window.__stopped = {ok: value}; },"
                      "  (reason) => { window.__stopped = {rejected: reason}; });")
            wait_until(lambda: f"{os.getpid()}" in kills(), "Stop to run kill")
            check(wd.script("return 6 * 7;") == 42, "the window's answer while Stop waits")
            open(os.path.join(box.root, "stopped"), "w").close()
            stopped = wait_until(lambda: wd.script("return window.__stopped;"), "Stop's answer")
            check(stopped == {"ok": None}, f"agent_stop: {stopped}")
            check(not any(line.startswith("gave up") for line in kills()),
                  f"the window answered only once kill had given up: {kills()}")


def test_deeply_nested_arguments_get_an_answer():
    """Nesting that WebKit would drop unanswered, or that a recursive copy would not survive."""
    # Where the deep value goes: the command, and its arguments around DEEP.
    shapes = {"args": ("add_device", "DEEP"), "name": ("add_device", '{"name":DEEP}'),
              "email": ("login", '{"consoleUrl":"http://127.0.0.1:9","email":DEEP,"password":"p"}')}
    with Sandbox() as box, WebDriver(box, APP) as wd:
        for depth in [30000, 100000]:
            for shape, (command, around) in shapes.items():
                got = wd.async_script(
                    "let deep = []; for (let i = 0; i < arguments[0]; i++) deep = [deep];"
                    "const args = arguments[2] === 'DEEP' ? deep"
                    "  : JSON.parse(arguments[2].replace('DEEP', '0'), (k, v) => v === 0 ? deep : v);"
                    "window.__BRIDGE__.invoke(arguments[1], args).then("
                    "  (value) => done({ok: value}), (reason) => done({rejected: reason, type: typeof reason}));",
                    depth, command, around)
                check(got.get("type") == "string", f"{depth} levels in {shape}: {got}")
                if depth == 30000:
                    # Deep but still JSON to the page: the command table's own answer.
                    nested = "[" * depth + "]" * depth
                    line = json.dumps({"call": around.replace("DEEP", nested) + "\n" + command}) + "\n"
                    done = subprocess.run([BRIDGE_DRIVER], input=line, capture_output=True, text=True,
                                          env=box.env(), timeout=30)
                    want = json.loads(done.stdout.splitlines()[0])["answer"]
                    check(got["rejected"] == want.get("error"), f"{depth} levels in {shape}: {got}, want {want}")
        status = wd.invoke("agent_status")
        check(status.get("ok", {}).get("signed_in") is False, f"agent_status afterwards: {status}")


def test_events_from_background_threads_arrive_in_order():
    count, threads = 20000, 2
    with Sandbox() as box, WebDriver(box, APP) as wd:
        # Two listeners: each must see every event once, in each thread's order.
        result = wd.async_script(
            "const [count, threads] = arguments; const total = count * threads; const got = [[], []];"
            "const finish = () => { if (got[0].length === total && got[1].length === total) done(got); };"
            "for (const list of got) window.__BRIDGE__.listen('__test_burst', (e) => {"
            "  list.push(e.event === '__test_burst' ? [e.payload.thread, e.payload.seq] : null); finish(); });"
            "window.__BRIDGE__.invoke('__test_emit_burst', {count: String(count), threads: String(threads)});",
            count, threads)
        for listener, events in enumerate(result):
            for thread in range(threads):
                seqs = [seq for t, seq in events if t == thread]
                check(seqs == list(range(count)), f"listener {listener}, thread {thread}: out of order or lost")


def test_events_of_several_names_interleaved_keep_their_order():
    # Each thread alternates between two names, so every delivery holds runs of
    # one event each and begins with either name; every event must reach its
    # own name's listener once, in order.
    count, threads = 20000, 2
    names = ["__test_burst", "__test_other"]
    with Sandbox() as box, WebDriver(box, APP) as wd:
        result = wd.async_script(
            "const [count, threads, names] = arguments; const got = {}; let left = count * threads;"
            "for (const name of names) { got[name] = [];"
            "  window.__BRIDGE__.listen(name, (e) => {"
            "    got[name].push([e.event, e.payload.thread, e.payload.seq]); if (--left === 0) done(got); }); }"
            "window.__BRIDGE__.invoke('__test_emit_burst', {count: String(count), threads: String(threads), names});",
            count, threads, names)
        for k, name in enumerate(names):
            check(all(event == name for event, _, _ in result[name]), f"{name}: events of another name")
            for thread in range(threads):
                seqs = [seq for _, t, seq in result[name] if t == thread]
                want = [i for i in range(count) if (thread + i) % len(names) == k]
                check(seqs == want, f"{name} of thread {thread}: out of order, lost or misnamed")


def test_odd_lines_in_a_flood_arrive_whole_and_in_order():
    # Four threads at once: lines of quotes, backslashes, separators that end
    # a line in a script's source (U+2028, U+2029), a tab, a carriage return
    # and characters outside ASCII, alone on one name and alternating with a
    # second one, beside payloads holding a line break or a NUL. Every
    # event reaches the event listeners of its name once, whole and in its
    # thread's order, and the line listener reads the same lines.
    count = 20000
    bursts = [("say \"hi\" \\ back\\slash\\\" \u2028 \u2029 \t \r é 日本 😀 ", ["__test_burst"]),
              ("<b>&amp;</b> ’‹›…— ", ["__test_burst", "__test_other"]),
              ("two\nlines ", ["__test_burst"]),
              ("a NUL \0 inside ", ["__test_other", "__test_burst"])]
    with Sandbox() as box, WebDriver(box, APP) as wd:
        got = wd.async_script(
            "const [bursts, count] = arguments; const bridge = window.__BRIDGE__; let left = bursts.length * count;"
            "const got = {__test_burst: bursts.map(() => []), __test_other: bursts.map(() => [])};"
            "const order = [], lines = [], odd = [];"
            "const take = (e) => {"
            "  const k = bursts.findIndex(([text]) => e.payload.startsWith(text)"
            "    && /^[0-9]+$/.test(e.payload.slice(text.length)));"
            "  if (k < 0) odd.push(e.payload); else got[e.event][k].push(Number(e.payload.slice(bursts[k][0].length)));"
            "  if (e.event === '__test_burst') order.push(e.payload);"
            "  if (--left === 0) done({got, odd,"
            "    same: lines.join('\\n') === order.join('\\n'), lines: lines.join('\\n').length});"
            "};"
            "bridge.listen('__test_burst', take); bridge.listen('__test_other', take);"
            "bridge.listenLines('__test_burst', (text) => lines.push(text));"
            "for (const [text, names] of bursts)"
            "  bridge.invoke('__test_emit_burst', {count: String(count), names, line: text});",
            [[text, names] for text, names in bursts], count)
        check(got["odd"] == [], f"payloads not sent: {got['odd'][:3]}")
        for k, (text, names) in enumerate(bursts):
            for name in ["__test_burst", "__test_other"]:
                want = [i for i in range(count) if name in names and names[i % len(names)] == name]
                check(got["got"][name][k] == want, f"{text!r} on {name}: out of order, lost or misnamed")
        check(got["same"], f"the line listener read other lines ({got['lines']} characters)")


def test_listeners_changed_during_a_delivery():
    # One delivery of three events: the first handler swaps itself for another
    # one, a throwing handler sits between; every event reaches exactly the
    # handlers registered when it arrives.
    with Sandbox() as box, WebDriver(box, APP) as wd:
        got = wd.async_script(
            "const bridge = window.__BRIDGE__; const got = {a: [], b: [], c: []}; let stopA = null;"
            "const b = (e) => got.b.push(e.payload.seq);"
            "const a = (e) => { got.a.push(e.payload.seq); stopA(); bridge.listen('__test_burst', b); };"
            "bridge.listen('__test_burst', a).then((unlisten) => {"
            "  stopA = unlisten;"
            "  bridge.listen('__test_burst', () => { throw new Error('a failing listener'); });"
            "  bridge.listen('__test_burst', (e) => { got.c.push(e.payload.seq); if (got.c.length === 3) done(got); });"
            "  bridge.invoke('__test_emit_burst', {count: '3'});"
            "});")
        check(got == {"a": [0], "b": [1, 2], "c": [0, 1, 2]}, f"listeners saw {got}")


def test_tray_uninstall_reaches_the_page_once():
    with Sandbox() as box, WebDriver(box, APP) as wd:
        record(wd, "uninstall_requested")
        pid = wait_until(wd.app_pid, "the application's pid")
        menu = find_menu(pid)
        click_menu_item(menu, "Uninstall velmora\u2026")
        wait_until(lambda: seen(wd, "uninstall_requested"), "uninstall_requested")
        marker(wd)
        got = seen(wd, "uninstall_requested")
        check(got == [{"event": "uninstall_requested", "payload": None}], f"uninstall_requested: {got}")


def test_tray_uninstall_signed_out_asks_when_installed():
    # Every start is signed out; with the agent installed the request asks the
    # removal's question (declined here, so nothing is removed).
    with Sandbox() as box:
        agent_home = os.path.join(box.home, ".norvik-agent")
        os.makedirs(agent_home)
        with open(os.path.join(agent_home, "config.yaml"), "w") as f:
            f.write("node_id: nd-7f3a\n")
        with WebDriver(box, APP) as wd:
            wait_until(lambda: wd.script("return !document.getElementById('login').classList.contains('hidden');"),
                       "the sign-in card")
            menu = find_menu(wait_until(wd.app_pid, "the application's pid"))
            click_menu_item(menu, "Uninstall velmora\u2026")

            asked = wait_until(wd.alert_text, "the removal's question")
            check(asked.startswith("Remove this device?"), f"the tray's request asked {asked!r}")
            wd._request("POST", f"/session/{wd.session}/alert/dismiss", {})
            check(wd.script("return document.getElementById('login-note').textContent;") == "",
                  "the sign-in card says nothing is installed")
            check(os.path.exists(os.path.join(agent_home, "config.yaml")), "a declined removal removed the agent")


def test_page_cannot_leave_its_origin():
    with Sandbox() as box, WebDriver(box, APP) as wd:
        for target in ["file:///etc/hostname", "https://example.com/", "about:blank"]:
            wd.script("window.__stay = 1; location.href = arguments[0];", target)
            # A refused navigation leaves no trace; the page must still be the same one a moment later.
            marker(wd)
            check(wd.script("return [location.href, window.__stay]") == ["velmora://app/index.html", 1],
                  f"the page left for {target}")


def test_page_cannot_reach_the_network():
    """Loads from the page to anywhere but its own scheme are blocked before they leave the view."""
    with Sandbox() as box:
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        server.settimeout(0.5)
        port = server.getsockname()[1]
        wd = WebDriver(box, APP)
        try:
            outcome = wd.async_script(
                "const url = arguments[0];"
                "const img = new Promise((r) => { const i = new Image(); i.onload = () => r('loaded');"
                " i.onerror = () => r('blocked'); i.src = url + 'img.png'; });"
                "Promise.all([fetch(url).then(() => 'fetched', () => 'blocked'), img]).then(done);",
                f"http://127.0.0.1:{port}/")
            check(outcome == ["blocked", "blocked"], f"the page reached the network: {outcome}")
            try:
                conn, _ = server.accept()
                conn.close()
                raise Failure("a connection from the page reached the server")
            except socket.timeout:
                pass
            # The page's own files still load.
            check(wd.async_script("fetch('velmora://app/styles.css').then((r) => r.text()).then((t) => done(t.length > 0),"
                                  " () => done(false));"), "the page's own style sheet no longer loads")
        finally:
            wd.end()
            server.close()


def test_a_document_of_another_origin_cannot_call_commands():
    """A frame of an opaque origin inside the page reaches the command channel; nothing it sends may run."""
    with Sandbox() as box, WebDriver(box, APP) as wd:
        record(wd, "login_done")
        closed = f"http://127.0.0.1:{free_port()}"
        wd.async_script("const frame = document.createElement('iframe'); frame.sandbox = 'allow-scripts';"
                        "frame.onload = () => done(true); frame.src = 'velmora://app/index.html';"
                        "document.body.appendChild(frame);")
        wd._request("POST", f"/session/{wd.session}/frame", {"id": 0})
        # Every way the page's own bridge has of calling, tried from the frame.
        tried = wd.async_script(
            "const args = JSON.stringify({consoleUrl: arguments[0], email: 'a@b.c', password: 'pw'});"
            "const tries = [fetch('velmora://app/__command', {method: 'POST', body: args + '\\nlogin'})"
            "  .then((r) => r.text()).then((t) => 'answered ' + t, () => 'refused')];"
            "const channel = window.__velmora_post;"
            "if (typeof channel === 'function') tries.push(new Promise((r) => channel(args + '\\nlogin',"
            "  (t) => r(t === undefined ? 'refused' : 'answered ' + t))));"
            "const handlers = window.webkit && window.webkit.messageHandlers;"
            "if (handlers && handlers.velmora) tries.push(Promise.resolve()"
            "  .then(() => handlers.velmora.postMessage({name: 'login', args}))"
            "  .then((t) => 'answered ' + t, () => 'refused'));"
            "Promise.all(tries).then(done);", closed)
        wd._request("POST", f"/session/{wd.session}/frame", {"id": None})
        check(all(outcome == "refused" for outcome in tried), f"the frame's calls: {tried}")
        # Commands run in order on one thread: a sign-in of the page's own,
        # called after the frame's attempts were settled, is the only one.
        check(wd.invoke("login", {"consoleUrl": closed, "email": "a@b.c", "password": "pw"}) == {"ok": None},
              "the page's own login was not taken")
        wait_until(lambda: seen(wd, "login_done"), "login_done", timeout=60)
        marker(wd)
        done = seen(wd, "login_done")
        check(len(done) == 1, f"a sign-in ran that the page did not ask for: {done}")


def fake_opener(box):
    """An xdg-open first on PATH that records each URL it is given; (env, log)."""
    bin_dir, log = os.path.join(box.root, "opener-bin"), os.path.join(box.root, "opened.log")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    return box.env(PATH=bin_dir + os.pathsep + os.environ["PATH"]), log


# What the current document is, and what its command function (if it has one) answers.
PROBE_DOCUMENT = """
const post = window.__velmora_post;
const seen = [document.URL, self.origin, typeof post, typeof window.__BRIDGE__];
if (typeof post !== 'function') { done(seen); return; }
const call = (text) => new Promise((r) => post(text, (t) => r(t === undefined ? 'refused' : 'answered ' + t)));
Promise.all([call('null\\nagent_status'), call(JSON.stringify({url: 'mailto:x@y.z'}) + '\\nopen_url')])
  .then((answers) => done(seen.concat(answers)));
"""


def test_names_that_are_no_page_file_never_reach_the_commands():
    """velmora://app/x and velmora://app/ are no page files: WebKit would show its error
    document there (URL about:blank, origin null). Navigating to them is refused, and any
    document that is not one of the page's files has no command function and no call from
    it runs."""
    with Sandbox() as box:
        env, opened = fake_opener(box)
        with WebDriver(box, APP, env=env) as wd:
            for target in ["velmora://app/x", "velmora://app/", "velmora://app/index.html/x"]:
                wd.script("window.__stay = 1; location.href = arguments[0];", target)
                # A refused navigation leaves no trace: wait a while for the document to change.
                try:
                    wait_until(lambda: wd.script("return document.URL !== 'velmora://app/index.html'"
                                                 " || window.__stay !== 1"), "another document", timeout=8)
                except Failure:
                    pass
                seen = wd.async_script(PROBE_DOCUMENT)
                check(seen[2] != "function", f"{target}: a document with the command function: {seen}")
                check(seen[:2] == ["velmora://app/index.html", "velmora://app"],
                      f"{target}: the window left the page: {seen}")
                check(not os.path.exists(opened), f"{target}: a call from another document ran")
                check(wd.invoke("agent_status").get("ok", {}).get("signed_in") is False,
                      f"{target}: the page's own call")


def ended(pid):
    # A process reaped between two reads of /proc answers ENOENT or ESRCH.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_ending_the_session_closes_the_application():
    with Sandbox() as box:
        wd = WebDriver(box, APP)
        pid = wait_until(wd.app_pid, "the application's pid")
        wd.end()
        wait_until(lambda: ended(pid), "the application to end")


main([
    test_page_bridge,
    test_slow_kills_leave_the_window_free,
    test_deeply_nested_arguments_get_an_answer,
    test_events_from_background_threads_arrive_in_order,
    test_events_of_several_names_interleaved_keep_their_order,
    test_odd_lines_in_a_flood_arrive_whole_and_in_order,
    test_listeners_changed_during_a_delivery,
    test_tray_uninstall_reaches_the_page_once,
    test_tray_uninstall_signed_out_asks_when_installed,
    test_page_cannot_leave_its_origin,
    test_page_cannot_reach_the_network,
    test_a_document_of_another_origin_cannot_call_commands,
    test_names_that_are_no_page_file_never_reach_the_commands,
    test_ending_the_session_closes_the_application,
])
