#!/usr/bin/env bash
# Builds the Debian package in a Release tree of its own, unpacks it into
# a throwaway root and checks what a user gets: Debian's own checker (lintian)
# with nothing to say beyond notes, the control fields, the file list, the
# manual page, the launcher entry, the AppStream metadata, the icons, and that the
# installed executable opens its window under Xvfb and ends with status 0 when
# the window is closed through the window manager.
#
# usage: package_test.sh SOURCE_DIR WORK_DIR GENERATOR [CMAKE_ARGS...]
set -euo pipefail

source_dir=$1
work=$2
generator=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

name=velmora-desktop
version=0.1.0
app_id=com.velmora.desktop
description="velmora desktop — supervises the node agent from the tray"
ink="srgba(12,14,10,1)"
accent="srgba(201,255,62,1)"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { # what, actual, expected
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}

build=$work/build
root=$work/root
home=$work/home
# The Release tree stays for the next run; what the package unpacks to and the
# application's home go when the test ends.
rm -rf "$root" "$home"
mkdir -p "$work" "$root" "$home"
trap 'rm -rf "$root" "$home" "$work/scalable.png"' EXIT

# --- build the package from a Release tree of its own ---
cmake -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF -DVELMORA_AUTOMATION=OFF -DVELMORA_SANITIZE= \
  "$@" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; die "configure failed"; }
