#!/usr/bin/env bash
# The program's command line: --help and --version answer and end without a
# display, a window, the running instance's lock or socket, or the scanner;
# an unknown option is refused with status 2.
# check-options.sh <program> <version> <source folder>
set -u
program=$1 version=$2 sources=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# No display and no platform: a GUI application would not start. The
# folders are empty and must stay so.
mkdir -p "$scratch/home" "$scratch/runtime"
run() {
  # shellcheck disable=SC2046
  env -i $(env | grep -E '^(ASAN|UBSAN|LSAN)_OPTIONS=') PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
    DRAVEX_USB_BACKENDS=virtual DRAVEX_VIRTUAL_SCANNER=default DRAVEX_VIRTUAL_STATE="$scratch/home/scanner-state" \
    "$program" "$@" >"$scratch/out" 2>"$scratch/err"
}
untouched() {
  [ -z "$(ls -A "$scratch/runtime")" ] || fail "$1: the runtime folder holds $(ls -A "$scratch/runtime")"
  [ -z "$(ls -A "$scratch/home")" ] || fail "$1: the home folder holds $(ls -A "$scratch/home")"
}

read_vars=$(grep -rhoE '(getenv|qgetenv|EnvFolder)\("[A-Z_]+"' "$sources/app" "$sources/platform" "$sources/driver" \
  "$sources/virtual-scanner" | sed -E 's/.*\("([A-Z_]+)"/\1/' | sort -u)
for option in --help -h -help; do
  run "$option"
  rc=$?
  [ $rc -eq 0 ] || fail "$option: status $rc: $(cat "$scratch/err")"
  grep -q '^Usage: lumafolio9100' "$scratch/out" || fail "$option: no usage"
  grep -q -- '--version' "$scratch/out" || fail "$option: --version is not listed"
  # Every variable the program, the driver, the platform layers and the
  # virtual scanner read (their sources' getenv calls), and PATH.
  [ -n "$read_vars" ] || fail "no variable found in $sources"
  for var in $read_vars PATH; do
    grep -Eq "^  ([A-Z_]+, )*$var[ ,]" "$scratch/out" || fail "$option: $var is not listed"
  done
  [ -s "$scratch/err" ] && fail "$option wrote to standard error: $(cat "$scratch/err")"
  untouched "$option"
done

# The options Qt takes for itself are not refused.
for args in --version -v "-platform offscreen --version" "--style=fusion -v"; do
  # shellcheck disable=SC2086
  run $args
  rc=$?
  [ $rc -eq 0 ] || fail "$args: status $rc: $(cat "$scratch/err")"
  [ "$(cat "$scratch/out")" = "Lumafolio9100 $version" ] || fail "$args printed '$(cat "$scratch/out")'"
  untouched "$args"
done

# Unknown options, alone and beside a known one.
for args in "--frobnicate" "--help --frobnicate" "-x"; do
  # shellcheck disable=SC2086
  run $args
  rc=$?
  [ $rc -eq 2 ] || fail "$args: status $rc, not 2"
  grep -q "Unknown option" "$scratch/err" || fail "$args: standard error says '$(cat "$scratch/err")'"
  [ -s "$scratch/out" ] && fail "$args wrote to standard output: $(cat "$scratch/out")"
  untouched "$args"
done
[ $status -eq 0 ] && echo "options test: ok"
exit $status
