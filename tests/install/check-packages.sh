#!/usr/bin/env bash
# Makes the Debian packages from the build tree as it stands, checks each
# with dpkg-deb, lintian (no error or warning) and, in a hardened tree,
# hardening-check; greps them for the build folder's path; tries an upgrade
# from the packages of version 0.1.0 (made once from the git history and kept
# in the build tree); unpacks them into a scratch root and scans a page from
# that root on the virtual scanner, offscreen, at the press of the
# front-panel colour button. Everything the run opens of this project must
# come from the root.
# check-packages.sh <build dir> <scratch> <version> <clock rate> <source dir> <hardened: ON|OFF>
set -u
build=$1 scratch=$2 version=$3 rate=$4 source=$5 hardened=$6
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root" "$scratch/home" "$scratch/runtime" "$scratch/tmp"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

# The lintian tags of level I accepted, each with its reason; any E or W tag,
# or an I tag not named here, fails the test. A sanitizer tree (not hardened,
# its code instrumented, never shipped) is held to lintian's errors alone, and
# neither hardening-check, the grep for the build folder nor the upgrade
# (whose package data is the same in every tree) runs on it.
declare -A accepted=(
  # shlibs with ">=" of the version: a client built against this version runs
  # with any later one of the soname. A symbols file would pin each symbol's
  # version, which a library of one release has no history for.
  [no-symbols-control-file]="shlibs with >="
)

arch=$(dpkg --print-architecture)
packages=(libdravex0 libdravex-common libdravex-dev lumafolio9100)
deb() { if [ "$1" = libdravex-common ]; then echo "$scratch/out/${1}_${version}_all.deb"; else
  echo "$scratch/out/${1}_${version}_$arch.deb"; fi; }
# lintian, the slowest check, on the four packages side by side; its scratch
# files (mldbm-elf-*) in a folder of the test's own.
for package in "${packages[@]}"; do
  [ -f "$(deb "$package")" ] && TMPDIR=$scratch/tmp lintian -i -I -E --pedantic --no-tag-display-limit \
    "$(deb "$package")" >"$scratch/$package.lintian" 2>&1 &
done
wait
for package in "${packages[@]}"; do
  deb=$(deb "$package")
  if [ ! -f "$deb" ]; then
    fail "no package $deb (made: $(ls "$scratch/out"))"
    continue
  fi
  info=$(dpkg-deb --info "$deb") || fail "dpkg-deb --info $deb"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$package: Package $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: Version $(field Version)"
  [ -n "$(field Description)" ] || fail "$package: no description"
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/$package.files"
  grep -qx "/usr/share/doc/$package/copyright" "$scratch/$package.files" || fail "$package: no copyright file"
  grep -qx "/usr/share/doc/$package/changelog.Debian.gz" "$scratch/$package.files" || fail "$package: no changelog"
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort >"$scratch/$package.control"

  while read -r line; do
    tag=$(awk '{print $3}' <<<"$line")
    level=${line%%:*}
    if [ "$level" = I ] && [ -n "${accepted[$tag]:-}" ]; then
      echo "  lintian: $line (accepted: ${accepted[$tag]})"
    elif [ "$hardened" != ON ] && [ "$level" != E ]; then
      echo "  lintian: $line (a sanitizer tree)"
    else
      fail "lintian: $line"
    fi
  done < <(grep -E '^[EWIPX]: ' "$scratch/$package.lintian" | grep -v '^[PX]: ' )
  dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x $deb"
  echo "$package:"
  sed -n 's/^ \(Depends\|Recommends\|Suggests\|Section\|Multi-Arch\|Replaces\|Breaks\):/  \1:/p' <<<"$info"
done

