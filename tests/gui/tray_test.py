"""The tray menu as a tray host sees it over D-Bus, and what its items do.

    tray_test.py APP
"""

import os
import re
import sys

from guitest import (Sandbox, active_window, check, click_menu_item, exit_status, find_menu, geometry, main,
                     main_windows, menu_items, output_of, own_messages, run, start_app_window, start_other_window,
                     start_window_manager,
                     tray_hosts, wait_main_window, wait_until, window_property)

APP = sys.argv[1]
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")


def test_menu_open_and_quit():
    with Sandbox() as box:
        app, window = start_app_window(box, APP)
        menu = find_menu(app.pid)

        items = menu_items(menu)
        check([label for _, _, label in items] == ["Open velmora", "Uninstall velmora\u2026", "Quit"],
              f"menu items: {items}")
        for _, props, label in items:
            for unwanted in ("'enabled': <false>", "'visible': <false>", "separator", "shortcut", "toggle-type",
                             "icon-name", "icon-data"):
                check(unwanted not in props, f"item {label!r} has {unwanted}: {props}")

        # The icon is the application's own image, handed to the tray by folder and name.
        folders = [d for d in os.listdir(box.runtime) if d.startswith("velmora-")]
        check(len(folders) == 1, f"tray folders: {folders}")
        with open(os.path.join(box.runtime, folders[0], "velmora.png"), "rb") as shown, open(ICON, "rb") as own:
            check(shown.read() == own.read(), "the tray image is not the application's 32x32 icon")

        start_other_window(box)
        click_menu_item(menu, "Open velmora")
        wait_until(lambda: active_window() == window, "Open velmora to bring the window forward")

        click_menu_item(menu, "Quit")
        status = exit_status(app)
        check(status == 0, f"Quit ended with {status}: {output_of(app)}")


def test_no_tray_host():
    # No window manager, so no XEmbed tray, and no StatusNotifierWatcher on the bus:
    # the window is the way in, and nothing is printed about the missing tray.
    with Sandbox() as box:
        check(not tray_hosts(), f"a tray host runs on the test's bus: {tray_hosts()}")
        check("_NET_SYSTEM_TRAY" not in run(["xprop", "-root"]), "an XEmbed tray runs on the display")
        app = box.start([APP], name="app")
        window = wait_main_window()
        wait_until(lambda: geometry(window) == (440, 660), "the window at 440x660")
        # The menu is still offered on the bus, for a tray host that comes later.
        menu = find_menu(app.pid)
        click_menu_item(menu, "Open velmora")
        check(main_windows() == [window], f"windows after Open velmora: {main_windows()}")
        click_menu_item(menu, "Quit")
        status = exit_status(app)
        check(status == 0, f"Quit ended with {status}: {output_of(app)}")
        check(own_messages(output_of(app)) == [], f"the application printed: {own_messages(output_of(app))}")


def own_windows():
    return [int(w) for w in run(["xdotool", "search", "--onlyvisible", "--classname", "velmora"]).split()]


def tray_icon():
    """The fallback icon docked in an XEmbed tray (its class is the indicator's id, not Velmora)."""
    found = [w for w in own_windows() if 'WM_CLASS(STRING) = "velmora", "velmora"' in window_property(w, "WM_CLASS")]
    return found[0] if found else None


def open_menus():
    return [w for w in own_windows() if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in window_property(w, "_NET_WM_WINDOW_TYPE")]


def test_fallback_icon_in_an_xembed_tray():
    # jwm offers an XEmbed tray and no StatusNotifierWatcher runs on the bus: the icon
    # goes into jwm's tray, and a left click and a right click both open the menu.
    with Sandbox() as box:
        app, _ = start_app_window(box, APP)
        icon = wait_until(tray_icon, "the icon in the window manager's tray")
        for button in ("1", "3"):
            run(["xdotool", "mousemove", "--window", str(icon), "5", "5", "click", button])
            wait_until(open_menus, f"the menu after a click with button {button}")
            run(["xdotool", "key", "Escape"])
            wait_until(lambda: not open_menus(), "the menu to close")
        check(app.poll() is None, f"the application ended: {output_of(app)}")


ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons")


