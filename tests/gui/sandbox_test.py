"""The page's web process in WebKit's sandbox: for an ordinary user it is
confined and the whole flow works; where bwrap cannot make a sandbox the
application still starts, unsandboxed, and says so once.

    sandbox_test.py APP LOCAL_CONSOLE

Runs as root (it creates a throwaway user, and makes bwrap unusable in a
private mount namespace, never for the rest of the machine).
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

from guitest import Sandbox, WebDriver, check, main, output_of, own_messages, wait_until, web_processes

APP, CONSOLE = sys.argv[1], sys.argv[2]
EMAIL, PASSWORD = "sandbox@velmora.example", "sandboxed: 1"
UNSANDBOXED = "velmora desktop: the page runs unsandboxed: "


def mount_namespace(pid):
    return os.readlink(f"/proc/{pid}/ns/mnt")


class User:
    """A throwaway ordinary account with its own home and runtime folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velmora-user-")
        os.chmod(self.root, 0o755)
        self.name = f"velmora{os.getpid()}"
        self.home = os.path.join(self.root, "home")
        subprocess.run(["useradd", "--create-home", "--home-dir", self.home, "--shell", "/bin/sh", "--user-group",
                        self.name], check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.runtime, mode=0o700)
        os.chown(self.runtime, entry.pw_uid, entry.pw_gid)
        # The application as installed, where the user can reach it: the build
        # may lie below a folder only its owner may enter.
        prefix = os.path.join(self.root, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        self.app = shutil.copy2(APP, os.path.join(prefix, "bin"))
        shutil.copytree(os.path.join(os.path.dirname(APP), "..", "lib"), os.path.join(prefix, "lib"))

    def launcher(self):
        """Runs a command as the user, on a virtual display and a session bus of the user's own."""
        return ["runuser", "-u", self.name, "--", "env", f"HOME={self.home}", f"XDG_RUNTIME_DIR={self.runtime}",
                "NO_AT_BRIDGE=1", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", "dbus-run-session",
                "--"]

    def close(self):
        subprocess.run(["pkill", "-KILL", "-u", self.name], capture_output=True)
        subprocess.run(["userdel", self.name], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)


def start_console(box):
    accounts = os.path.join(box.root, "accounts")
    with open(accounts, "w") as f:
        f.write(f"{EMAIL}:{PASSWORD}\n")
    console = box.start([CONSOLE, "--port", "0", "--accounts-file", accounts], name="console")
    found = wait_until(lambda: re.search(r"listening on (http://127\.0\.0\.1:\d+)", output_of(console)),
                       "the local console")
    return found.group(1)


def record(wd, *events):
    wd.script("window.__seen = window.__seen || {}; for (const name of arguments[0]) { window.__seen[name] = [];"
              " window.__BRIDGE__.listen(name, (e) => window.__seen[name].push(e.payload)); }", list(events))


def seen(wd, event):
    return wd.script("return window.__seen[arguments[0]];", event)


def test_an_ordinary_users_page_is_sandboxed_and_the_flow_works():
    user = User()
    try:
        with Sandbox() as box:
            secret = os.path.join(user.home, "private.txt")
            with open(secret, "w") as f:
                f.write("not for the page\n")
            origin = start_console(box)
            with WebDriver(box, user.app, launcher=user.launcher()) as wd:
                pid = wait_until(wd.app_pid, "the application's pid")
                check(pwd.getpwuid(os.stat(f"/proc/{pid}").st_uid).pw_name == user.name, "the application's user")
                web = wait_until(lambda: web_processes(pid), "the page's web process")
                for process in web:
                    check(mount_namespace(process) != mount_namespace(pid),
                          f"web process {process} shares the application's mount namespace")
                    check(not os.path.exists(f"/proc/{process}/root{secret}"),
                          f"web process {process} sees {secret}")
                check(os.path.exists(f"/proc/{pid}/root{secret}"), "the application does not see the user's file")
                check(UNSANDBOXED not in output_of(wd.driver), f"output: {output_of(wd.driver)}")

                # The whole flow, through the page's own bridge.
                status = wd.invoke("agent_status")["ok"]
                check(status["agent_dir"] == os.path.join(user.home, ".norvik-agent") and not status["installed"],
                      f"agent_status: {status}")
                record(wd, "login_done", "add_device_done", "install_log")
                wd.invoke("login", {"consoleUrl": origin, "email": EMAIL, "password": PASSWORD})
                wait_until(lambda: seen(wd, "login_done"), "login_done", timeout=60)
                check(seen(wd, "login_done") == [{"ok": True}], f"login_done: {seen(wd, 'login_done')}")
                check(wd.invoke("add_device", {"name": "sandboxed desk"}) == {"ok": None}, "add_device")
                wait_until(lambda: seen(wd, "add_device_done"), "add_device_done", timeout=120)
                check(seen(wd, "add_device_done") == [{"ok": True}],
                      f"add_device_done: {seen(wd, 'add_device_done')}; log: {seen(wd, 'install_log')}")
                check(wd.invoke("agent_start") == {"ok": None}, "agent_start")
                wait_until(lambda: wd.invoke("agent_status")["ok"]["running"], "the agent to run")
                check(wd.invoke("agent_stop") == {"ok": None}, "agent_stop")
                status = wd.invoke("agent_status")["ok"]
                check(status["installed"] and not status["running"] and status["signed_in"],
                      f"agent_status at the end: {status}")
    finally:
        user.close()


def fake_bwrap(box, body):
    path = os.path.join(box.root, "bwrap")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def test_without_a_usable_bwrap_the_page_runs_unsandboxed_and_says_so_once():
    cases = [
        ("echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n",
         "bwrap: setting up uid map: Permission denied"),
        ("exec sleep 60\n", "bwrap did not answer within 2 s"),
    ]
    for body, why in cases:
        with Sandbox() as box:
            # Only in a mount namespace of the test's own is bwrap replaced.
            launcher = ["unshare", "--mount", "--", "sh", "-c",
                        'mount --bind "$0" /usr/bin/bwrap && exec "$@"', fake_bwrap(box, body)]
            with WebDriver(box, APP, launcher=launcher) as wd:
                pid = wait_until(wd.app_pid, "the application's pid")
                check(wd.invoke("agent_status").get("ok", {}).get("installed") is False, "agent_status")
                web = wait_until(lambda: web_processes(pid), "the page's web process")
                check(all(mount_namespace(p) == mount_namespace(pid) for p in web), "a sandboxed web process")
                said = [line for line in own_messages(output_of(wd.driver)) if "unsandboxed" in line]
                check(said == [UNSANDBOXED + why], f"what it said: {said}")


def test_the_users_choice_wins():
    """WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS turns it off, without a word."""
    with Sandbox() as box:
        with WebDriver(box, APP, env=box.env(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")) as wd:
            pid = wait_until(wd.app_pid, "the application's pid")
            check(wd.invoke("agent_status").get("ok", {}).get("installed") is False, "agent_status")
            web = wait_until(lambda: web_processes(pid), "the page's web process")
            check(all(mount_namespace(p) == mount_namespace(pid) for p in web), "a sandboxed web process")
            check("unsandboxed" not in output_of(wd.driver), f"output: {output_of(wd.driver)}")


main([
    test_an_ordinary_users_page_is_sandboxed_and_the_flow_works,
    test_without_a_usable_bwrap_the_page_runs_unsandboxed_and_says_so_once,
    test_the_users_choice_wins,
])
