#!/usr/bin/env bash
# Installs the Debian packages the program needs to build and run (scripts/packages.sh; nothing of
# the tests), builds it in Release into build-run/ and starts the tray program. Arguments are passed
# on to `kestrelon`.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
install_debian_packages run.sh "${program_packages[@]}"

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_BUILD_TESTS=OFF
cmake --build build-run

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no graphical display (DISPLAY or WAYLAND_DISPLAY); start it from a desktop session" >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
    echo "run.sh: the web engine does not run as root with its sandbox; run this as your own user" >&2
    exit 1
fi
exec ./build-run/apps/desktop/kestrelon "$@"
