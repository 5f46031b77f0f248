"""The application's environment: what it changes in its own, and when, and
what the programs it starts receive.

    environment_test.py APP ENV_WATCH

ENV_WATCH is a library preloaded into the application that records every
change of its environment with the number of threads at that moment, and the
number when main begins (the threads its libraries started as they loaded).
"""

import os
import signal
import sys

from guitest import Sandbox, WebDriver, check, main, main_windows, wait_until

APP, ENV_WATCH = sys.argv[1], sys.argv[2]

# What the application sets for itself and its libraries, and the ids the desktop hands it for its start.
OWN_SETTINGS = ["JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE"]
START_IDS = ["DESKTOP_STARTUP_ID", "DESKTOP_AUTOSTART_ID", "XDG_ACTIVATION_TOKEN"]


def test_the_environment_changes_before_the_program_starts_a_thread():
    with Sandbox() as box:
        log = os.path.join(box.root, "changes.log")
        env = box.env(LD_PRELOAD=ENV_WATCH, ENV_WATCH_LOG=log, DESKTOP_STARTUP_ID="velmora-test_TIME1",
                      DESKTOP_AUTOSTART_ID="velmora-test", **{name: None for name in OWN_SETTINGS})
        app = box.start([APP], env=env)
        wait_until(main_windows, "the window")
        os.kill(app.pid, signal.SIGTERM)
        app.wait(30)
        with open(log) as f:
            lines = [line.split() for line in f if line.startswith(f"{app.pid} ")]
        starts = [int(threads) for _, threads, call, _ in lines if call == "main"]
        check(len(starts) == 1, f"main began {len(starts)} times: {lines}")
        changes = [(int(threads), call, name) for _, threads, call, name in lines if call != "main"]
        changed = {name for _, _, name in changes}
        # Its own settings, and the start ids (which GTK takes out itself otherwise, with threads running).
        check({"JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL", "DESKTOP_STARTUP_ID",
               "DESKTOP_AUTOSTART_ID"} <= changed, f"changes seen: {changes}")
        late = [change for change in changes if change[0] > starts[0]]
        check(not late, f"changes made once the program had started threads of its own "
                        f"({starts[0]} at main): {late}")


def environment_of(path):
    with open(path, "rb") as f:
        return dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


def probes(box):
    """An xdg-open and an installed agent that write the environment they were given: (PATH, files)."""
    bin_dir = os.path.join(box.root, "bin")
    os.makedirs(bin_dir)
    opened = os.path.join(box.root, "opener.env")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\nenv -0 > '{opened}.part' && mv '{opened}.part' '{opened}'\n")
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    agent = os.path.join(box.home, ".norvik-agent")
    os.makedirs(os.path.join(agent, "venv", "bin"))
    with open(os.path.join(agent, "config.yaml"), "w") as f:
        f.write("node_id: n-env\n")
    with open(os.path.join(agent, "venv", "bin", "python"), "w") as f:
        # One file per process (agent, gateway); each stays running as the real ones do.
        f.write(f"#!/bin/sh\nenv -0 > \"{box.root}/agent$4.part\" && mv \"{box.root}/agent$4.part\" "
                f"\"{box.root}/agent$4.env\"\nexec sleep 300\n")
    os.chmod(os.path.join(agent, "venv", "bin", "python"), 0o755)
    return bin_dir + os.pathsep + os.environ["PATH"], [opened, os.path.join(box.root, "agent--daemon.env"),
                                                       os.path.join(box.root, "agent--gateway.env")]


def stop_probe_agents(box):
    for name in ("agent", "gateway"):
        try:
            with open(os.path.join(box.home, ".norvik-agent", f"{name}.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


def test_children_start_from_the_users_environment():
    """xdg-open and the agent see none of the application's own settings, unless the user set them."""
    for users in [{}, {"JSC_useJIT": "1", "GDK_GL": "gles", "WEBKIT_DISABLE_DMABUF_RENDERER": "0",
                       "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}]:
        with Sandbox() as box:
            path, files = probes(box)
            env = box.env(PATH=path, DESKTOP_STARTUP_ID="velmora-test_TIME1",
                          **{name: users.get(name) for name in OWN_SETTINGS})
            try:
                with WebDriver(box, APP, env=env) as wd:
                    check(wd.invoke("open_url", {"url": "mailto:x@y.z"}) == {"ok": None}, "open_url")
                    check(wd.invoke("agent_start") == {"ok": None}, "agent_start")
                    for file in files:
                        wait_until(lambda: os.path.exists(file), os.path.basename(file))
            finally:
                stop_probe_agents(box)
            for file in files:
                got = environment_of(file)
                own = {name: got.get(name) for name in OWN_SETTINGS + START_IDS}
                want = {name: users.get(name) for name in OWN_SETTINGS + START_IDS}
                check(own == want, f"{os.path.basename(file)} with the user's {users}: {own}")
                check(got.get("HOME") == box.home, f"{os.path.basename(file)}: HOME {got.get('HOME')}")


main([
    test_the_environment_changes_before_the_program_starts_a_thread,
    test_children_start_from_the_users_environment,
])
