"""The page in the real window under each of the desktop's appearance settings,
read from the window's pixels: it differs from the light look where it should,
its text, placeholders and control edges meet their contrast, the spinner stands
still when animations are off, and the desktop's own question over the page is
dark over a dark page and light over a light one.

    appearance_test.py APP LOCAL_CONSOLE CONSOLE_ORIGIN SHOTS
"""

import os
import subprocess
import sys
import time

from guitest import (Failure, Sandbox, WebDriver, check, click_menu_item, find_menu, geometry, kill_all, live_agent,
                     main, run, start_local_console, start_window_manager, wait_main_window, wait_until)

APP, CONSOLE, ORIGIN, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3].rstrip("/"), sys.argv[4]
EMAIL, PASSWORD = "look@velmora.example", "look-pass"


def gnome_dark(box):
    config = os.path.join(box.root, "config")
    os.makedirs(os.path.join(config, "glib-2.0", "settings"))
    with open(os.path.join(config, "glib-2.0", "settings", "keyfile"), "w") as f:
        f.write("[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n")
    return {"GSETTINGS_BACKEND": "keyfile", "XDG_CONFIG_HOME": config}


def gtk_settings(lines):
    def env(box):
        config = os.path.join(box.root, "config")
        os.makedirs(os.path.join(config, "gtk-3.0"))
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\n" + "".join(f"{line}\n" for line in lines))
        return {"XDG_CONFIG_HOME": config}

    return env


# The desktop's setting, and what the page shows under it: a dark page or a light one, the
# contrast its text must reach (the light look's own colours are pinned by the page tests),
# its placeholders and control edges, and whether the spinner turns.
SETTINGS = [
    ("light", lambda box: {}, dict(dark=False, text=None, hint=4.5, edge=3, still=False)),
    ("adwaita-dark", lambda box: {"GTK_THEME": "Adwaita:dark"}, dict(dark=True, text=4.5, hint=4.5, edge=3, still=False)),
    ("gnome-prefer-dark", gnome_dark, dict(dark=True, text=4.5, hint=4.5, edge=3, still=False)),
    ("high-contrast", lambda box: {"GTK_THEME": "HighContrast"}, dict(dark=False, text=7, hint=7, edge=3, still=False)),
    ("high-contrast-inverse", lambda box: {"GTK_THEME": "HighContrastInverse"},
     dict(dark=True, text=7, hint=7, edge=3, still=False)),
    ("inverse-by-settings", gtk_settings(["gtk-theme-name=HighContrastInverse"]),
     dict(dark=True, text=7, hint=7, edge=3, still=False)),
    ("no-animations", gtk_settings(["gtk-enable-animations=false"]),
     dict(dark=False, text=None, hint=4.5, edge=3, still=True)),
]

TEXTS = ["#login-h", "#email-label", "#password-label", "#signin", "#login .note", ".brand .tag"]
FIELDS = ["#email", "#password"]

SIGNED_OUT = ("return document.readyState === 'complete' && !!window.__BRIDGE__"
              " && !document.getElementById('login').classList.contains('hidden')")


class Image:
    def __init__(self, path, size):
        self.width, self.height = size
        self.raw = subprocess.run(["convert", path, "rgb:-"], capture_output=True, timeout=30, check=True).stdout

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])


def luminance(pixel):
    def lin(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = pixel
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)


def contrast(one, two):
    dark, light = sorted([luminance(one), luminance(two)])
    return (light + 0.05) / (dark + 0.05)


def text_contrast(image, box):
    """The box's commonest colour is its background; the pixel farthest from it the text's colour."""
    counts = {}
    x0, y0, x1, y1 = box
    pixels = [image.at(x, y) for y in range(y0, y1) for x in range(x0, x1)]
    for pixel in pixels:
        counts[pixel] = counts.get(pixel, 0) + 1
    back = max(counts, key=counts.get)
    return max(contrast(pixel, back) for pixel in set(pixels))


def edge_contrast(image, box):
    """The rule across the middle of the top side against the pixels just inside and outside it."""
    x0, y0, x1, _ = box
    x = (x0 + x1) // 2
    inside, outside = image.at(x, y0 + 4), image.at(x, y0 - 3)
    return max(min(contrast(image.at(x, y), inside), contrast(image.at(x, y), outside)) for y in range(y0 - 1, y0 + 2))


def boxes(wd, selectors, inset):
    """(x0, y0, x1, y1) of each element in window pixels, inset by (dx, dy)."""
    found = wd.script("return arguments[0].map((s) => { const r = document.querySelector(s).getBoundingClientRect();"
                      " return [r.left, r.top, r.right, r.bottom]; });", selectors)
    dx, dy = inset
    return [(round(l + dx), round(t + dy), round(r - dx), round(b - dy)) for l, t, r, b in found]


def dialog_window(main_window):
    """The application's other visible window titled velmora: the question."""
    for line in run(["xdotool", "search", "--onlyvisible", "--name", "^velmora$"]).split():
        if int(line) != main_window and geometry(int(line))[0] >= 200:  # not the tray's XEmbed icon
            return int(line)
    return None


