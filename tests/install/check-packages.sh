#!/usr/bin/env bash
# Makes the Debian packages from the build tree as it stands, checks each
# with dpkg-deb and lintian, unpacks them into a scratch root and scans a page
# from that root on the virtual scanner, offscreen, at the press of the
# front-panel colour button. Everything the run opens of this project must
# come from the root.
# check-packages.sh <build dir> <scratch> <version> <clock rate>
set -u
build=$1 scratch=$2 version=$3 rate=$4
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root" "$scratch/home" "$scratch/runtime"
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

# The lintian tags accepted, each with its reason. Everything else lintian
# counts as an error fails the test.
declare -A accepted=(
  # The packages are made by CPack from a CMake tree, not from a Debian
  # source package: there is no Debian changelog to ship.
  [no-changelog]="no Debian source package"
)

arch=$(dpkg --print-architecture)
for package in libdravex0 libdravex-dev lumafolio9100; do
  deb=$scratch/out/${package}_${version}_$arch.deb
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

  lintian --no-tag-display-limit "$deb" >"$scratch/$package.lintian" 2>&1
  while read -r line; do
    tag=$(awk '{print $3}' <<<"$line")
    [ -n "${accepted[$tag]:-}" ] || fail "lintian: $line"
  done < <(grep '^E: ' "$scratch/$package.lintian")
  dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x $deb"
  echo "$package:"
  sed -n 's/^ \(Depends\|Suggests\|Section\):/  \1:/p' <<<"$info"
done

# What each package holds and needs.
has() { grep -q "$2" "$scratch/$1.files" || fail "$1 does not hold $2"; }
needs() { dpkg-deb --field "$scratch/out/${1}_${version}_$arch.deb" "$2" | tr ',' '\n' | grep -q "^ *$3" ||
  fail "$1: $2 lacks $3"; }
has libdravex0 '/libdravex\.so\.0$'
has libdravex0 '/libdravex_platform\.so\.0$'
has libdravex0 '/libdravex_vscanner\.so\.0$'
has libdravex0 '^/usr/lib/udev/rules.d/70-dravex.rules$'
has libdravex0 '^/usr/share/dravex/ScanInfoVID_7a9b_PID_9100.plist$'
has libdravex-dev '^/usr/include/dravex/ScanApi.h$'
has libdravex-dev '^/usr/include/dravex/ScanDrv.h$'
has libdravex-dev '/pkgconfig/dravex.pc$'
has libdravex-dev '/libdravex\.so$'
has lumafolio9100 '^/usr/bin/lumafolio9100$'
has lumafolio9100 '^/usr/share/applications/com.veltran.lumafolio9100.desktop$'
has lumafolio9100 '^/usr/share/metainfo/com.veltran.lumafolio9100.metainfo.xml$'
has lumafolio9100 '^/usr/share/icons/hicolor/scalable/apps/com.veltran.lumafolio9100.svg$'
has lumafolio9100 '^/usr/share/lumafolio9100/Info.plist$'
grep -q '\.so$' "$scratch/libdravex0.files" && fail "libdravex0 holds an unversioned link"
needs libdravex0 Depends libusb-1.0-0
needs libdravex0 Depends libplist
needs libdravex0 Depends libpng16
needs libdravex-dev Depends "libdravex0 (= $version)"
needs lumafolio9100 Depends "libdravex0 (= $version)"
needs lumafolio9100 Depends libqt6widgets6
needs lumafolio9100 Depends xdg-utils
needs lumafolio9100 Depends "tesseract-ocr\$"
needs lumafolio9100 Depends tesseract-ocr-eng
needs lumafolio9100 Suggests cups

# A front-panel scan from the root, as the README's first command runs it
# offscreen. The trace tells where the program took its files from.
program=$scratch/root/usr/bin/lumafolio9100
module=$(find "$scratch/root" -name libdravex_vscanner.so.0 | head -n 1)
log=$scratch/run.log
# (The leak checker of a sanitizer tree cannot run under a tracer.)
env -i ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
  PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
  QT_QPA_PLATFORM=offscreen DRAVEX_USB_BACKENDS=virtual DRAVEX_VIRTUAL_SCANNER=default \
  DRAVEX_VIRTUAL_SCANNER_MODULE="$module" DRAVEX_VIRTUAL_COLOR_PRESS_AFTER=1 DRAVEX_CLOCK_RATE="$rate" \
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
tree=$(realpath "$build")
grep -v ENOENT "$scratch/trace" | grep -F "\"$tree/" | grep -vF "\"$(realpath "$scratch")/" | head -n 5 |
  while read -r line; do fail "the run opened a file of the build tree: $line"; done | grep . && status=1
[ $status -eq 0 ] && echo "package test: ok"
exit $status
