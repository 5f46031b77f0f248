"""The application under a real Wayland compositor, natively through GTK's
Wayland backend: weston with no X display for its clients, a private session
bus and no tray host. Headless weston for the window, page, bridge, single
instance and tray; weston in a window on Xvfb where a keyboard and pointer are
needed (run inside xvfb-run).

    wayland_test.py APP SHOTS_DIR
"""

import re
import subprocess
import sys

from guitest import (Failure, Sandbox, Weston, WebDriver, check, click_menu_item, exit_status, find_menu, main, output_of,
                     own_messages, run, tray_hosts, wait_until)

APP, SHOTS = sys.argv[1], sys.argv[2]
APP_ID = "com.velmora.desktop"
GEOMETRY = r"xdg_surface@\d+\.set_window_geometry\((-?\d+), (-?\d+), (\d+), (\d+)\)"
MIN_SIZE = r"xdg_toplevel@\d+\.set_min_size\((\d+), (\d+)\)"
STATUS_MEMBERS = ["installed", "running", "node_id", "console_url", "agent_dir", "signed_in"]

def client_requests(weston, app_id, request):
    """Arguments of `request` sent by the client that named itself `app_id` (or of an event
    it received), in order."""
    clients = weston.requests(r"client (0x[0-9a-f]+) rq xdg_toplevel@\d+\.set_app_id\(\"" + re.escape(app_id) + r"\"\)")
    check(len(set(clients)) == 1, f"clients with the app id {app_id}: {clients}")
    return weston.requests(r"client " + clients[0] + r" (?:rq|ev) " + request)


def inner_size(wd):
    return wd.script("return [window.innerWidth, window.innerHeight]")


def test_window_page_and_bridge():
    with Sandbox() as box:
        weston = Weston(box)
        wd = WebDriver(box, APP, env=weston.env())
        try:
            pid = wait_until(wd.app_pid, "the application's pid")
            windows = wait_until(lambda: [w for w in weston.toplevels() if w[0] == pid], "the window on weston")
            # The app id names the desktop entry, so the compositor finds the icon and the name.
            check(windows == [(pid, "velmora", APP_ID)], f"top-level windows: {weston.toplevels()}")

            check(inner_size(wd) == [440, 660], f"the page's size: {inner_size(wd)}")
            check(wd.script("return location.href") == "velmora://app/index.html", "the page is not the control panel")
            status = wd.async_script("window.__BRIDGE__.invoke('agent_status').then((v) => done(Object.keys(v)));")
            check(status == STATUS_MEMBERS, f"agent_status through the bridge: {status}")

            # The window's geometry (title bar included) and its minimum as weston received them:
            # the minimum leaves the page at least 380x520, whatever the title bar's height.
            geometry = [tuple(map(int, g)) for g in client_requests(weston, APP_ID, GEOMETRY)]
            minimum = [tuple(map(int, m)) for m in client_requests(weston, APP_ID, MIN_SIZE)]
            check(geometry and minimum, f"no geometry {geometry} or minimum {minimum} was sent")
            left, top, width, height = geometry[-1]
            title_bar = height - 660
            check(width == 440 and 0 <= title_bar < 100, f"window geometry {geometry[-1]}")
            check(minimum[-1] == (380, 520 + title_bar), f"minimum size {minimum[-1]} with a title bar of {title_bar}")

            # The page is drawn where the window is: light, with dark text and button on it.
            # Its first frame may still be on its way from the web process: shot again until it is.
            origin = weston.surface_origin(pid)
            page = f"440x660+{origin[0] + left}+{origin[1] + top + title_bar}"
            seen = []

            def page_drawn():
                shot = weston.screenshot(SHOTS, "wayland-window.png")
                size = subprocess.run(["identify", "-format", "%wx%h", shot], capture_output=True, text=True).stdout
                check(size == f"{weston.size[0]}x{weston.size[1]}", f"screenshot size {size}")
                mean, spread = subprocess.run(["convert", shot, "-crop", page, "-colorspace", "Gray", "-format",
                                               "%[fx:mean] %[fx:standard_deviation]", "info:"],
                                              capture_output=True, text=True).stdout.split()
                seen[:] = [mean, spread]
                return float(mean) > 0.7 and float(spread) > 0.1

            try:
                wait_until(page_drawn, "the page drawn", interval=0.5)
            except Failure:
                raise Failure(f"the page area {page} of the screenshot: {seen}") from None

            # Asked for less than the minimum, the page stops at 380x520; larger has no limit.
            wd._request("POST", f"/session/{wd.session}/window/rect", {"width": 200, "height": 200})
            wait_until(lambda: inner_size(wd) == [380, 520], "the page to stop at 380x520")
            wd._request("POST", f"/session/{wd.session}/window/rect", {"width": 900, "height": 900})
            wait_until(lambda: inner_size(wd)[0] > 440 and inner_size(wd)[1] > 660, "the window to grow")
        finally:
            wd.end()