# What each package holds and needs.
has() { grep -q "$2" "$scratch/$1.files" || fail "$1 does not hold $2"; }
lacks() { grep -q "$2" "$scratch/$1.files" && fail "$1 holds $2"; }
value() { dpkg-deb --field "$(deb "$1")" "$2"; }
needs() { value "$1" "$2" | tr ',' '\n' | grep -q "^ *$3" || fail "$1: $2 lacks $3"; }
has libdravex0 '/libdravex\.so\.0$'
has libdravex0 '/libdravex_platform\.so\.0$'
has libdravex0 '/libdravex_vscanner\.so\.0$'
lacks libdravex0 '/udev/'
lacks libdravex0 '^/usr/share/dravex'
# The files whose names do not change with the soname.
has libdravex-common '^/usr/lib/udev/rules.d/70-dravex.rules$'
has libdravex-common '^/usr/share/dravex/ScanInfoVID_7a9b_PID_9100.plist$'
has libdravex-dev '^/usr/include/dravex/ScanApi.h$'
has libdravex-dev '^/usr/include/dravex/ScanDrv.h$'
has libdravex-dev '/pkgconfig/dravex.pc$'
has libdravex-dev '/libdravex\.so$'
# Links to build against only for the library with headers.
lacks libdravex-dev '/libdravex_platform\.so$'
lacks libdravex-dev '/libdravex_vscanner\.so$'
has lumafolio9100 '^/usr/bin/lumafolio9100$'
has lumafolio9100 '^/usr/share/man/man1/lumafolio9100\.1\.gz$'
has lumafolio9100 '^/usr/share/applications/com.veltran.lumafolio9100.desktop$'
has lumafolio9100 '^/usr/share/metainfo/com.veltran.lumafolio9100.metainfo.xml$'
has lumafolio9100 '^/usr/share/icons/hicolor/scalable/apps/com.veltran.lumafolio9100.svg$'
has lumafolio9100 '^/usr/share/lumafolio9100/Info.plist$'
grep -q '\.so$' "$scratch/libdravex0.files" && fail "libdravex0 holds an unversioned link"
needs libdravex0 Depends libusb-1.0-0
needs libdravex0 Depends libplist
needs libdravex0 Depends libpng16
needs libdravex0 Depends "libdravex-common (= $version)"
needs libdravex-common Replaces "libdravex0 (<< $version)"
needs libdravex-common Breaks "libdravex0 (<< $version)"
needs libdravex-dev Depends "libdravex0 (= $version)"
needs lumafolio9100 Depends "libdravex0 (= $version)"
needs lumafolio9100 Depends libqt6widgets6
needs lumafolio9100 Depends xdg-utils
needs lumafolio9100 Recommends "tesseract-ocr\$"
needs lumafolio9100 Recommends tesseract-ocr-eng
needs lumafolio9100 Suggests cups
value lumafolio9100 Depends | grep -q tesseract && fail "lumafolio9100 depends on tesseract"
[ "$(value libdravex0 Multi-Arch)" = same ] || fail "libdravex0: Multi-Arch '$(value libdravex0 Multi-Arch)'"
[ "$(value libdravex-dev Multi-Arch)" = same ] || fail "libdravex-dev: Multi-Arch '$(value libdravex-dev Multi-Arch)'"
[ "$(value libdravex-common Multi-Arch)" = foreign ] || fail "libdravex-common: Multi-Arch '$(value libdravex-common Multi-Arch)'"
[ "$(value libdravex-common Architecture)" = all ] || fail "libdravex-common: Architecture"
# The loader's cache is renewed once, by the trigger; a client built now
# runs with any later version of the soname.
grep -qx triggers "$scratch/libdravex0.control" || fail "libdravex0 has no triggers file"
grep -qxE 'post(inst|rm)' "$scratch/libdravex0.control" && fail "libdravex0 has maintainer scripts: $(cat "$scratch/libdravex0.control")"
shlibs=$(dpkg-deb --ctrl-tarfile "$(deb libdravex0)" | tar -xO ./shlibs 2>/dev/null)
for lib in libdravex libdravex_platform libdravex_vscanner; do
  grep -qx "$lib 0 libdravex0 (>= $version)" <<<"$shlibs" || fail "shlibs: no '$lib 0 libdravex0 (>= $version)': $shlibs"
done
# The manual page reads as one.
man=$scratch/root/usr/share/man/man1/lumafolio9100.1.gz
if [ -f "$man" ]; then
  zcat "$man" | grep -q '^\.TH LUMAFOLIO9100 1' || fail "the manual page has no title line"
  [ "$(od -An -tx1 -j4 -N4 "$man" | tr -d ' ')" = 00000000 ] || fail "the manual page is gzipped with a time stamp"
