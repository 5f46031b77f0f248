#!/usr/bin/env bash
# The portable core (base, agent, console, device) uses no GNU extension of
# the C library: each of its sources but the per-platform ones (*_linux.cpp,
# *_macos.cpp) and the tests must compile with glibc's GNU and BSD
# declarations hidden. GCC's libstdc++ turns them back on (it defines
# _GNU_SOURCE), so the check compiles with clang and LLVM's libc++ instead.
# Usage: check.sh SRC_DIR [COMPILER]
set -euo pipefail

src=${1:?usage: check.sh SRC_DIR [COMPILER]}
cxx=${2:-clang++-16}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

flags=(-stdlib=libc++ -std=c++2b -fsyntax-only -Wall -Wextra -Werror
       -U_GNU_SOURCE -U_DEFAULT_SOURCE -D_POSIX_C_SOURCE=200809L -D_XOPEN_SOURCE=700
       -include "$here/libcxx_gaps.h" -I "$src"
       -DVELMORA_HTTP_MODULE='""')

sources=()
for dir in base agent console device; do
  for file in "$src/$dir"/*.cpp; do
    case "$file" in *_linux.cpp | *_macos.cpp | *_test.cpp) continue ;; esac
    sources+=("$file")
  done
done

# One compiler per processor; each names the file it fails on.
check() { "$cxx" "${flags[@]}" "$1" || { echo "not portable: $1" >&2; return 1; }; }
export -f check
export cxx
if printf '%s\0' "${sources[@]}" |
   FLAGS="${flags[*]@Q}" xargs -0 -n 1 -P "$(nproc)" bash -c 'eval "flags=($FLAGS)"; check "$1"' check; then
  echo "portable: ${#sources[@]} sources of base, agent, console and device"
else
  exit 1
fi
