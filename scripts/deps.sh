#!/usr/bin/env bash
# Installs every Debian package the build and the tests need: the names listed one per line in
# scripts/deps.d/*.txt ("#" starts a comment). Quiet and quick when all are present: apt-get
# update runs only when something is missing. Concurrent runs wait for each other.
#
#   scripts/deps.sh [LIST...]   the packages of the given list files instead (scripts/fuzz's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if (($#)); then lists=("$@"); else lists=("$here"/deps.d/*.txt); fi
mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing() {
  local p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}

mapfile -t need < <(missing)
((${#need[@]} == 0)) && exit 0

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
exec 9>/tmp/cx-deps.lock
flock 9
mapfile -t need < <(missing)  # another run may have installed them meanwhile
((${#need[@]} == 0)) && exit 0
echo "deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
