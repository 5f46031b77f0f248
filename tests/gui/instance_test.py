"""One application per session bus: a second start brings the first window
forward and ends with 0; without a session bus every start runs on its own.

    instance_test.py APP
"""

import os
import sys

from guitest import (Sandbox, active_window, check, exit_status, main, main_windows, output_of, start_app_window,
                     start_other_window, wait_main_window, wait_until)

APP = sys.argv[1]


def test_second_start_raises_the_first():
    with Sandbox() as box:
        first, window = start_app_window(box, APP, name="first")
        start_other_window(box)
        check(active_window() != window, "the application's window is still active")

        second = box.start([APP], name="second")
        status = exit_status(second)
        check(status == 0, f"the second start ended with {status}: {output_of(second)}")
        wait_until(lambda: active_window() == window, "the first window to come forward")
        check(main_windows() == [window], f"windows after the second start: {main_windows()}")
        check(first.poll() is None, "the first instance ended")
        # The second start set up the page's rules too, and took them away.
        left = [d for d in os.listdir(box.runtime) if d.startswith("velmora-filter-")]
        check(not left, f"the second start left {left} in the runtime directory")


def test_without_session_bus_each_start_runs():
    with Sandbox() as box:
        env = box.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + box.root + "/no-bus")
        first = box.start([APP], env=env, name="first")
        wait_main_window()
        second = box.start([APP], env=env, name="second")
        wait_until(lambda: len(main_windows()) == 2, "a window for each start")
        check(first.poll() is None and second.poll() is None, "a start without a session bus ended")


main([test_second_start_raises_the_first, test_without_session_bus_each_start_runs])
