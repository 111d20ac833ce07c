# Sourced by scripts/run.sh and scripts/setup.sh: the Debian packages the program needs to build and
# run, and one installer for a list of packages.

# What building the program in Release and running it needs; nothing of the tests.
program_packages=(
    build-essential g++ cmake ninja-build pkg-config ca-certificates
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libpcre2-dev
    libhowardhinnant-date-dev tzdata
    # The screen model behind the Claude CLI's usage screen.
    libvterm-dev
    # Claude Code's session logs are read line by line on a hot path.
    libsimdjson-dev
    # The desktop shell module: Qt 6 widgets, web views, the page bridge and SVG images.
    qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev libqt6svg6 qt6-svg-dev
    # It asks the X server whether a compositing manager runs, to decide whether its frameless
    # windows may be see-through around their rounded corners.
    libxcb1-dev
    # The QwenWork database reader.
    libsqlite3-dev
    # The notification channel's secrets live in the Secret Service (libsecret).
    libsecret-1-dev
    # The self-update: release signatures (libsodium) and the release package's unpacking (libarchive).
    libsodium-dev libarchive-dev
)

# Installs those of the given packages that are missing, as root or through sudo. Without either,
# or when sudo refuses, it names the packages and how to install them, and stops the script.
# Usage: install_debian_packages <script name> <package>...
install_debian_packages() {
    local caller=$1 package
    shift
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0

    local as_root=()
    if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
        as_root=(sudo)
    fi
    if [ "$(id -u)" -eq 0 ] || [ "${#as_root[@]}" -gt 0 ]; then
        if "${as_root[@]}" apt-get update &&
            DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends \
                "${missing[@]}"; then
            return 0
        fi
    fi
    {
        echo "$caller: these Debian packages are missing and could not be installed (this needs root or sudo):"
        echo "    ${missing[*]}"
        echo "$caller: install them as root, then run this script again:"
        echo "    apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
}