def test_icon_at_every_size():
    # The window offers its icon from 16 px up (GTK's X11 side writes the sizes that fit one
    # property: up to 128 px); the tray's folder holds the larger images of the set as a
    # hicolor theme beside the 32 px one, for hosts that draw at twice the panel's size.
    with Sandbox() as box:
        app, window = start_app_window(box, APP)
        wanted = ["16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"]
        wait_until(lambda: all(f"Icon ({size})" in window_property(window, "_NET_WM_ICON") for size in wanted),
                   "the window's icons at every size")
        folders = [d for d in os.listdir(box.runtime) if d.startswith("velmora-")]
        check(len(folders) == 1, f"tray folders: {folders}")
        for size, image in [(32, "32x32.png"), (128, "128x128.png"), (256, "128x128@2x.png")]:
            path = os.path.join(box.runtime, folders[0], "hicolor", f"{size}x{size}", "apps", "velmora.png")
            with open(path, "rb") as shown, open(os.path.join(ICONS, image), "rb") as own:
                check(shown.read() == own.read(), f"the tray's {size} px image is not {image}")
        click_menu_item(find_menu(app.pid), "Quit")
        check(exit_status(app) == 0, f"Quit: {output_of(app)}")
        check(not os.listdir(box.runtime) or not any(d.startswith("velmora-") for d in os.listdir(box.runtime)),
              f"the tray's folder stays after Quit: {os.listdir(box.runtime)}")


def accent_box(png):
    """(left, top, right, bottom, width, height) of the accent-coloured pixels of the image."""
    text = run(["convert", png, "-depth", "8", "txt:-"])
    size = re.search(r"^# ImageMagick pixel enumeration: (\d+),(\d+),", text)
    check(size, f"could not read {png}")
    width, height = int(size.group(1)), int(size.group(2))
    xs, ys = [], []
    for x, y, r, g, b in re.findall(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", text, re.M):
        if int(g) > 200 and int(r) > 120 and int(b) < 140:
            xs.append(int(x))
            ys.append(int(y))
    check(xs, f"no accent ring in {png}")
    return min(xs), min(ys), max(xs), max(ys), width, height


def test_fallback_icon_whole_at_scale_2():
    # At GDK_SCALE=2 the XEmbed slot is drawn at twice the pixels: the ring is whole and centred
    # in it, not cut at the slot's edges.
    with Sandbox() as box:
        start_window_manager(box)
        app = box.start([APP], env=box.env(GDK_SCALE="2"), name="app")
        icon = wait_until(tray_icon, "the icon in the window manager's tray")
        shot = os.path.join(box.root, "tray-icon.png")

        def drawn():
            run(["import", "-window", str(icon), shot])
            return os.path.exists(shot) and accent_box(shot)

        left, top, right, bottom, width, height = wait_until(drawn, "the icon drawn")
        check(left > 0 and top > 0 and right < width - 1 and bottom < height - 1,
              f"the ring touches the slot's edge: {(left, top, right, bottom)} in {width}x{height}")
        check(abs((left + right) / 2 - (width - 1) / 2) <= 1 and abs((top + bottom) / 2 - (height - 1) / 2) <= 1,
              f"the ring is off centre: {(left, top, right, bottom)} in {width}x{height}")
        check(right - left >= width // 2, f"the ring is too small: {(left, right)} in {width}")
        check(app.poll() is None, f"the application ended: {output_of(app)}")


main([test_menu_open_and_quit, test_no_tray_host, test_fallback_icon_in_an_xembed_tray, test_icon_at_every_size,
      test_fallback_icon_whole_at_scale_2])
