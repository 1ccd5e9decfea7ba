#!/usr/bin/env bash
# Cross-builds the libraries of the protocol layers and the broker's shared
# module for one MinGW-w64 word size, as static libraries, from Debian's
# source packages (apt-get source; tools/setup.sh enables the deb-src
# entries): OpenSSL 3 (libcrypto and libssl only), http-parser and cJSON.
# zlib comes from Debian's MinGW package (libz-mingw-w64-dev).
#   tools/windows/build_deps.sh ARCH [DIR] [JOBS]
# ARCH is x86_64 or i686; DIR (default build/win-deps) holds the sources,
# one per source package version, and the prefix DIR/ARCH with include/
# and lib/. Each library is built once per version: a stamp in the prefix
# names the version it was built from, and a second run with the same
# versions builds nothing. The versions are printed.
set -euo pipefail
arch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${2:-$root/build/win-deps}
jobs=${3:-$(nproc)}
# The 32-bit assembler modules of this OpenSSL ask for ELF relocations that
# MinGW's assembler cannot write: the i686 libraries use the C code.
case $arch in
  x86_64) target=mingw64 asm= ;;
  i686) target=mingw asm=no-asm ;;
  *) echo "build_deps: unknown word size $arch (x86_64 or i686)" >&2; exit 2 ;;
esac
host=$arch-w64-mingw32
cc=$host-gcc
mkdir -p "$dir/src" "$dir/$arch/include" "$dir/$arch/lib"
dir=$(cd "$dir" && pwd)
prefix=$dir/$arch

# The versions of a source package the archives offer, newest first. An
# index may name a version its pool no longer holds: callers try the next.
src_versions() {
  local vs=() i j t
  mapfile -t vs < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then t=${vs[i]}; vs[i]=${vs[j]}; vs[j]=$t; fi
    done
  done
  [ ${#vs[@]} -eq 0 ] || printf '%s\n' "${vs[@]}"
}

# Unpacks PACKAGE=VERSION under DIR/src once; prints the tree's path.
fetch() {  # package version
  local where=$dir/src/$1_$2
  if [ ! -f "$where/.unpacked" ]; then
    rm -rf "$where"; mkdir -p "$where"
    if ! (cd "$where" && apt-get source -qq --only-source "$1=$2" >fetch.log 2>&1); then
      echo "build_deps: $1 $2 could not be fetched ($(grep -m1 '^E:' "$where/fetch.log" 2>/dev/null | cut -c1-120)); trying an older version" >&2
      rm -rf "$where"; return 1
    fi
    touch "$where/.unpacked"
  fi
  find "$where" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# The version of a package to use: the newest one already built, or else
# fetchable. Prints "VERSION built" or "VERSION TREE".
pick() {  # package
  local v tree
  for v in $(src_versions "$1"); do
    if built "$1" "$v"; then echo "$v built"; return; fi
    if tree=$(fetch "$1" "$v"); then echo "$v $tree"; return; fi
  done
  echo "build_deps: no source package $1 could be fetched (deb-src entries missing? run tools/setup.sh)" >&2
  return 1
}

built() { [ -f "$prefix/.$1" ] && [ "$(cat "$prefix/.$1")" = "$2" ]; }

# Copies a file only when the copy would differ: every configure runs this
# script, and a header rewritten with the same bytes would still make the
# build recompile whatever includes it.
put() {  # source destination
  cmp -s "$1" "$2" || cp "$1" "$2"
}

# http-parser and cJSON: one C file each.
one_file_lib() {  # package source header library
  local v tree obj
  read -r v tree < <(pick "$1") || exit 1
  if [ "$tree" = built ]; then echo "$1 $v (cached)"; return; fi
  obj=$prefix/$4.o
  "$cc" -O2 -Wall -c "$tree/$2" -o "$obj"
  rm -f "$prefix/lib/lib$4.a"
  "$host-ar" rcs "$prefix/lib/lib$4.a" "$obj"
  rm -f "$obj"
  put "$tree/$3" "$prefix/include/$3"
  echo "$v" > "$prefix/.$1"
  echo "$1 $v (built)"
}

one_file_lib http-parser http_parser.c http_parser.h http_parser
one_file_lib cjson cJSON.c cJSON.h cjson
mkdir -p "$prefix/include/cjson"
put "$prefix/include/cJSON.h" "$prefix/include/cjson/cJSON.h"

# OpenSSL's make in the current directory, with a line about its progress
# every NMB_DEPS_PROGRESS seconds (60 by default): on a loaded machine it
# takes half an hour, and the configure step that runs it shows nothing else.
make_with_progress() {
  local total n t0 mk next
  total=$(make -n build_libs 2>/dev/null | grep -cE -- ' -c -o [^ ]+\.(o|obj) ')
  [ "${total:-0}" -gt 0 ] || total="?"
  t0=$(date +%s) next=$(( $(date +%s) + ${NMB_DEPS_PROGRESS:-60} ))
  make -j"$jobs" build_libs >make.log 2>&1 &
  mk=$!
  while kill -0 $mk 2>/dev/null; do
    sleep 1
    if [ "$(date +%s)" -ge $next ]; then
      n=$(find . -name '*.o' -o -name '*.obj' | wc -l)
      echo "openssl $v for $arch: $n of $total objects compiled, $(( $(date +%s) - t0 )) s"
      next=$(( $(date +%s) + ${NMB_DEPS_PROGRESS:-60} ))
    fi
  done
  wait $mk
}

# OpenSSL: only the two libraries (no programs, tests, documentation or
# loadable modules), built in a tree of its own per word size.
read -r v tree < <(pick openssl) || exit 1
if [ "$tree" = built ]; then
  echo "openssl $v (cached)"
else
  work=$dir/$arch-openssl-$v
  rm -rf "$work"; mkdir -p "$work"
  start=$(date +%s)
  echo "openssl $v for $arch: building (minutes; a line every ${NMB_DEPS_PROGRESS:-60} s)"
  # OpenSSL takes CC and friends from the environment and puts the cross
  # prefix in front of them; when this script runs inside CMake's configure
  # they hold the full path of the posix compiler, which the prefix breaks.
  (unset CC CXX CPP AR RANLIB RC LD CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
   cd "$work" &&
   "$tree/Configure" "$target" --cross-compile-prefix="$host-" no-shared no-tests no-module no-dso no-engine $asm \
     --prefix="$prefix" --libdir=lib >configure.log 2>&1 &&
   make_with_progress) ||
    { tail -n 30 "$work/configure.log" "$work/make.log" >&2 2>/dev/null; echo "build_deps: OpenSSL $v for $arch failed" >&2; exit 1; }
  rm -rf "$prefix/include/openssl"
  mkdir -p "$prefix/include/openssl"
  cp "$tree"/include/openssl/*.h "$work"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$work/libcrypto.a" "$work/libssl.a" "$prefix/lib/"
  rm -rf "$work"
  echo "$v" > "$prefix/.openssl"
  echo "openssl $v (built in $(( $(date +%s) - start )) s with -j$jobs)"
fi
zv=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || true)
if [ -f "/usr/$host/lib/libz.a" ]; then
  echo "zlib ${zv:-?} (Debian's libz-mingw-w64-dev)"
else
  echo "build_deps: no /usr/$host/lib/libz.a (install libz-mingw-w64-dev: tools/setup.sh)" >&2; exit 1
fi