def most_common(image):
    counts = {}
    for y in range(0, image.height, 2):
        for x in range(0, image.width, 2):
            counts[image.at(x, y)] = counts.get(image.at(x, y), 0) + 1
    return max(counts, key=counts.get)


def shoot(window, name):
    path = os.path.join(SHOTS, f"appearance-{name}.png")
    subprocess.run(["import", "-window", str(window), path], capture_output=True, timeout=30, check=True)
    return Image(path, geometry(window))


def test_the_page_follows_the_desktop():
    os.makedirs(SHOTS, exist_ok=True)
    light = None
    for name, settings, want in SETTINGS:
        with Sandbox() as box:
            env = box.env(**settings(box))
            with WebDriver(box, APP, env=env, ready=SIGNED_OUT) as wd:
                window = wait_main_window()
                wait_until(lambda: geometry(window) == (440, 660), f"{name}: the window's size")
                wd.script("document.activeElement && document.activeElement.blur();")
                time.sleep(0.5)
                image = shoot(window, name)
                low = []
                paper = image.at(5, image.height - 5)
                if (luminance(paper) < 0.1) != want["dark"]:
                    low.append(f"the page's background {paper}")
                if light is None:
                    light = image
                elif want["dark"] or want["text"]:
                    differ = sum(1 for y in range(0, image.height, 2) for x in range(0, image.width, 2)
                                 if image.at(x, y) != light.at(x, y))
                    if differ < 0.3 * (image.width // 2) * (image.height // 2):
                        low.append(f"only {differ} of every fourth pixel differ from the light look")
                if want["text"]:
                    for selector, box_ in zip(TEXTS, boxes(wd, TEXTS, (0, 0))):
                        if selector == "#signin":  # the middle, away from the rounded ends
                            box_ = (box_[0] + 40, box_[1] + 3, box_[2] - 40, box_[3] - 3)
                        seen = text_contrast(image, box_)
                        if seen < want["text"]:
                            low.append(f"text {selector} {seen:.2f}")
                for selector, box_ in zip(FIELDS, boxes(wd, FIELDS, (10, 3))):
                    seen = text_contrast(image, box_)
                    if seen < want["hint"]:
                        low.append(f"placeholder {selector} {seen:.2f}")
                for selector, box_ in zip(FIELDS, boxes(wd, FIELDS, (0, 0))):
                    seen = edge_contrast(image, box_)
                    if seen < want["edge"]:
                        low.append(f"edge {selector} {seen:.2f}")

                # The install's spinner, shown as an install shows it: does it turn?
                wd.script("for (const id of ['login']) document.getElementById(id).classList.add('hidden');"
                          "for (const id of ['panel', 'add', 'installing'])"
                          " document.getElementById(id).classList.remove('hidden');")
                time.sleep(0.5)
                (spin,) = boxes(wd, ["#installing .spin"], (-2, -2))
                first = shoot(window, f"{name}-spin-1")
                time.sleep(0.3)
                second = shoot(window, f"{name}-spin-2")
                x0, y0, x1, y1 = spin
                same = all(first.at(x, y) == second.at(x, y) for y in range(y0, y1) for x in range(x0, x1))
                if same != want["still"]:
                    low.append("the spinner " + ("turns" if not same else "stands still"))
                check(low == [], f"{name}: {low}")

        # The desktop's own question over the page, signed in with an installed agent: both dark
        # or both light.
        with Sandbox() as box:
            agents, _ = live_agent(box.home, "nd-7f3a", "https://console.velmora.example")
            try:
                start_local_console(box, CONSOLE, ORIGIN, EMAIL, PASSWORD)
                start_window_manager(box)
                app = box.start([APP], env=box.env(**settings(box)), name="app")
                window = wait_main_window()
                run(["xdotool", "windowactivate", "--sync", str(window)])
                time.sleep(1)  # the first field takes the focus once the page has loaded
                run(["xdotool", "type", "--delay", "20", EMAIL])
                run(["xdotool", "key", "Tab"])
                run(["xdotool", "type", "--delay", "20", PASSWORD])
                run(["xdotool", "key", "Return"])
                menu = find_menu(app.pid)

                def ask():
                    # Until the sign-in is through, the page answers that nothing is installed.
                    click_menu_item(menu, "Uninstall velmora\u2026")
                    try:
                        return wait_until(lambda: dialog_window(window), "the question", timeout=2)
                    except Failure:
                        return None

                question = wait_until(ask, f"{name}: the removal question")
                time.sleep(0.5)
                page = shoot(window, f"{name}-page")
                asked = shoot(question, f"{name}-question")
                back = most_common(asked)
                check((luminance(back) < 0.1) == want["dark"] and (luminance(page.at(5, page.height - 5)) < 0.1) ==
                      want["dark"], f"{name}: the question's background {back}, the page's {page.at(5, page.height - 5)}")
                run(["xdotool", "key", "--window", str(question), "Escape"])
            finally:
                kill_all(agents)


main([test_the_page_follows_the_desktop])