rm -f "$build"/*.deb
# What `make package` does, minus building the tools that are not packaged; a
# stray install rule for one of them makes cpack fail here.
{ cmake --build "$build" --parallel 2 --target velmora-desktop && (cd "$build" && cpack -G DEB); } \
  >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; die "building the package failed"; }

arch=$(dpkg --print-architecture)
deb=$build/${name}_${version}_${arch}.deb
[ -f "$deb" ] || die "no $(basename "$deb") in the build directory: $(ls "$build")"

# --- Debian's checker: no errors and no warnings (its informational notes may stay) ---
# Overrides, if ever needed, live in the package with a reason for each.
lintian_status=0
lintian_out=$(lintian --tag-display-limit 0 --display-info --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" -le 1 ] || fail "lintian could not check the package (status $lintian_status): $lintian_out"
[ "$lintian_status" -eq 0 ] || fail "lintian failed the package"
echo "lintian on $(basename "$deb"):"
echo "${lintian_out:-(nothing to say)}"
! grep -Eq '^[EW]: ' <<<"$lintian_out" || fail "lintian reports errors or warnings: $lintian_out"

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package "$(field Package)" "$name"
expect_eq Version "$(field Version)" "$version"
expect_eq Architecture "$(field Architecture)" "$arch"
expect_eq "Description synopsis" "$(field Description | head -n1)" "$description"
[ -n "$(field Maintainer)" ] || fail "Maintainer is empty"
[ -n "$(field Section)" ] || fail "Section is empty"
depends=$(field Depends)
# Versioned entries for every library the window needs can only come from the
# shared-library scan: the package itself names only programs, unversioned.
for lib in libc6 libstdc++6 libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks a versioned $lib: $depends"
done
# The programs the application runs, which no library scan can find.
for tool in curl procps; do
  [[ ", $depends," == *", $tool,"* ]] || fail "Depends lacks $tool: $depends"
done
expect_eq Recommends "$(field Recommends)" xdg-utils

# --- file list: exactly these files, owned by root, with the usual modes ---
hicolor=./usr/share/icons/hicolor
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected_files=$(sort <<EOF
-rwxr-xr-x ./usr/bin/$name
-rw-r--r-- ./usr/lib/$multiarch/$name/velmora-http.so
-rw-r--r-- ./usr/lib/$multiarch/$name/page/velmora-page.so
-rw-r--r-- ./usr/share/doc/$name/copyright
-rw-r--r-- ./usr/share/doc/$name/changelog.gz
-rw-r--r-- ./usr/share/man/man1/$name.1.gz
-rw-r--r-- ./usr/share/applications/$app_id.desktop
-rw-r--r-- ./usr/share/metainfo/$app_id.metainfo.xml
-rw-r--r-- $hicolor/32x32/apps/$app_id.png
-rw-r--r-- $hicolor/128x128/apps/$app_id.png
-rw-r--r-- $hicolor/256x256/apps/$app_id.png
-rw-r--r-- $hicolor/scalable/apps/$app_id.svg
EOF
)
listing=$(dpkg-deb -c "$deb")
expect_eq "regular files" "$(awk '$1 ~ /^-/ {print $1, $6}' <<<"$listing" | sort)" "$expected_files"
[ -z "$(awk '$1 !~ /^[-d]/' <<<"$listing")" ] || fail "links or special files in the package: $listing"
[ -z "$(awk '$2 != "root/root"' <<<"$listing")" ] || fail "entries not owned by root: $listing"

# --- the unpacked files ---
dpkg -x "$deb" "$root"
exe=$root/usr/bin/$name
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
icons=$root/usr/share/icons/hicolor

file_type=$(file -b "$exe")
[[ $file_type == ELF*", stripped" ]] || fail "the executable is not a stripped ELF file: $file_type"
missing_libs=$(ldd "$exe" | grep 'not found' || true)
[ -z "$missing_libs" ] || fail "unresolved libraries: $missing_libs"

for size in 32 128 256; do
  expect_eq "${size} px icon" "$(identify -format '%m %wx%h' "$icons/${size}x${size}/apps/$app_id.png")" \
    "PNG ${size}x${size}"
done
# Rendered the way GTK loads icons (gdk-pixbuf's SVG loader): ink in the corner
# and in the hole, accent on the ring.
gdk-pixbuf-thumbnailer -s 64 "$icons/scalable/apps/$app_id.svg" "$work/scalable.png" ||
  fail "the scalable icon does not render"
if [ -f "$work/scalable.png" ]; then
  expect_eq "rendered scalable icon" "$(identify -format '%wx%h' "$work/scalable.png")" 64x64
  for spot in "1,1 $ink" "32,32 $ink" "32,10 $accent" "54,32 $accent"; do
    read -r at colour <<<"$spot"
    expect_eq "scalable icon at $at" "$(convert "$work/scalable.png" -format "%[pixel:p{$at}]" info:)" "$colour"
  done
fi

# The copyright file in the machine-readable format; the changelog names this version.
copyright=$root/usr/share/doc/$name/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "the copyright file is not machine-readable: $(head -n1 "$copyright")"
expect_eq "changelog's first line" "$(zcat "$root/usr/share/doc/$name/changelog.gz" | head -n1)" \
  "$name ($version) unstable; urgency=medium"

# The manual page renders without a complaint from man and covers what a user looks for.
manual=$root/usr/share/man/man1/$name.1.gz
man_warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null) || fail "man could not render the page"
[ -z "$man_warnings" ] || fail "man warns about the manual page: $man_warnings"
man_text=$(MANWIDTH=80 man -l "$manual" 2>/dev/null | col -b)
for needle in "--help" "--version" SSL_CERT_FILE SSL_CERT_DIR https_proxy no_proxy WEBKIT_DISABLE_COMPOSITING_MODE \
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS WEBKIT_FORCE_SANDBOX WEBKIT_DISABLE_DMABUF_RENDERER JSC_useJIT GDK_GL \
  GDK_BACKEND .norvik-agent/config.yaml agent.pid gateway.pid agent.log gateway.log "EXIT STATUS" 101; do
  grep -qF -- "$needle" <<<"$man_text" || fail "the manual page does not mention $needle"
done
# What the manual promises for the options, the installed executable does, with no display.
help_status=0
help_text=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$name" --help 2>&1) || help_status=$?
expect_eq "--help status" "$help_status" 0
[[ $help_text == "Usage: $name "* ]] || fail "--help: $help_text"
expect_eq "--version" "$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$name" --version 2>&1)" "$name $version"

# The validators' hints and warnings count as failures too.
validation=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $validation"
[ -z "$validation" ] || fail "desktop-file-validate: $validation"
validation=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $validation"
! grep -Eq '^[EW]:' <<<"$validation" || fail "appstreamcli validate: $validation"

entry() { sed -n "s/^$1=//p" "$desktop"; }
expect_eq "desktop entry Exec" "$(entry Exec)" "$name"
expect_eq "desktop entry Icon" "$(entry Icon)" "$app_id"
expect_eq "desktop entry Comment" "$(entry Comment)" "$description"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $app_id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata has no release $version"
wm_class=$(entry StartupWMClass)
[ -n "$wm_class" ] || fail "the desktop entry has no StartupWMClass"

# --- the installed executable: window up, closed as a user does, status 0 ---
# A fresh home and no inherited XDG directories, so nothing outside the temporary
# home is read or written.
status=0
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR \
  -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" NO_AT_BRIDGE=1 \
  timeout -k 10 300 xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- bash "$here/close_window.sh" "$exe" "$wm_class" || status=$?
expect_eq "run of the installed executable" "$status" 0

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") passed all checks"