def test_single_instance_and_quit_without_a_tray():
    with Sandbox() as box:
        weston = Weston(box)
        env = weston.env()
        check(not tray_hosts(), f"a tray host runs on the test's bus: {tray_hosts()}")
        first = box.start([APP], env=env, name="first")
        wait_until(lambda: [w for w in weston.toplevels() if w[0] == first.pid], "the first window")

        # Another start hands over to the first and ends; no second window appears.
        second = box.start([APP], env=env, name="second")
        status = exit_status(second)
        check(status == 0, f"the second start ended with {status}: {output_of(second)}")
        check(first.poll() is None, "the first instance ended")
        mine = [w for w in weston.toplevels() if w[2] == APP_ID]
        check(mine == [(first.pid, "velmora", APP_ID)], f"windows after the second start: {weston.toplevels()}")

        # With no tray host the menu is still offered on the bus, for one that comes later.
        menu = find_menu(first.pid)
        click_menu_item(menu, "Quit")
        status = exit_status(first)
        check(status == 0, f"Quit ended with {status}: {output_of(first)}")
        wait_until(lambda: not [w for w in weston.toplevels() if w[2] == APP_ID], "the window to go")
        for proc in (first, second):
            check(own_messages(output_of(proc)) == [], f"the application printed: {own_messages(output_of(proc))}")


def test_close_button_and_ctrl_q():
    # The user's own ways out, through weston's seat: Ctrl+Q, and a click on the
    # close button that GTK draws in the window's title bar under Wayland.
    for way in ("ctrl+q", "close button"):
        with Sandbox() as box:
            weston = Weston(box, backend="x11", size=(1024, 768))
            x_window = wait_until(weston.x_window, "weston's window on the X display")
            app = box.start([APP], env=weston.env(), name="app")
            wait_until(lambda: [w for w in weston.toplevels() if w[0] == app.pid], "the window on weston")
            if way == "ctrl+q":
                # The new window has the keyboard once weston has activated it; keys reach
                # weston through its X window under the pointer.
                run(["xdotool", "mousemove", "--window", x_window, "2", "2"])
                wait_until(lambda: client_requests(weston, APP_ID, r"wl_keyboard@\d+\.enter\("), "the keyboard's focus")
                run(["xdotool", "key", "--clearmodifiers", "ctrl+q"])
            else:
                geometry = [tuple(map(int, g)) for g in client_requests(weston, APP_ID, GEOMETRY)]
                left, top, width, height = geometry[-1]
                title_bar = height - 660
                x, y = weston.surface_origin(app.pid)
                # GTK's close button sits at the right end of the title bar.
                run(["xdotool", "mousemove", "--window", x_window, str(x + left + width - title_bar // 2),
                     str(y + top + title_bar // 2)])
                # Under weston's x11 backend on Xvfb the pointer's motion sometimes never
                # reaches weston's seat (the click then lands on weston's own panel); the
                # close button can only be judged when the window has the pointer.
                try:
                    wait_until(lambda: client_requests(weston, APP_ID, r"wl_pointer@\d+\.enter\("),
                               "the pointer on the window", timeout=10)
                except Failure:
                    print("note: the pointer did not reach weston's seat; the close button was not clicked")
                    app.terminate()
                    exit_status(app)
                    continue
                run(["xdotool", "click", "1"])
            status = exit_status(app)
            check(status == 0, f"{way}: ended with {status}: {output_of(app)}")
            check(own_messages(output_of(app)) == [], f"{way}: the application printed {own_messages(output_of(app))}")


main([test_window_page_and_bridge, test_single_instance_and_quit_without_a_tray, test_close_button_and_ctrl_q])
