#!/usr/bin/env bash
# Installs the build tree under a scratch root and checks what a client gets:
# the two public headers alone under include/dravex, each standing on its own,
# the library and the resources; then builds the client against that tree
# only, with the flags of its pkg-config file, and runs it.
# check-install.sh <build dir> <scratch root> <full include dir> <full lib dir>
#   <full data dir> <c++ compiler> <client source> [compiler flags...]
set -u
build=$1 root=$2 inc=$3 lib=$4 data=$5 cxx=$6 client=$7
shift 7
rm -rf "$root"
if ! DESTDIR="$root" cmake --install "$build" >"$root.log" 2>&1; then
  cat "$root.log"
  echo "FAIL: the install"
  exit 1
fi
inc=$root$inc lib=$root$lib data=$root$data
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

headers=$(ls "$inc/dravex" 2>/dev/null | tr '\n' ' ')
[ "$headers" = "ScanApi.h ScanDrv.h " ] || fail "installed headers: '$headers'"
[ -f "$lib/libdravex.so" ] || fail "no library in $lib"
[ -f "$data/dravex/ScanInfoVID_7a9b_PID_9100.plist" ] || fail "no resources in $data/dravex"

# The client's flags are pkg-config's alone, from the installed tree's file.
[ -f "$lib/pkgconfig/dravex.pc" ] || fail "no dravex.pc in $lib/pkgconfig"
if ! flags=$(PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs dravex); then
  fail "pkg-config --cflags --libs dravex"
fi
read -r -a flags <<<"$flags"
for flag in "${flags[@]}"; do
  case $flag in
    -I* | -L*) case $(realpath -m "${flag:2}") in
      "$(realpath -m "$root")"/*) ;;
      *) fail "pkg-config names $flag, outside the installed tree" ;;
    esac ;;
  esac
done
for h in ScanApi.h ScanDrv.h; do
  printf '#include <dravex/%s>\n' "$h" |
    "$cxx" -std=c++20 -Wall -Wextra -Werror "$@" "${flags[@]}" -fsyntax-only -x c++ - || fail "$h alone does not compile"
done
if "$cxx" -std=c++20 -Wall -Wextra -Werror "$@" "$client" -o "$root/client" "${flags[@]}"; then
  LD_LIBRARY_PATH="$lib" DRAVEX_USB_BACKENDS=virtual "$root/client" || fail "the client"
else
  fail "the client does not build"
fi
[ $status -eq 0 ] && echo "install test: ok"
exit $status
