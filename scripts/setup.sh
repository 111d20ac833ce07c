#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config git ca-certificates
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl libpcre2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libhowardhinnant-date-dev
)
# Node.js may already come from elsewhere with its own npm; Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
    "${as_root[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The real Codex CLI is a test peer: its app-server answers offline with a temporary CODEX_HOME.
# It goes into the repository's own .deps folder, pinned, so nothing global changes.
codex_version=0.177.3
npm_prefix="$(cd "$(dirname "$0")/.." && pwd)/.deps/npm"
installed=$(node -p "require('$npm_prefix/node_modules/@openai/codex/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$codex_version" ]; then
    mkdir -p "$npm_prefix"
    npm install --prefix "$npm_prefix" --no-audit --no-fund "@openai/codex@$codex_version"
fi
