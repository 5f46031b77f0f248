"""The window as the user and the window manager see it, and how the process ends.

    window_test.py APP
"""

import os
import signal
import sys

from guitest import (Sandbox, check, exit_status, geometry, main, main_windows, output_of, run, start_app_window,
                     wait_main_window, wait_until, window_property)

APP = sys.argv[1]


def test_window_then_close_through_window_manager():
    with Sandbox() as box:
        app, window = start_app_window(box, APP)

        check(run(["xdotool", "getwindowname", str(window)]).strip() == "velmora", "the title is not velmora")
        size = wait_until(lambda: geometry(window) if geometry(window) == (440, 660) else None, "the size 440x660")
        check(size == (440, 660), f"size {size}")
        hints = window_property(window, "WM_NORMAL_HINTS")
        check("program specified minimum size: 380 by 520" in hints, f"minimum size hints: {hints}")
        check("maximum size" not in hints, f"a maximum size is set: {hints}")
        icon = window_property(window, "_NET_WM_ICON")
        check("Icon (32 x 32)" in icon, "the window has no 32x32 icon")

        # Smaller than the minimum is refused; larger has no limit.
        run(["xdotool", "windowsize", str(window), "200", "200"])
        wait_until(lambda: geometry(window) == (380, 520), "the window to stop at its minimum size")
        run(["xdotool", "windowsize", str(window), "1000", "900"])
        wait_until(lambda: geometry(window) == (1000, 900), "the window to grow")

        tray_dirs = [d for d in os.listdir(box.runtime) if d.startswith("velmora-")]
        check(len(tray_dirs) == 1, f"tray icon folders in the runtime directory: {tray_dirs}")

        run(["wmctrl", "-c", "velmora"])
        status = exit_status(app)
        check(status == 0, f"closing the window ended with {status}: {output_of(app)}")
        check(not [d for d in os.listdir(box.runtime) if d.startswith("velmora-")], "the tray icon's folder stays")


def test_ctrl_q_quits_with_0():
    with Sandbox() as box:
        app, window = start_app_window(box, APP)
        run(["xdotool", "windowactivate", "--sync", str(window)])
        run(["xdotool", "key", "--clearmodifiers", "ctrl+q"])
        status = exit_status(app)
        check(status == 0, f"Ctrl+Q ended with {status}: {output_of(app)}")


def test_end_signals_end_as_quit_does():
    # A session logout, kill, and Ctrl+C in a terminal.
    for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
        with Sandbox() as box:
            app = box.start([APP], name="app")
            wait_main_window()
            wait_until(lambda: [d for d in os.listdir(box.runtime) if d.startswith("velmora-")], "the tray icon's folder")
            os.kill(app.pid, sig)
            status = exit_status(app)
            check(status == 0, f"{sig.name} ended with {status}: {output_of(app)}")
            left = [d for d in os.listdir(box.runtime) if d.startswith("velmora-")]
            check(not left, f"{sig.name} left the tray icon's folder behind: {left}")


def test_no_display_fails_with_101():
    cases = [
        ({"DISPLAY": None, "WAYLAND_DISPLAY": None}, "error while running velmora desktop: cannot open display"),
        ({"DISPLAY": ":9999", "WAYLAND_DISPLAY": None},
         "error while running velmora desktop: cannot open display: :9999"),
    ]
    for env, message in cases:
        with Sandbox() as box:
            app = box.start([APP], env=box.env(**env), name="app")
            status = exit_status(app)
            text = output_of(app)
            check(status == 101, f"{env}: status {status}")
            check(text.startswith(message) and text.count("\n") == 1, f"{env}: output {text!r}")
            left = [d for d in os.listdir(box.runtime) if d.startswith("velmora-")]
            check(not left, f"{env}: left {left} in the runtime directory")


def test_failed_tray_setup_fails_with_101():
    with Sandbox() as box:
        # A runtime "directory" that is a file: the tray icon's image cannot be written.
        blocker = os.path.join(box.root, "not-a-directory")
        open(blocker, "w").close()
        app = box.start([APP], env=box.env(XDG_RUNTIME_DIR=blocker), name="app")
        status = exit_status(app)
        lines = [line for line in output_of(app).splitlines() if line.startswith("velmora desktop: ")]
        check(status == 101, f"status {status}: {output_of(app)}")
        check(len(lines) == 1 and "tray icon" in lines[0] and "Not a directory (os error 20)" in lines[0],
              f"diagnostic: {lines}")
        check(not main_windows(), "a window stays after the failed start")


def test_follows_the_dark_preference():
    # GTK marks the window's X11 theme variant; the desktop's preference comes from its settings.
    for scheme, variant in [("prefer-dark", '"dark"'), ("default", None)]:
        with Sandbox() as box:
            config = os.path.join(box.root, "config")
            os.makedirs(os.path.join(config, "glib-2.0", "settings"))
            with open(os.path.join(config, "glib-2.0", "settings", "keyfile"), "w") as f:
                f.write(f"[org/gnome/desktop/interface]\ncolor-scheme='{scheme}'\n")
            env = box.env(GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=config)
            box.start([APP], env=env, name="app")
            window = wait_main_window()
            got = window_property(window, "_GTK_THEME_VARIANT")
            if variant:
                check(variant in got, f"{scheme}: theme variant {got!r}")
            else:
                check('"dark"' not in got, f"{scheme}: theme variant {got!r}")


main([
    test_window_then_close_through_window_manager,
    test_follows_the_dark_preference,
    test_ctrl_q_quits_with_0,
    test_end_signals_end_as_quit_does,
    test_no_display_fails_with_101,
    test_failed_tray_setup_fails_with_101,
])
