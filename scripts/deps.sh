#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  nlohmann-json3-dev
  libssl-dev
  libsqlite3-dev
  libcurl4-openssl-dev
  libre2-dev
  libarchive-dev zlib1g-dev
  libicu-dev
  libspdlog-dev libfmt-dev
  libtbb-dev
  libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

# One query for every package: each query costs a read of dpkg's whole database, and this
# runs before every command. A name it does not know is simply absent from the answer.
declare -A installed=()
while read -r name status; do
  if [[ "$status" == "install ok installed" ]]; then installed[${name%%:*}]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for pkg in "${packages[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { echo "deps.sh: missing packages (${missing[*]}) and no sudo to install them" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >/dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
