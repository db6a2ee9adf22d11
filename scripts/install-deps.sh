#!/usr/bin/env bash
# Installs every Debian 12 package that the build and the tests need.
# Idempotent: packages already present are left alone and nothing is
# downloaded when all of them are installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries of the core
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libsecret-1-dev libasio-dev
  # the self-updater: signatures, packages; minisign cross-checks them in tests
  libsodium-dev libarchive-dev minisign
  # tests: framework, fake cloud service, real Secret Service
  libgtest-dev libgmock-dev libcpp-httplib-dev libpugixml-dev
  gnome-keyring dbus dbus-x11 openssl ca-certificates
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer
  clang-19 libclang-rt-19-dev
  # tests: real WebDAV and HTTP clients against our server
  litmus cadaver curl
  # the "net" stand-in (tools/net): GVfs with its WebDAV backend and FUSE daemon
  gvfs gvfs-backends gvfs-fuse fuse3
  # tests: a WHATWG URL parser to check the API URL rules against
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
