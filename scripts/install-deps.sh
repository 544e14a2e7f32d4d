#!/usr/bin/env bash
# Installs what Kalvenor needs to build, test and run, from Debian's packages only.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
#   scripts/install-deps.sh          build, tests, the programs and their Debian package
#   scripts/install-deps.sh --x11    also what the screenshot script and the accessibility check
#                                    need (Xvfb, xdotool, the AT-SPI bus and its Python client)
#   scripts/install-deps.sh --fuzz   also clang and its libFuzzer runtime, for fuzz/
#   scripts/install-deps.sh --bench  also mbpoll, the reference master of the benchmarks, and
#                                    strace, which counts their system calls
#   scripts/install-deps.sh --pictures  also what redraws the committed pictures and icons
#                                    (resources/make_pictures.sh)
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev libjpeg62-turbo-dev fonts-dejavu-core
    libgtest-dev libgmock-dev
    libmodbus-dev
    libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
    libsqlite3-dev libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl
    libcpp-httplib-dev influxdb prometheus
    python3-pymodbus python3-serial python3-serial-asyncio
    dpkg-dev file lintian desktop-file-utils appstream man-db iproute2
)
if [[ " $* " == *" --x11 "* ]]; then
    packages+=(xvfb xauth x11-apps x11-utils imagemagick xdotool)
    packages+=(at-spi2-core dbus-daemon python3-gi gir1.2-atspi-2.0)
fi
if [[ " $* " == *" --bench "* ]]; then
    packages+=(mbpoll strace)
fi
if [[ " $* " == *" --pictures "* ]]; then
    packages+=(imagemagick python3-fonttools librsvg2-bin)
fi
if [[ " $* " == *" --fuzz "* ]]; then
    packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=()
if ((EUID != 0)); then
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
