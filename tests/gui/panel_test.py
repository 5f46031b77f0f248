"""The tray icon in a real StatusNotifier host: xfce4-panel with only a systray
plugin (which hosts StatusNotifier items), drawn at a scale of 2.

    panel_test.py APP

The item registers with the panel's watcher; the panel draws the icon whole
and sharp at twice its size (from the larger images the application offers,
not its 32 px one scaled up); a left and a right click on it both open the
menu; Quit from that menu ends the application with status 0.
"""

import os
import re
import subprocess
import sys

from guitest import (Failure, Sandbox, check, click_menu_item, end_process, exit_status, find_menu, gdbus, main,
                     main_windows, menu_items, output_of, run, tray_hosts, wait_main_window, wait_until,
                     window_property)

APP = sys.argv[1]
SCALE = 2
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
""" % PANEL_SIZE

INK = (12, 14, 10)
ACCENT = (201, 255, 62)


def start_panel(box):
    """xfce4-panel with the one-panel configuration. Its settings daemon is started by the bus,
    so the bus's activation environment points it at the configuration too."""
    config = os.path.join(box.root, "config")
    channel = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(channel, exist_ok=True)
    with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
        f.write(PANEL_CONFIG)
    subprocess.run(["dbus-update-activation-environment", f"XDG_CONFIG_HOME={config}"], check=True, timeout=30)
    panel = box.start(["xfce4-panel", "--disable-wm-check"],
                      env=box.env(XDG_CONFIG_HOME=config, GDK_SCALE=str(SCALE)), name="panel")
    try:
        wait_until(tray_hosts, "the panel's StatusNotifierWatcher")
    except Failure as error:
        raise Failure(f"{error}: {output_of(panel)}") from None
    return panel


def registered_items():
    return gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                 "RegisteredStatusNotifierItems")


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


def test_statusnotifier_host_at_scale_2():
    with Sandbox() as box:
        start_panel(box)
        app = box.start([APP], name="app")
        window = wait_main_window()
        # No window manager: the window would cover the panel at the top left.
        run(["xdotool", "windowmove", "--sync", str(window), "600", "300"])
        wait_until(lambda: "/org/ayatana/NotificationItem/velmora" in registered_items(),
                   "the item to register with the panel's watcher")
        labels = [label for _, _, label in menu_items(find_menu(app.pid))]
        check(labels == ["Open velmora", "Uninstall velmora\u2026", "Quit"], f"the exported menu: {labels}")

        panel_height = PANEL_SIZE * SCALE
        shot = os.path.join(box.root, "panel.png")

        def icon():
            run(["import", "-window", "root", "-crop", f"400x{panel_height}+0+0", "+repage", shot], timeout=30)
            return os.path.exists(shot) and drawn_icon(shot)

        left, top, right, bottom, soft = wait_until(icon, "the icon in the panel")
        width, height = right - left + 1, bottom - top + 1
        # Whole: a square of the panel's icon size at the scale, inside the panel.
        check(width == height and width >= 40 and bottom < panel_height - 1 and top > 0,
              f"the icon is drawn {width}x{height} at {left},{top} in a panel {panel_height} high")
        # Sharp: the 32 px image scaled up to this size would leave about 200 soft pixels.
        check(soft < 0.085 * width * height, f"the icon is soft: {soft} blurred pixels of {width * height}")

        x, y = str((left + right) // 2), str((top + bottom) // 2)
        for button in ("1", "3"):
            run(["xdotool", "mousemove", x, y, "click", button])
            wait_until(popup_menus, f"the menu after a click with button {button}")
            run(["xdotool", "key", "Escape"])
            wait_until(lambda: not popup_menus(), "the menu to close")

        run(["xdotool", "mousemove", x, y, "click", "1"])
        wait_until(popup_menus, "the menu again")
        run(["xdotool", "key", "Up", "Return"])  # from the top, Up wraps to the last item: Quit
        status = exit_status(app)
        check(status == 0, f"Quit from the panel's menu ended with {status}: {output_of(app)}")


def panel_icon(box):
    """The icon as the panel draws it now, or None."""
    shot = os.path.join(box.root, "panel-now.png")
    run(["import", "-window", "root", "-crop", f"400x{PANEL_SIZE * SCALE}+0+0", "+repage", shot], timeout=30)
    return os.path.exists(shot) and drawn_icon(shot)


def test_the_icon_comes_back_when_the_panel_restarts():
    """The host goes away and comes back, as when a panel restarts: the application keeps
    working, and its icon and menu come back with the host."""
    with Sandbox() as box:
        panel = start_panel(box)
        app = box.start([APP], name="app")
        window = wait_main_window()
        run(["xdotool", "windowmove", "--sync", str(window), "600", "300"])
        wait_until(lambda: "/org/ayatana/NotificationItem/velmora" in registered_items(), "the item to register")
        wait_until(lambda: panel_icon(box), "the icon in the panel")

        end_process(panel)
        wait_until(lambda: not tray_hosts(), "the panel's watcher to go")
        # Still working: the window is there, its menu answers on the bus, "Open velmora" does no harm.
        check(app.poll() is None, f"the application ended with the panel: {output_of(app)}")
        menu = find_menu(app.pid)
        click_menu_item(menu, "Open velmora")
        check(main_windows() == [window], f"windows after Open velmora without a host: {main_windows()}")

        start_panel(box)
        wait_until(lambda: "/org/ayatana/NotificationItem/velmora" in registered_items(),
                   "the item to register with the new panel's watcher")
        wait_until(lambda: panel_icon(box), "the icon in the new panel")
        labels = [label for _, _, label in menu_items(find_menu(app.pid))]
        check(labels == ["Open velmora", "Uninstall velmora\u2026", "Quit"], f"the exported menu: {labels}")
        click_menu_item(find_menu(app.pid), "Quit")
        status = exit_status(app)
        check(status == 0, f"Quit after the panel came back ended with {status}: {output_of(app)}")


main([test_statusnotifier_host_at_scale_2, test_the_icon_comes_back_when_the_panel_restarts])
