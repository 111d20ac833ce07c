#!/usr/bin/env bash
# scripts/package.sh and scripts/install.sh against a real build: a package of each version, signed
# by a throwaway key, installed one after the other into a temporary home; an unsafe package is
# refused and changes nothing.
set -euo pipefail
repo=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data
minisign -G -W -p "$work/k.pub" -s "$work/k.key" </dev/null >/dev/null
export KESTRELON_INSTALL_PUBLIC_KEY=$work/k.pub

fail() { echo "FAILED: $*" >&2; exit 1; }

bash "$repo/scripts/package.sh" "$build" "$work/old.tar.gz" kestrelon >/dev/null
bash "$repo/scripts/package.sh" "$build" "$work/next.tar.gz" kestrelon-next >/dev/null
minisign -S -s "$work/k.key" -m "$work/old.tar.gz" </dev/null >/dev/null
minisign -S -s "$work/k.key" -m "$work/next.tar.gz" </dev/null >/dev/null
[ "$(tar -tzf "$work/next.tar.gz" | sort | tr '\n' ' ')" = "bin/ bin/kestrelon bin/libkestrelon-desktop-shell.so " ] ||
    fail "package contents: $(tar -tzf "$work/next.tar.gz")"

bash "$repo/scripts/install.sh" "$work/old.tar.gz" >/dev/null
[ "$(readlink "$XDG_DATA_HOME/kestrelon/current")" = versions/0.1.29 ] || fail "first install is not current"
[ "$("$HOME/.local/bin/kestrelon" --version)" = 0.1.29 ] || fail "~/.local/bin/kestrelon is not 0.1.29"

bash "$repo/scripts/install.sh" "$work/next.tar.gz" >/dev/null
[ "$(readlink "$XDG_DATA_HOME/kestrelon/current")" = versions/0.1.30 ] || fail "second install is not current"
[ "$("$HOME/.local/bin/kestrelon" --version)" = 0.1.30 ] || fail "~/.local/bin/kestrelon does not follow current"

# A package whose signature is not the key's is refused before anything is unpacked.
cp "$work/old.tar.gz" "$work/bad.tar.gz"
printf 'x' >>"$work/bad.tar.gz"
cp "$work/old.tar.gz.minisig" "$work/bad.tar.gz.minisig"
if bash "$repo/scripts/install.sh" "$work/bad.tar.gz" >/dev/null 2>&1; then fail "a tampered package was installed"; fi
[ "$(readlink "$XDG_DATA_HOME/kestrelon/current")" = versions/0.1.30 ] || fail "a refused package changed current"

# An unsigned package that reaches out of its folder is refused.
mkdir -p "$work/evil/bin"
printf '#!/bin/sh\necho 9.9.9\n' >"$work/evil/bin/kestrelon"
chmod +x "$work/evil/bin/kestrelon"
tar -C "$work/evil" -czf "$work/evil.tar.gz" bin --transform 's|^bin/kestrelon|../escaped|'
if bash "$repo/scripts/install.sh" "$work/evil.tar.gz" >/dev/null 2>&1; then fail "an unsafe package was installed"; fi
[ ! -e "$XDG_DATA_HOME/kestrelon/escaped" ] && [ ! -e "$XDG_DATA_HOME/escaped" ] || fail "the unsafe package wrote outside"
echo "package scripts: all checks passed"
