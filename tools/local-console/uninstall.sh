#!/usr/bin/env bash
# Stops the norvik node agent's processes and removes ~/.norvik-agent. Safe to
# run when nothing is installed.
set -u

say() { printf '%s\n' "$*"; }

[ -n "${HOME:-}" ] || {
  say "error: HOME is not set: cannot tell what to remove"
  exit 1
}
AGENT_HOME="$HOME/.norvik-agent"
say "norvik agent uninstaller"

gone() {
  ! kill -0 "$1" 2>/dev/null && return 0
  # A zombie is already gone for our purposes: only its parent can reap it.
  [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = "Z" ]
}

# Only processes that run the agent program are stopped: a stale pid file may
# name a process that has nothing to do with us.
ours() {
  [ -r "/proc/$1/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$1/cmdline" | grep -q 'main\.py'
}

stop_process() {
  local name="$1" pidfile="$AGENT_HOME/$1.pid" pid
  if [ ! -f "$pidfile" ]; then
    say "the $name process is not running (no pid file)"
    return
  fi
  pid="$(tr -d '[:space:]' <"$pidfile")"
  pid="${pid#+}"
  if ! [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]]; then
    say "the $name pid file holds no valid pid: ignored"
    return
  fi
  if gone "$pid"; then
    say "the $name process ($pid) was not running"
    return
  fi
  if ! ours "$pid"; then
    say "process $pid is not the norvik $name: left alone"
    return
  fi
  kill "$pid" 2>/dev/null
  for _ in $(seq 100); do
    gone "$pid" && break
    sleep 0.1
  done
  if gone "$pid"; then
    say "stopped the $name process ($pid)"
  else
    say "the $name process ($pid) did not stop in time: left running"
  fi
}

if [ ! -e "$AGENT_HOME" ] && [ ! -L "$AGENT_HOME" ]; then
  say "nothing to remove: $AGENT_HOME does not exist"
  exit 0
fi

say "stopping the agent…"
stop_process agent
stop_process gateway
say "removing $AGENT_HOME…"
if rm -rf "$AGENT_HOME"; then
  say "removed $AGENT_HOME"
else
  say "error: could not remove $AGENT_HOME"
  exit 1
fi
say "uninstall complete"
