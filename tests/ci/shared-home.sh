#!/usr/bin/env bash
# The home every test starts with: HOME, the XDG folders and the runtime
# folder point into it, and a test that writes anything outside a home of
# its own writes there. "setup" makes it empty (with the runtime folder, which
# must exist and be private); "check", after every test, fails on anything
# found in it.
# shared-home.sh setup|check <folder>
set -u
what=$1 home=$2
case $what in
  setup)
    rm -rf "$home" && mkdir -p "$home/runtime" && chmod 0700 "$home/runtime"
    ;;
  check)
    found=$(find "$home" -mindepth 1 ! -path "$home/runtime" 2>/dev/null)
    if [ -n "$found" ]; then
      echo "FAIL: tests wrote into the shared home:"
      echo "$found"
      exit 1
    fi
    echo "shared home: untouched"
    ;;
  *)
    echo "usage: $0 setup|check <folder>" >&2
    exit 2
    ;;
esac
