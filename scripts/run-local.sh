#!/usr/bin/env bash
# Tries the whole application on one machine: builds it against a console of
# our own on loopback, starts that console with a demo account, and opens the
# application with its agent home in a throwaway folder under the build
# directory. Ending the application ends the console.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${VELMORA_LOCAL_PORT:-47913}
email=demo@velmora.example
password=velmora-demo
build="$root/build/local"

cd "$root"
cmake --preset local -DVELMORA_CONSOLE="http://127.0.0.1:$port" >/dev/null
cmake --build --preset local --target velmora-desktop velmora-local-console

home="$build/home"
mkdir -p "$home"
# The demo account goes to the console in a file, not on its command line.
accounts="$build/demo-account"
(umask 077 && printf '%s:%s\n' "$email" "$password" >"$accounts")

console_out="$build/console.out"
"$build/bin/velmora-local-console" --port "$port" --accounts-file "$accounts" >"$console_out" 2>&1 &
console=$!
trap 'kill "$console" 2>/dev/null; wait "$console" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  grep -q '^listening on' "$console_out" 2>/dev/null && break
  kill -0 "$console" 2>/dev/null || { cat "$console_out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening on' "$console_out" || { echo "the local console did not start" >&2; exit 1; }

cat <<MSG
local console: http://127.0.0.1:$port
sign in with:  $email / $password
agent home:    $home/.norvik-agent
MSG

status=0
HOME="$home" "$build/bin/velmora-desktop" || status=$?
exit "$status"
