#!/usr/bin/env bash
# Installs every Debian package the build, the client and the tests need.
# Idempotent and quick when everything is present; never waits for input.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-19 libclang-rt-19-dev libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libvulkan-dev libxcb1-dev libxcb-randr0-dev
  glslc spirv-tools vulkan-validationlayers vulkan-tools
  xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool
  openssl python3 python3-cryptography strace curl
)
backports_packages=(mesa-vulkan-drivers)
backports_min_mesa=25

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root (apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

mesa_ok=0
mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
if [ -n "$mesa_version" ] && dpkg --compare-versions "$mesa_version" ge "$backports_min_mesa"; then
  mesa_ok=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $mesa_ok -eq 1 ]; then
  exit 0
fi

# The backports suite carries the Mesa whose software Vulkan driver has the
# descriptor-indexing features the renderer needs. Reuse the first configured
# Debian entry so that no mirror address is written here.
backports_file=/etc/apt/sources.list.d/backports.sources
if [ $mesa_ok -eq 0 ] && [ ! -f "$backports_file" ]; then
  src=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$src" ]; then
    echo "install-deps: $src not found; cannot enable bookworm-backports" >&2
    exit 1
  fi
  awk 'BEGIN{done=0} /^[[:space:]]*$/{ if (seen) done=1; next } !done { seen=1; if ($1=="Suites:") print "Suites: bookworm-backports"; else print }' "$src" > "$backports_file"
fi

apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ $mesa_ok -eq 0 ]; then
  apt-get install -y -q --no-install-recommends -t bookworm-backports "${backports_packages[@]}"
fi
