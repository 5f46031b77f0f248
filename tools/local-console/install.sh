#!/usr/bin/env bash
# Installs the norvik node agent into ~/.norvik-agent and joins this machine to
# the account that minted NVK_TOKEN. NVK_TOKEN and NVK_NODE_NAME come from the
# environment only; the token travels to the console in a request body, never
# on a command line.
set -u

CONSOLE_URL='{{CONSOLE_URL}}'

say() { printf '%s\n' "$*"; }
fail() {
  say "error: $*"
  exit 1
}

[ -n "${HOME:-}" ] || fail "HOME is not set: cannot tell where to install"
AGENT_HOME="$HOME/.norvik-agent"
[ -n "${NVK_TOKEN:-}" ] || fail "NVK_TOKEN is not set: get an enrollment token from the console first"

say "norvik agent installer"
say "console: $CONSOLE_URL"
say "node name: ${NVK_NODE_NAME:-}"
say "using enrollment token $NVK_TOKEN"
say "installing into $AGENT_HOME"

# The system's interpreter; otherwise the one on PATH, resolved past any
# wrapper script (version managers put slow shims first on PATH).
if [ -x /usr/bin/python3 ]; then
  PYTHON=/usr/bin/python3
else
  PYTHON="$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)" && [ -n "$PYTHON" ] ||
    fail "python3 is required but was not found"
fi
say "found python3 at $PYTHON"
command -v curl >/dev/null || fail "curl is required but was not found"

say "enrolling this machine with the console…"
# The body is built from the environment by python and handed to curl on stdin.
response="$("$PYTHON" -c 'import json, os, sys; sys.stdout.write(json.dumps({"enrollment_token": os.environ["NVK_TOKEN"]}))' |
  curl -sS -X POST -H 'Content-Type: application/json' --data-binary @- -w '\n%{http_code}' \
    "$CONSOLE_URL/api/v2/agents/enroll")" || fail "could not reach the console at $CONSOLE_URL"
status="${response##*$'\n'}"
body="${response%$'\n'*}"
case "$status" in
  201) ;;
  401) fail "the console refused the enrollment token: it is unknown or has expired" ;;
  409) fail "this enrollment token has already been used: add the device again to get a new one" ;;
  *) fail "enrollment failed (HTTP $status)" ;;
esac
node_id="$(printf '%s' "$body" | "$PYTHON" -c 'import json, sys
v = json.load(sys.stdin)["node_id"]
assert isinstance(v, str)
sys.stdout.write(v)' 2>/dev/null)" || fail "the console's enrollment answer could not be read"
say "enrolled as node $node_id"

mkdir -p "$AGENT_HOME/venv/bin" || fail "could not create $AGENT_HOME"
ln -sfn "$PYTHON" "$AGENT_HOME/venv/bin/python" || fail "could not create the virtual environment"
say "created the virtual environment in $AGENT_HOME/venv"

cat >"$AGENT_HOME/main.py" <<'PY' || fail "could not write the agent program"
"""The norvik node agent: runs as the agent (--daemon) or the gateway (--gateway) until TERM."""
import os
import signal
import sys


def read_node_id(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("node_id:"):
                return line.split(":", 1)[1].strip().strip('"')
    return ""


def main(argv):
    mode = "daemon" if "--daemon" in argv else "gateway" if "--gateway" in argv else None
    config = argv[argv.index("--config") + 1] if "--config" in argv[:-1] else None
    if mode is None or config is None:
        print("usage: main.py --config FILE (--daemon | --gateway)", file=sys.stderr)
        return 2
    try:
        node_id = read_node_id(config)
    except OSError as e:
        print(f"norvik {mode}: cannot read {config}: {e}", flush=True)
        return 1

    def stop(signum, frame):
        print(f"norvik {mode}: stopping", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"norvik {mode}: running as pid {os.getpid()} for node {node_id}", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
PY
say "installed the agent program"

NVK_NODE_ID="$node_id" NVK_CONSOLE_URL="$CONSOLE_URL" "$PYTHON" - "$AGENT_HOME/config.yaml" <<'PY' ||
import json, os, sys
# JSON strings are valid YAML double-quoted scalars, so every value stays a string.
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("# written by the norvik agent installer\n")
    f.write("node_id: %s\n" % json.dumps(os.environ["NVK_NODE_ID"]))
    f.write("console_url: %s\n" % json.dumps(os.environ["NVK_CONSOLE_URL"]))
    f.write("node_name: %s\n" % json.dumps(os.environ.get("NVK_NODE_NAME", "")))
PY
  fail "could not write $AGENT_HOME/config.yaml"
say "wrote $AGENT_HOME/config.yaml"
say "installation complete: node $node_id is ready to start"
