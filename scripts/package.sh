#!/usr/bin/env bash
# Makes a release package: a tar.gz of the install folder, bin/kestrelon with the desktop shell
# module beside it, as the updater unpacks it into versions/<version>/.
#
#   scripts/package.sh <build-folder> <out.tar.gz> [program]
#
# program is the executable of the build to package as bin/kestrelon: kestrelon (the default), or
# kestrelon-next in test builds (the same program answering as the next version), each with the
# shell module of its own version. KESTRELON_PACKAGE_TEST_HOOKS=1 packs the test-hooks module
# instead (builds with KESTRELON_SHELL_TEST_HOOKS), for end-to-end tests of an installed program.
# The package is signed outside the program, by whoever holds the release key's secret half:
#   minisign -S -s <release-signing.key> -m <out.tar.gz>
# and the manifest's platforms.<key>.signature is the Base64 of the .minisig file.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <build-folder> <out.tar.gz> [kestrelon|kestrelon-next]" >&2
    exit 2
fi
build=$1
out=$2
program=${3:-kestrelon}
case "$program" in
    kestrelon | kestrelon-next) ;;
    *) echo "package.sh: the program is kestrelon or kestrelon-next, not $program" >&2; exit 2 ;;
esac

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin"
install -m 0755 "$build/apps/desktop/$program" "$stage/bin/kestrelon"
case "$program:${KESTRELON_PACKAGE_TEST_HOOKS:-0}" in
    kestrelon:0) module_folder=$build/apps/desktop ;;
    kestrelon-next:0) module_folder=$build/apps/desktop/next ;;
    kestrelon:1) module_folder=$build/apps/desktop/test-hooks ;;
    kestrelon-next:1) module_folder=$build/apps/desktop/test-hooks-next ;;
    *) echo "package.sh: KESTRELON_PACKAGE_TEST_HOOKS is 0 or 1" >&2; exit 2 ;;
esac
install -m 0755 "$module_folder/libkestrelon-desktop-shell.so" "$stage/bin/libkestrelon-desktop-shell.so"
version=$("$stage/bin/kestrelon" --version)

# Owners are left out: the package is unpacked by the user who runs the program.
tar --owner=0 --group=0 --numeric-owner --sort=name -C "$stage" -czf "$out.partial" bin
mv "$out.partial" "$out"
echo "$out: Kestrelon $version"
