#!/bin/sh
# Runs the given command inside a private D-Bus session with gnome-keyring's secret
# service unlocked by an empty password; skips (exit 0 with a note) where either is missing.
set -e
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "no dbus-run-session or gnome-keyring-daemon: skipped"
  exit 0
fi
export VELMORA_KEYRING_HOME="$(mktemp -d)"
trap 'rm -rf "$VELMORA_KEYRING_HOME"' EXIT
exec dbus-run-session -- sh -c '
  export HOME="$VELMORA_KEYRING_HOME" XDG_DATA_HOME="$VELMORA_KEYRING_HOME/data"
  echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # The daemon creates the login collection in the background: wait for it (5 s at most).
  i=0
  while [ ! -f "$XDG_DATA_HOME/keyrings/login.keyring" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  VELMORA_EXPECT_SECRET_SERVICE=1 exec "$@"' sh "$@"
