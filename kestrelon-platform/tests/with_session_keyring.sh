#!/bin/sh
# Runs a command in a private D-Bus session with its own gnome-keyring, unlocked, holding only the
# Secret Service component, in a temporary home: tests of the real credential store never see the
# user's keyring, and the keyring goes away with the session.
set -eu
if [ "$#" -eq 0 ]; then
    echo "usage: $0 <command> [arguments...]" >&2
    exit 2
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/runtime" KESTRELON_PRIVATE_KEYRING=1
dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
    "$@"
' keyring-session "$@"
