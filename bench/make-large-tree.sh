#!/usr/bin/env bash
# Turns a copy of the reference application tree into the tree three times its size that bench/run
# packs: beside what is there it adds two trees of other real data with the same make-up (a main
# library in front, other shared libraries up to half of the bytes, then a script library), together
# twice as large as the tree it was given: Python's (libpython3.11, its extension modules, its
# standard library: as much as there is, up to the given tree's size) and Perl's (libperl, its XS
# modules, its core modules: the rest). Nothing is a copy of anything else, so no compressor's window
# finds the reference tree twice. The files are the packages' own, by name, from Debian packages
# (Debian 12's, as for the reference tree); missing ones are installed.
# Usage: make-large-tree.sh TREE
set -euo pipefail
tree=${1:?usage: make-large-tree.sh TREE}
need=()
for p in libpython3.11 libpython3.11-stdlib libperl5.36 perl-modules-5.36; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
lib=/usr/lib/x86_64-linux-gnu
# bytes of the files in a tree
bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }
target=$(bytes "$tree")
have=0

# copy FROM TO: one file, its links followed.
copy() {
  mkdir -p "$(dirname "$2")"
  cp -L "$1" "$2"
  have=$((have + $(stat -c %s "$2")))
}

# fill LIMIT FOLDER TO: the files on standard input (absolute paths in FOLDER, in that order) under TO
# with their paths below FOLDER, until the new tree holds LIMIT bytes.
fill() {
  local limit=$1 folder=$2 to=$3 f
  while [ "$have" -lt "$limit" ] && IFS= read -r f; do
    copy "$f" "$to/${f#"$folder"/}"
  done
}

# packaged FOLDER SUFFIX PACKAGE...: the packages' own files in FOLDER whose names end in SUFFIX, by
# name (from the packages' file lists, so that other packages' files there change nothing).
packaged() {
  local folder=$1 suffix=$2
  shift 2
  dpkg -L "$@" |
    awk -v f="$folder/" -v s="$suffix" 'index($0, f) == 1 && substr($0, length($0) - length(s) + 1) == s' |
    LC_ALL=C sort -u | while IFS= read -r f; do [ -f "$f" ] && echo "$f"; done
}

# Each tree: its main library, then its other libraries up to half of the size, then its scripts.
have=0
copy "$lib/libpython3.11.so.1.0" "$tree/python/python311.dll"
python=/usr/lib/python3.11
fill $((target / 2)) "$python/lib-dynload" "$tree/python/DLLs" < <(
  packaged "$python/lib-dynload" .so libpython3.11-minimal libpython3.11-stdlib)
fill "$target" "$python" "$tree/python/Lib" < <(
  packaged "$python" .py libpython3.11-minimal libpython3.11-stdlib)

# Python's own files may fall short of the size: Perl's tree makes up for it.
target=$((2 * target - have))
have=0
copy "$lib/libperl.so.5.36" "$tree/perl/perl536.dll"
perl=$lib/perl/5.36.0
fill $((target / 2)) "$perl/auto" "$tree/perl/auto" < <(packaged "$perl/auto" .so libperl5.36)
fill "$target" /usr/share/perl/5.36.0 "$tree/perl/lib" < <(
  packaged /usr/share/perl/5.36.0 "" perl-modules-5.36)
echo "$(find "$tree" -type f | wc -l) files, $(bytes "$tree") bytes in $tree"
