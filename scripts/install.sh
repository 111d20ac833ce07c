#!/usr/bin/env bash
# First install of a release package for the current user:
#   ${XDG_DATA_HOME:-~/.local/share}/kestrelon/versions/<version>/   the release
#   ${XDG_DATA_HOME:-~/.local/share}/kestrelon/current -> versions/<version>
#   ~/.local/bin/kestrelon -> .../kestrelon/current/bin/kestrelon
# Later releases arrive through the program's own updater, which keeps this layout.
#
#   scripts/install.sh <package.tar.gz>
#
# When <package.tar.gz>.minisig lies beside it, the package is first checked against the release
# key (packaging/release-signing.pub); KESTRELON_INSTALL_PUBLIC_KEY names another key file.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <package.tar.gz>" >&2
    exit 2
fi
package=$1
here=$(cd "$(dirname "$0")/.." && pwd)
public_key=${KESTRELON_INSTALL_PUBLIC_KEY:-$here/packaging/release-signing.pub}

if [ -f "$package.minisig" ]; then
    minisign -V -q -p "$public_key" -m "$package"
fi

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
root=$data_home/kestrelon
mkdir -p "$root/versions" "$root/staging"
chmod 0700 "$root/staging"
stage=$(mktemp -d "$root/staging/install-XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The same refusals as the updater's: no absolute paths, no "..", only files and folders.
if tar -tvzf "$package" | awk '{print substr($1, 1, 1)}' | grep -qv '^[-d]$'; then
    echo "install.sh: the package holds something that is neither a file nor a folder" >&2
    exit 1
fi
if tar -tzf "$package" | grep -Eq '(^/|(^|/)\.\.(/|$))'; then
    echo "install.sh: the package holds an unsafe path" >&2
    exit 1
fi
mkdir "$stage/unpacked"
tar --no-same-owner -xzf "$package" -C "$stage/unpacked"
version=$("$stage/unpacked/bin/kestrelon" --version)
case "$version" in
    "" | */* | .*) echo "install.sh: the package's program reports no usable version" >&2; exit 1 ;;
esac

rm -rf "${root:?}/versions/$version"
mv "$stage/unpacked" "$root/versions/$version"
ln -sfn "versions/$version" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"

mkdir -p "$HOME/.local/bin"
ln -sfn "$root/current/bin/kestrelon" "$HOME/.local/bin/kestrelon"
echo "Kestrelon $version installed in $root (run: ~/.local/bin/kestrelon)"
