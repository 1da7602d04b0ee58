#!/usr/bin/env bash
# Which virtual-scanner module the platform library opens: an installed
# library opens the installed module, never a build tree's, whether that is
# there or not; a build tree's library opens its own tree's module, and
# nothing where that module was once it is moved away. The build tree is
# the build's libraries copied with their places kept (the tree's own would
# be taken from the tests that run beside this one); a client built against
# the installed headers registers, which opens the virtual scanner.
# check-module.sh <build dir> <scratch> <full lib dir> <c++ compiler> <client source> [compiler flags...]
set -u
build=$1 scratch=$2 libdir=$3 cxx=$4 client=$5
shift 5
rm -rf "$scratch"
mkdir -p "$scratch"
root=$scratch/root
if ! DESTDIR="$root" cmake --install "$build" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: the install"
  exit 1
fi
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# A build tree elsewhere: the libraries, the module and the marker file in
# their folders.
tree=$scratch/tree
for f in platform/libdravex_platform.so.0 platform/dravex-build-tree module/libdravex.so.0 \
    virtual-scanner/libdravex_vscanner.so virtual-scanner/libdravex_vscanner.so.0 resources; do
  mkdir -p "$(dirname "$tree/$f")"
  cp -a "$(realpath "$build/$f")" "$tree/$f" || fail "no $f in the build tree"
done

if ! flags=$(PKG_CONFIG_LIBDIR="$root$libdir/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs dravex); then
  echo "FAIL: pkg-config --cflags --libs dravex"
  exit 1
fi
read -r -a flags <<<"$flags"
if ! "$cxx" -std=c++20 "$@" "$client" -o "$scratch/client" "${flags[@]}"; then
  echo "FAIL: the client does not build"
  exit 1
fi

# The module the client opened with the library of the folder given, and
# what it said.
opened() {
  local libraries=$1 name=$2
  env -i PATH="$PATH" HOME="$scratch" LD_LIBRARY_PATH="$libraries" DRAVEX_USB_BACKENDS=virtual \
    DRAVEX_VIRTUAL_SCANNER=default ASAN_OPTIONS=detect_leaks=0 \
    strace -f -qq -e trace=openat -e signal=none -o "$scratch/$name.trace" "$scratch/client" >"$scratch/$name.out" 2>&1
  echo $? >"$scratch/$name.status"
  grep -v ENOENT "$scratch/$name.trace" | grep -oE '"[^"]*libdravex_vscanner[^"]*"' | tr -d '"' | sort -u
}
installed=$root$libdir
expect() {
  local libraries=$1 name=$2 want=$3
  local got
  got=$(opened "$libraries" "$name")
  [ "$(realpath -m "$got")" = "$(realpath -m "$want")" ] || fail "$name: opened '$got', not $want"
  [ "$(cat "$scratch/$name.status")" = 0 ] || fail "$name: the client: $(cat "$scratch/$name.out")"
  echo "$name: ${got:-no module}"
}

expect "$installed" installed "$installed/libdravex_vscanner.so.0"
expect "$tree/module:$tree/platform" tree "$tree/virtual-scanner/libdravex_vscanner.so"
mkdir "$tree/away"
mv "$tree/virtual-scanner/libdravex_vscanner.so"* "$tree/away/"
expect "$installed" installed-tree-module-away "$installed/libdravex_vscanner.so.0"
# The build tree's library tries its tree's module, then one beside itself,
# the configured install path and the loader's search: an installed module
# there on the machine would be taken, so it is only checked that nothing
# of the tree's was opened.
got=$(opened "$tree/module:$tree/platform" tree-module-away)
grep -qF "$tree/" <<<"$got" && fail "tree-module-away: opened $got"
echo "tree-module-away: ${got:-no module}"
mv "$tree/away/"* "$tree/virtual-scanner/"
expect "$tree/module:$tree/platform" tree-module-back "$tree/virtual-scanner/libdravex_vscanner.so"
expect "$installed" installed-tree-module-back "$installed/libdravex_vscanner.so.0"
# Nothing of the real build tree either.
grep -hv ENOENT "$scratch"/*.trace | grep -F "\"$(realpath "$build")/" | grep -vF "\"$(realpath "$scratch")/" | head -n 3 |
  while read -r line; do echo "FAIL: a file of the build tree was opened: $line"; done | grep . && status=1
[ $status -eq 0 ] && echo "module test: ok"
exit $status
