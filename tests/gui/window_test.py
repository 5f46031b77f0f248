"""The window as the user and the window manager see it, and how the process ends.

    window_test.py APP
"""

import os
import shutil
import signal
import subprocess
import sys

from guitest import (Sandbox, check, exit_status, geometry, main, main_windows, output_of, run, start_app_window,
                     wait_main_window, wait_until, window_property)

APP = sys.argv[1]
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")


def png_pixels(path):
    """The pixels of an image as 0xAARRGGBB values row by row, decoded by ImageMagick."""
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    return [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2] for i in range(0, len(raw), 4)]


def test_window_then_close_through_window_manager():
    with Sandbox() as box:
        app, window = start_app_window(box, APP)

        check(run(["xdotool", "getwindowname", str(window)]).strip() == "velmora", "the title is not velmora")
        size = wait_until(lambda: geometry(window) if geometry(window) == (440, 660) else None, "the size 440x660")
        check(size == (440, 660), f"size {size}")
        hints = window_property(window, "WM_NORMAL_HINTS")
        check("program specified minimum size: 380 by 520" in hints, f"minimum size hints: {hints}")
        check("maximum size" not in hints, f"a maximum size is set: {hints}")
        icon = run(["xprop", "-id", str(window), "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"])
        values = [int(v) for v in icon.split("=", 1)[1].replace(",", " ").split()]
        # The list holds one image or, once the page shows, every size: the 32 px one is the set's own image.
        images, at = {}, 0
        while at + 2 <= len(values):
            width, height = values[at], values[at + 1]
            images[(width, height)] = values[at + 2:at + 2 + width * height]
            at += 2 + width * height
        check((32, 32) in images, f"the window has no 32x32 icon: {sorted(images)}")
        check(images[(32, 32)] == png_pixels(ICON), "the window's icon is not the application's image")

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


def test_shortcuts_end_with_0():
    # Ctrl+Q quits; Ctrl+W closes the window as the close button does, and with it the application.
    for key, name, window_closed in [("ctrl+q", "Ctrl+Q", False), ("ctrl+w", "Ctrl+W", True)]:
        with Sandbox() as box:
            app, window = start_app_window(box, APP)
            run(["xdotool", "windowactivate", "--sync", str(window)])
            run(["xdotool", "key", "--clearmodifiers", key])
            status = exit_status(app)
            check(status == 0, f"{name} ended with {status}: {output_of(app)}")
            if window_closed:
                check(not [d for d in os.listdir(box.runtime) if d.startswith("velmora-")],
                      "the tray icon's folder stays")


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


def test_failed_setup_fails_with_101():
    def tray_image_unwritable(box):
        # A runtime "directory" that is a file: the tray icon's image cannot be written.
        blocker = os.path.join(box.root, "not-a-directory")
        open(blocker, "w").close()
        return [APP], box.env(XDG_RUNTIME_DIR=blocker)

    def page_channel_missing(box):
        # The executable alone, without the modules installed beside it.
        alone = os.path.join(box.root, "bin", "velmora-desktop")
        os.makedirs(os.path.dirname(alone))
        shutil.copy2(APP, alone)
        return [alone], box.env()

    cases = [(tray_image_unwritable, ["tray icon", "Not a directory (os error 20)"]),
             (page_channel_missing, ["page's command channel", "/page/velmora-page.so: No such file"])]
    for prepare, parts in cases:
        with Sandbox() as box:
            argv, env = prepare(box)
            app = box.start(argv, env=env, name="app")
            status = exit_status(app)
            lines = [line for line in output_of(app).splitlines() if line.startswith("velmora desktop: ")]
            case = prepare.__name__
            check(status == 101, f"{case}: status {status}: {output_of(app)}")
            check(len(lines) == 1 and all(part in lines[0] for part in parts), f"{case}: diagnostic: {lines}")
            check(not main_windows(), f"{case}: a window stays after the failed start")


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
    test_shortcuts_end_with_0,
    test_end_signals_end_as_quit_does,
    test_no_display_fails_with_101,
    test_failed_setup_fails_with_101,
])
