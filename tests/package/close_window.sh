#!/usr/bin/env bash
# Runs inside xvfb-run and dbus-run-session: starts a window manager, then the
# given executable; waits for its window "velmora", checks the class part of its
# WM_CLASS, asks the window manager to close it as a user would, and exits with
# the application's own exit status.
#
# usage: close_window.sh EXECUTABLE EXPECTED_WM_CLASS
set -uo pipefail

exe=$1
expected_class=$2
wm=
app=

cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
die() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to $1 seconds for the command after it to succeed; gives up at once
# when the process $2 has ended, since nothing will change then.
await() {
  local limit=$((SECONDS + $1)) watched=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$watched" 2>/dev/null || return 2
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

jwm >/dev/null 2>&1 &
wm=$!
# A window mapped before the manager owns the screen would not be managed, and
# the close request below would go nowhere.
await 60 "$wm" wmctrl -m || die "the window manager did not start"

"$exe" &
app=$!

find_window() { xdotool search --onlyvisible --name '^velmora$' | head -n1 | grep .; }
await 120 "$app" find_window
case $? in
  1) die "no window titled velmora appeared within 120 s" ;;
  2) wait "$app"; die "the application ended with status $? before its window appeared" ;;
esac
win=$(find_window)
hex=$(printf '0x%08x' "$win")

wm_class=$(xprop -id "$win" WM_CLASS)
# WM_CLASS(STRING) = "instance", "Class"
class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$wm_class")
[ "$class" = "$expected_class" ] ||
  die "window class '$class' ($wm_class) does not match StartupWMClass '$expected_class'"

managed() { wmctrl -l | grep -qi "^$hex "; }
await 60 "$app" managed || die "the window manager never took the window"
wmctrl -i -c "$hex" || die "wmctrl could not ask the window to close"

# Closing the only window must end the application on its own.
await 60 "$app" false
[ $? -eq 2 ] || die "the application still runs 60 s after its window was closed"
wait "$app"
status=$?
app=
exit "$status"
