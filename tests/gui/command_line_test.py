"""The terminal's conventions: --help and --version answer and end, an unknown
option is a usage error; none of them needs a display or opens a window.

    command_line_test.py APP VERSION
"""

import os
import subprocess
import sys
import tempfile

from guitest import check, main

APP, VERSION = sys.argv[1], sys.argv[2]
TRY_HELP = "Try 'velmora-desktop --help' for more information.\n"

# (arguments, exit status, start of standard output, standard error)
CASES = [
    (["--help"], 0, "Usage: velmora-desktop [OPTION]\n", ""),
    (["-h"], 0, "Usage: velmora-desktop [OPTION]\n", ""),
    (["--version"], 0, f"velmora-desktop {VERSION}\n", ""),
    (["--version", "--help"], 0, "Usage: velmora-desktop [OPTION]\n", ""),
    (["--bogus"], 2, "", f"velmora-desktop: unknown option '--bogus'\n{TRY_HELP}"),
    (["-x"], 2, "", f"velmora-desktop: unknown option '-x'\n{TRY_HELP}"),
    (["--help=all"], 2, "", f"velmora-desktop: unknown option '--help=all'\n{TRY_HELP}"),
    (["--help", "--bogus"], 2, "", f"velmora-desktop: unknown option '--bogus'\n{TRY_HELP}"),
    (["--display=:0"], 2, "", f"velmora-desktop: unknown option '--display=:0'\n{TRY_HELP}"),
    (["https://example.com"], 2, "", f"velmora-desktop: unexpected argument 'https://example.com'\n{TRY_HELP}"),
]


def test_options_answer_without_a_display():
    with tempfile.TemporaryDirectory(prefix="velmora-cli-") as home:
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        # No bus either: nothing may be activated or contacted.
        env.update(HOME=home, XDG_RUNTIME_DIR=home, DBUS_SESSION_BUS_ADDRESS="unix:path=" + home + "/no-bus")
        for args, status, out, err in CASES:
            done = subprocess.run([APP, *args], capture_output=True, text=True, env=env, timeout=30,
                                  stdin=subprocess.DEVNULL)
            check(done.returncode == status, f"{args}: status {done.returncode}, stderr {done.stderr!r}")
            check(done.stdout.startswith(out) if out else done.stdout == "", f"{args}: stdout {done.stdout!r}")
            check(done.stderr == err, f"{args}: stderr {done.stderr!r}")
            check(os.listdir(home) == [], f"{args}: left files in the home: {os.listdir(home)}")


def test_help_names_the_options_and_the_manual():
    done = subprocess.run([APP, "--help"], capture_output=True, text=True, timeout=30, env={"PATH": "/usr/bin:/bin"})
    for needle in ("-h, --help", "--version", "tray", "velmora-desktop(1)"):
        check(needle in done.stdout, f"--help lacks {needle!r}: {done.stdout!r}")
    check(all(len(line) <= 79 for line in done.stdout.splitlines()), f"--help has long lines: {done.stdout!r}")


main([test_options_answer_without_a_display, test_help_names_the_options_and_the_manual])
