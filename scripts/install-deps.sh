#!/usr/bin/env bash
# Installs the Debian packages Tarnel needs to build, test and run, when missing,
# and the build dependencies of its own Debian packages (debian/control).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libsystemd-dev libssl-dev qt6-base-dev qt6-translations-l10n
  qt6-tools-dev qt6-l10n-tools
  python3 curl openssl
  xvfb xauth fonts-noto-cjk
  dpkg-dev lintian logrotate iproute2 fail2ban postfix
)

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
updated=false
apt_update() {
  $updated || "${sudo[@]}" apt-get update -qq
  updated=true
}

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  # Postfix only for the end-to-end test, which runs a private instance of its
  # own: the system's mail set-up stays unconfigured.
  echo "postfix postfix/main_mailer_type select No configuration" |
    "${sudo[@]}" debconf-set-selections
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi

if ! dpkg-checkbuilddeps 2>/dev/null; then
  echo "Installing the build dependencies of debian/control"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get build-dep -y -qq ./
fi