fi

# Every binary: no RUNPATH under /usr, and, in a hardened tree, every
# hardening feature hardening-check knows but control-flow integrity, which
# Debian 12 cannot give (its C library's start files are built without it,
# and the linker drops the marking; the system's own programs lack it too).
while read -r binary; do
  readelf -d "$binary" | grep -qE 'RUNPATH|RPATH' && fail "$binary has a run path: $(readelf -d "$binary" | grep PATH)"
  if [ "$hardened" = ON ]; then
    out=$(hardening-check --nocfprotection "$binary" 2>&1) || fail "hardening-check: $out"
  fi
done < <(find "$scratch/root" -type f \( -name '*.so.*' -o -path '*/bin/*' \))
[ "$hardened" = ON ] && echo "hardening-check: every binary clean"
# No file of the packages holds the build folder's path.
tree=$(realpath "$build")
if [ "$hardened" = ON ]; then
  found=$(grep -rlF "$tree" "$scratch/root")
  [ -z "$found" ] || fail "files that hold the build folder's path $tree: $found"
fi

# An upgrade from the packages of version 0.1.0 (commit 1cf6c7a): made from
# the git history once and kept in the build tree; installed, then this
# version's packages over them, in a database of the scratch's own (with
# fakeroot when not root). Skipped, and said so, only where they cannot be
# made (no git history). Their tree is configured and packaged as that
# version's scripts/package does, but built without optimization or debug
# data: the upgrade looks at the packages' files, fields and scripts, never
# runs their code, and the build is most of this test's time.
old=1cf6c7a
cache=$build/tests/packages-$old
jobs=${DRAVEX_JOBS:-$(($(nproc) / 2))}
if [ "$hardened" != ON ]; then
  echo "upgrade from $old: not tried in a sanitizer tree"
elif [ ! -f "$cache/done" ] && git -C "$source" cat-file -e "$old^{commit}" 2>/dev/null; then
  rm -rf "$cache"
  mkdir -p "$cache/src"
  if git -C "$source" archive "$old" | tar -x -C "$cache/src" &&
      cmake -S "$cache/src" -B "$cache/src/build-package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS_RELEASE=-O0 -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_INSTALL_PREFIX=/usr -DDRAVEX_TESTS=OFF \
        >"$cache/build.log" 2>&1 &&
      cmake --build "$cache/src/build-package" -- -j$((jobs > 0 ? jobs : 1)) >>"$cache/build.log" 2>&1 &&
      cpack -G DEB --config "$cache/src/build-package/CPackConfig.cmake" -B "$cache/src/build-package/packages" \
        >>"$cache/build.log" 2>&1; then
    mkdir -p "$cache/debs" && cp "$cache/src/build-package/packages/"*.deb "$cache/debs/" && rm -rf "$cache/src" &&
      touch "$cache/done"
  else
    tail -n 20 "$cache/build.log"
    fail "the packages of $old could not be made"
  fi
fi
if [ "$hardened" = ON ] && [ -f "$cache/done" ]; then
  db=$scratch/upgrade
  mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates" "$db/var/lib/dpkg/triggers" "$db/bin"
  touch "$db/var/lib/dpkg/status" "$db/var/lib/dpkg/available"
  # The old packages' scripts call ldconfig: a stand-in records it.
  printf '#!/bin/sh\necho "$0 $*" >>"%s"\n' "$db/ldconfig.calls" >"$db/bin/ldconfig"
  chmod +x "$db/bin/ldconfig"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(fakeroot)
  dpkg_root() {
    PATH="$db/bin:$PATH:/usr/sbin:/sbin" "${as_root[@]}" dpkg --root="$db" --force-script-chrootless --force-depends \
      --force-not-root --log="$db/dpkg.log" "$@"
  }
  if ! dpkg_root -i "$cache/debs/"*.deb >"$scratch/upgrade-old.log" 2>&1; then
    cat "$scratch/upgrade-old.log"
    fail "the packages of $old do not install"
  # As apt runs dpkg: a package that another one breaks until it is upgraded
  # in the same run may be deconfigured meanwhile.
  elif ! dpkg_root --auto-deconfigure -i "$scratch/out/"*.deb >"$scratch/upgrade.log" 2>&1; then
    cat "$scratch/upgrade.log"
    fail "the upgrade from $old"
  else
    installed=$(dpkg-query --root="$db" -W -f='${Package} ${Version} ${Status}\n' | sort)
    for package in "${packages[@]}"; do
      grep -qx "$package $version install ok installed" <<<"$installed" || fail "after the upgrade: $installed"
    done
    for file in /usr/lib/udev/rules.d/70-dravex.rules /usr/share/dravex/ScanInfoVID_7a9b_PID_9100.plist; do
      [ "$(dpkg-query --root="$db" -S "$file" 2>/dev/null)" = "libdravex-common: $file" ] ||
        fail "after the upgrade $file belongs to '$(dpkg-query --root="$db" -S "$file" 2>&1)'"
      [ -f "$db$file" ] || fail "after the upgrade $file is gone"
    done
    echo "upgrade from $old: ok ($(wc -l <"$db/ldconfig.calls" 2>/dev/null || echo 0) ldconfig calls by the old scripts)"
  fi
