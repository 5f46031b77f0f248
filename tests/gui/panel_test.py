"""The tray icon in a real StatusNotifier host: xfce4-panel with only a systray
plugin (which hosts StatusNotifier items), drawn at a scale of 2.

    panel_test.py APP

The item registers with the panel's watcher; the panel draws the icon whole
and sharp at twice its size (from the larger images the application offers,
not its 32 px one scaled up); a left and a right click on it both open the
menu; Quit from that menu ends the application with status 0.
"""

import os
import sys

from guitest import (PANEL_SIZE, Sandbox, check, click_menu_item, drawn_icon, end_process, exit_status, find_menu,
                     gdbus, main, main_windows, menu_items, output_of, popup_menus, run, tray_hosts, wait_main_window,
                     wait_until)
from guitest import start_panel as start_scaled_panel

APP = sys.argv[1]
SCALE = 2


def start_panel(box):
    return start_scaled_panel(box, SCALE)


def registered_items():
    return gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                 "RegisteredStatusNotifierItems")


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
