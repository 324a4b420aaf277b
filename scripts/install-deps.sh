#!/usr/bin/env bash
# Installs everything Vellitor needs to build, run and test on Debian, and
# any further Debian packages named as arguments (scripts/fuzz.sh asks for
# clang this way). Run as root, or as a user who may use sudo.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

PACKAGES=(
    build-essential cmake pkg-config
    libsdl2-dev libsdl2-net-dev libsdl2-gfx-dev liblz4-dev libssl-dev openssl ca-certificates
    libgtest-dev libgmock-dev libx11-dev zlib1g-dev
    xvfb xdotool x11-utils libgl1-mesa-dri
    dpkg-dev lintian file man-db groff-base
    tshark
    libboost-dev libboost-system-dev libboost-context-dev libssl-dev chromium
    haproxy systemd
    "$@"
)
# The web client is built with npm; where Node.js is not there yet, Debian's.
if ! command -v npm >/dev/null 2>&1; then
    PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # tshark's package would otherwise ask whether to make dumpcap setuid.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
