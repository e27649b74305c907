#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${pkgs[@]}"
