#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: it asks apt
# only for what is missing, and runs `apt-get update` once, only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config git
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3
  # logging and JSON
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  # GPU: Vulkan with Mesa's software device, the validation layer, GLSL compiler
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslang-dev glslang-tools spirv-tools
  # media
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libavdevice-dev libebur128-dev
  # a Musepack encoder for a sound-file fixture ffmpeg cannot write
  musepack-tools
  # network (OpenSSL also for the tests' https server), signatures, stills, titles
  libcurl4-openssl-dev libssl-dev libsodium-dev minisign libarchive-dev libpng-dev libfreetype-dev libicu-dev
  fonts-dejavu-core
  # an exFAT drive image mounted through FUSE, as USB drives are, a FUSE mount standing for a
  # network folder, and strace to kill the worker at a chosen step (tests that run as root)
  exfat-fuse exfatprogs bindfs strace
  # desktop shell: GTK3 and WebKitGTK; its tests run under Xvfb with their own session bus and
  # drive windows with xdotool, gdbus and ImageMagick's import (Xlib and XTest for the small
  # helpers that xdotool cannot stand in for)
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus-daemon xdotool imagemagick libglib2.0-bin
  libx11-dev libxtst-dev
)
# `make fuzz` only: AFL++ runs the GCC-built fuzz targets (clang 14 cannot build our C++23).
if [ "${1:-}" = "--fuzz" ]; then packages+=(afl++); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
