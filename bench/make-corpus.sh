#!/usr/bin/env bash
# Builds the reference application tree that bench/run measures, the same on every machine: a large
# main library first, then a script runtime's and a GUI toolkit's libraries, their script libraries
# (encodings, message catalogues and images among them), time-zone data, and a script library of
# modules to make up 935 files; 20-25 MB in all. Every file is a Debian package's own (Debian 12's);
# missing packages are installed.
# Usage: bench/make-corpus.sh OUT_DIR
set -euo pipefail
out=${1:?usage: bench/make-corpus.sh OUT_DIR}
files=935
need=()
for p in libasan8 tcl8.6 tk8.6 libtcl8.6 libtk8.6 tcllib tzdata; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "make-corpus: installing ${need[*]}" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
lib=/usr/lib/x86_64-linux-gnu

# sorted FOLDER FIND-ARGUMENTS...: the files find names below FOLDER, relative to it, in byte order.
# (Read to the end, never cut short by head: a pipeline cut short dies of SIGPIPE under pipefail.)
sorted() {
  local folder=$1
  shift
  (cd "$folder" && find "$@" -type f) | LC_ALL=C sort
}

# copy FROM TO: one file, its links followed.
copy() {
  mkdir -p "$(dirname "$2")"
  cp -L "$1" "$2"
}

rm -rf "$out"
mkdir -p "$out/lib"
# The libraries, under the names a Windows application would give them.
copy "$(readlink -f "$lib/libasan.so.8")" "$out/main.dll"
copy "$(readlink -f "$lib/libtcl8.6.so")" "$out/tcl86.dll"
copy "$(readlink -f "$lib/libtk8.6.so")" "$out/tk86.dll"
# The runtime's and the toolkit's script libraries.
cp -rL /usr/share/tcltk/tcl8.6 "$out/lib/tcl8.6"
cp -rL /usr/share/tcltk/tk8.6 "$out/lib/tk8.6"
# Time-zone data where the runtime keeps its own: the first 150 zones of two continents.
mapfile -t zones < <(sorted /usr/share/zoneinfo America Europe)
for f in "${zones[@]:0:150}"; do
  copy "/usr/share/zoneinfo/$f" "$out/lib/tcl8.6/tzdata/$f"
done
# Script modules, as many as make up the count.
have=$(find "$out" -type f | wc -l)
mapfile -t modules < <(cd /usr/share/tcltk && find tcllib* -type f | LC_ALL=C sort)
for f in "${modules[@]:0:$((files - have))}"; do
  copy "/usr/share/tcltk/$f" "$out/lib/$f"
done
find "$out" -type l -delete
echo "$(find "$out" -type f | wc -l) files, $(du -sb "$out" | cut -f1) bytes in $out"
