#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the npm test peers. Safe to run
# again.
set -euo pipefail

source "$(dirname "$0")/packages.sh"

# The program's own packages, then what only the tests, benchmarks and fuzz targets need.
packages=(
    "${program_packages[@]}"
    git openssl
    libgtest-dev libgmock-dev libbenchmark-dev
    # The fuzz targets: clang with libFuzzer and the sanitizer runtimes, and llvm-symbolizer for
    # readable crash reports.
    clang-16 libclang-rt-16-dev llvm-16
    # The desktop shell's end-to-end tests and benchmark: a virtual X display, a tray host for it
    # (Xvfb has none), a pointer to click the tray icon with, and fonts for the pages.
    xvfb trayer xdotool x11-utils fonts-dejavu-core
    # The resize test's window manager: Xvfb alone has none to carry out a window's system resize.
    openbox
    # The sqlite3 shell is the QwenWork benchmark's reference, as jq is the Kiro scan's.
    sqlite3 jq
    # The page tests: Debian's chromium driven by playwright-core, with fonts for Chinese texts and
    # emoji so their screenshots are legible.
    chromium fonts-noto-cjk fonts-noto-color-emoji
    # The notification channel's test runs a private session bus (dbus-run-session, from
    # dbus-daemon) with its own gnome-keyring; secret-tool shows what was stored.
    libsecret-tools gnome-keyring dbus-daemon
    # minisign signs the self-update's test packages and is the benchmark's reference.
    minisign
    # The OTLP encoder's benchmark times libprotobuf on the same messages; only that benchmark's
    # build needs them.
    protobuf-compiler libprotobuf-dev
)
# Node.js may already come from elsewhere with its own npm; Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

install_debian_packages setup.sh "${packages[@]}"

# The real agent CLIs are test peers: the Codex app-server answers offline with a temporary
# CODEX_HOME, and Claude Code runs offline against a loopback fake of its API with a temporary HOME.
# They go into the repository's own .deps folder, pinned, so nothing global changes.
npm_prefix="$(cd "$(dirname "$0")/.." && pwd)/.deps/npm"

install_npm_peer() {
    local package=$1 version=$2 installed
    installed=$(node -p "require('$npm_prefix/node_modules/$package/package.json').version" 2>/dev/null || true)
    if [ "$installed" != "$version" ]; then
        mkdir -p "$npm_prefix"
        npm install --prefix "$npm_prefix" --no-audit --no-fund "$package@$version"
    fi
}

install_npm_peer @openai/codex 0.177.3
# The desktop end-to-end tests drive the shell's pages over the DevTools protocol.
install_npm_peer chrome-remote-interface 0.34.0
# The page tests drive Debian's chromium; 1.61.1 is the newest playwright-core that runs on Debian
# 12's Node 18 (it has no install script and downloads no browser).
install_npm_peer playwright-core 1.61.1
# The tests read our OTLP requests back with the decoder generated from the published OTLP
# definitions (test-support/scripts/otlp_decode.cjs).
install_npm_peer @opentelemetry/otlp-transformer 0.57.2

# Claude Code's package carries a placeholder bin/claude.exe; its install script (install.cjs)
# links the native executable of the platform package (@anthropic-ai/claude-code-linux-x64, from
# npm like the rest) over it. A copy whose script did not run still prints the placeholder's error,
# so the check is on what the executable says, not only on the package version.
claude_version=2.1.351
install_npm_peer @anthropic-ai/claude-code "$claude_version"
claude_native="$npm_prefix/node_modules/@anthropic-ai/claude-code/bin/claude.exe"
if ! "$claude_native" --version 2>/dev/null | grep -qx "$claude_version (Claude Code)"; then
    node "$npm_prefix/node_modules/@anthropic-ai/claude-code/install.cjs"
    "$claude_native" --version | grep -qx "$claude_version (Claude Code)"
fi
