#!/usr/bin/env bash
# Installs everything velmora desktop needs to build, run and test on Debian 12:
# Debian packages, then the npm packages of the page tests. Quick when all is there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake pkg-config ninja-build git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxext-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfyaml-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev clang-tidy-16 clang-format-14
  curl bash util-linux procps python3 openssl
  bubblewrap xdg-dbus-proxy passwd
  xvfb xauth x11-utils xdotool wmctrl jwm dbus-x11 dbus libglib2.0-bin weston dunst
  webkit2gtk-driver imagemagick icnsutils
  at-spi2-core python3-pyatspi xfce4-panel
  orca speech-dispatcher speech-dispatcher-espeak-ng espeak-ng
  desktop-file-utils appstream dpkg-dev file fakeroot lintian man-db bsdextrautils gzip
  chromium
)
# Node.js may come from elsewhere with npm bundled; only add Debian's when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page tests drive the system chromium; playwright never downloads a browser of its own.
if [ -f "$here/tests/page/package.json" ] && { [ ! -d "$here/tests/page/node_modules/playwright-core" ] || [ ! -d "$here/tests/page/node_modules/axe-core" ]; }; then
  (cd "$here/tests/page" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