elif [ "$hardened" = ON ]; then
  echo "upgrade from $old: skipped (no git history of $old in $source)"
fi

# A front-panel scan from the root, as the README's first command runs it
# offscreen. The trace tells where the program took its files from.
program=$scratch/root/usr/bin/lumafolio9100
libraries=$(dirname "$(find "$scratch/root" -name libdravex.so.0 | head -n 1)")
log=$scratch/run.log
# (The leak checker of a sanitizer tree cannot run under a tracer.)
env -i ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
  PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
  QT_QPA_PLATFORM=offscreen DRAVEX_USB_BACKENDS=virtual DRAVEX_VIRTUAL_SCANNER=default \
  LD_LIBRARY_PATH="$libraries" DRAVEX_VIRTUAL_COLOR_PRESS_AFTER=1 DRAVEX_CLOCK_RATE="$rate" \
  strace -f -qq --seccomp-bpf -e trace=openat -e signal=none -o "$scratch/trace" "$program" >"$log" 2>&1 &
pid=$!
page=
started=$SECONDS
for ((tick = 0; tick < 1800; ++tick)); do
  page=$(sed -n 's/^page: saved //p' "$log" | head -n 1)
  [ -n "$page" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$page" ]; then
  fail "no page saved; the program's log:"
  cat "$log"
else
  case $page in
    "$scratch/home/"*) ;;
    *) fail "the page $page is not in the scratch home" ;;
  esac
  [ "$(head -c 3 "$page" | od -An -tx1 | tr -d ' ')" = ffd8ff ] || fail "the page $page is no JPEG file"
fi
# The program is the tracer's child; the tracer ends with its status.
echo "scan from the root: $((SECONDS - started)) s"
kill -TERM "$(cat "/proc/$pid/task/$pid/children" 2>/dev/null)" 2>/dev/null
wait "$pid"
rc=$?
[ $rc -eq 0 ] || { fail "the program ended with status $rc after SIGTERM"; cat "$log"; }

# Successful opens of the project's libraries and resources: all in the root.
opened=$(grep -v ENOENT "$scratch/trace" | grep -oE '"[^"]*(libdravex[^"/]*|lumafolio9100/[^"/]*|dravex/[^"/]*\.plist)"' |
  tr -d '"' | sort -u)
for want in libdravex.so.0 libdravex_platform.so.0 libdravex_vscanner.so.0 dravex/ScanInfoVID_7a9b_PID_9100.plist \
    lumafolio9100/Info.plist; do
  grep -q "/$want\$" <<<"$opened" || fail "the run did not open $want"
done
while read -r path; do
  [ -z "$path" ] && continue
  case $(realpath -m "$path") in
    "$scratch/root/"* | "$scratch/home/"*) ;;
    *) fail "the run opened $path, outside the root" ;;
  esac
done <<<"$opened"
# Nothing at all from the build tree.
grep -v ENOENT "$scratch/trace" | grep -F "\"$tree/" | grep -vF "\"$(realpath "$scratch")/" | head -n 5 |
  while read -r line; do fail "the run opened a file of the build tree: $line"; done | grep . && status=1
[ $status -eq 0 ] && echo "package test: ok"
exit $status
