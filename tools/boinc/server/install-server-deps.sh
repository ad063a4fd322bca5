#!/usr/bin/env bash
# Installs, with apt-get, what building BOINC's server from its source and running a BOINC
# project on this machine need (Debian 12): the build tools and libraries, MariaDB, Apache with
# PHP, Python's MySQL module (make_project), and Debian's boinc-client. Prints nothing and ends
# with status 0 when everything is there; status 1 saying what is missing when it can't install.
set -uo pipefail
packages=(autoconf automake libtool pkg-config m4 make g++ libmariadb-dev libmariadb-dev-compat
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev mariadb-server mariadb-client
  apache2 libapache2-mod-php php-cli php-mysql php-xml python3 python3-mysqldb boinc-client)
need=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "missing for the BOINC server: ${need[*]} (install them as root with apt-get)" >&2
  exit 1
fi
echo "installing: ${need[*]}"
# The packages' own services (Apache on port 80, MariaDB, the BOINC client) are not started:
# the test starts its own, on loopback, in a temporary folder.
policy=/usr/sbin/policy-rc.d
added=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added=1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
rc=$?
[ -n "$added" ] && rm -f "$policy"
[ $rc -eq 0 ] || { echo "apt-get could not install: ${need[*]}" >&2; exit 1; }
exit 0
