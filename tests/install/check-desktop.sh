#!/usr/bin/env bash
# Installs the build tree under a scratch root and checks what the desktop
# gets: the entry, the AppStream data and the icons where the freedesktop
# specifications put them, each passing its validator with no warning.
# check-desktop.sh <build dir> <scratch root> <full data dir> <id> <version>
set -u
build=$1 root=$2 data=$3 id=$4 version=$5
rm -rf "$root"
if ! DESTDIR="$root" cmake --install "$build" >"$root.log" 2>&1; then
  cat "$root.log"
  echo "FAIL: the install"
  exit 1
fi
data=$root$data
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

entry=$data/applications/$id.desktop
metainfo=$data/metainfo/$id.metainfo.xml
[ -f "$entry" ] || fail "no desktop entry $entry"
[ -f "$metainfo" ] || fail "no metainfo $metainfo"

# The validators print nothing for a clean file; any line is a hint, a
# warning or an error.
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate failed"
[ -z "$out" ] || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net --pedantic --explain "$metainfo" 2>&1) || fail "appstreamcli validate failed: $out"
grep -qE '^[EWIP]: ' <<<"$out" && fail "appstreamcli validate: $out"

# The entry's keys as the launcher reads them.
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = lumafolio9100 ] || fail "Exec: $(key Exec)"
[ "$(key Icon)" = "$id" ] || fail "Icon: $(key Icon)"
[ "$(key Terminal)" = false ] || fail "Terminal: $(key Terminal)"
[ "$(key Categories)" = "Graphics;Scanning;" ] || fail "Categories: $(key Categories)"
# A second start does not hand its startup id to the running instance.
[ "$(key StartupNotify)" = false ] || fail "StartupNotify: $(key StartupNotify)"
# The window is matched to the entry by its class (WM_CLASS, the program's
# application name) and, on Wayland, by its application id (the entry's id).
[ "$(key StartupWMClass)" = Lumafolio9100 ] || fail "StartupWMClass: $(key StartupWMClass)"
[ "$(key Keywords)" = "scan;scanner;book;document;OCR;" ] || fail "Keywords: $(key Keywords)"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the launchable"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the release is not $version"
grep -q '<project_license>' "$metainfo" && fail "a project licence is stated"
# A software centre offers the program when the scanner is plugged in.
grep -q '<modalias>usb:v7A9Bp9100d\*</modalias>' "$metainfo" || fail "the scanner's modalias is not provided"
grep -q '<developer_name>Veltran</developer_name>' "$metainfo" || fail "no developer"
info=$(find "$data/lumafolio9100" -name Info.plist)
grep -q "<string>$version</string>" "$info" || fail "the Info version is not $version"

# The icon: scalable and at three sizes in hicolor; the PNGs at their sizes.
[ -f "$data/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
for size in 48 128 256; do
  png=$data/icons/hicolor/${size}x$size/apps/$id.png
  if [ -f "$png" ]; then
    head -c 24 "$png" | od -An -tx1 -j16 | tr -d ' \n' | grep -q "$(printf '%08x%08x' "$size" "$size")" ||
      fail "$png is not $size px"
  else
    fail "no $size px icon"
  fi
done
# The application's bundle keeps its state images and no desktop files.
for f in connect.png disconnect.png; do
  [ -f "$data/lumafolio9100/$f" ] || fail "no $f in the bundle"
done
[ -e "$data/lumafolio9100/desktop" ] && fail "the desktop files went into the bundle"
[ $status -eq 0 ] && echo "desktop test: ok"
exit $status
