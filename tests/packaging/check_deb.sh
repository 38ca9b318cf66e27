#!/usr/bin/env bash
# Builds the .deb of a build tree with cpack and checks it: the files at their paths, the
# packaged miner is the built one, the package's version and conffile, and a man page that names
# every long option of --help.
#   check_deb.sh <cpack> <build tree> <built miner> <work dir>
# The extracted package is left in <work dir>/root for the unit check.
set -euo pipefail
export LC_ALL=C
cpack=$1 build=$2 miner=$3 work=$4
fail() { printf 'FAIL: %b\n' "$*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb')
[ "${#debs[@]}" -eq 1 ] || fail "one .deb expected in $work/out, found ${#debs[@]}"
deb=${debs[0]}
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Each path with its mode: the two programs executable, the rest not.
listing=$(dpkg-deb -c "$deb")
while read -r mode path; do
  grep -qE "^$mode .* \./${path#/}\$" <<<"$listing" || fail "$path ($mode) not in the package:\n$listing"
done <<'PATHS'
-rwxr-xr-x /usr/bin/corvane-gpu-miner
-rw-r--r-- /usr/lib/systemd/system/corvane-gpu-miner.service
-rwxr-xr-x /usr/lib/corvane-gpu-miner/thermal-cooldown
-rwxr-xr-x /usr/lib/corvane-gpu-miner/wait-for-gpu
-rw-r--r-- /etc/default/corvane-gpu-miner
-rw-r--r-- /usr/share/man/man1/corvane-gpu-miner.1.gz
PATHS

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
version=$("$miner" --version)
[ "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "package $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version), miner says '$version'"
grep -qx /etc/default/corvane-gpu-miner "$work/control/conffiles" || fail "/etc/default/corvane-gpu-miner is no conffile"
dpkg-deb -f "$deb" Depends | grep -q libcurl || fail "Depends lacks the miner's libraries: $(dpkg-deb -f "$deb" Depends)"
cmp <("$work/root/usr/bin/corvane-gpu-miner" --help) <("$miner" --help) ||
  fail "the packaged miner's --help differs from the built miner's"
cmp "$work/root/usr/lib/systemd/system/corvane-gpu-miner.service" \
  "$(dirname "$0")/../../contrib/systemd/corvane-gpu-miner.service" || fail "the packaged unit is not contrib's"

# No card here to start the unit with: the options that would close /dev/nvidia* to it are kept out.
unit=$work/root/usr/lib/systemd/system/corvane-gpu-miner.service
closing=$(grep -nE '^(PrivateDevices=(yes|true|on|1)|DevicePolicy=(closed|strict)|DeviceAllow=|ProtectClock=(yes|true|on|1))' "$unit" || true)
[ -z "$closing" ] || fail "the unit closes the NVIDIA device nodes to the miner:\n$closing"
grep -qE '^ExecStart=/usr/bin/corvane-gpu-miner ' "$unit" || fail "the unit does not start /usr/bin/corvane-gpu-miner"

# The man page as text: roff's font changes dropped and its escaped hyphens plain.
page=$(gzip -dc "$work/root/usr/share/man/man1/corvane-gpu-miner.1.gz" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g')
mapfile -t options < <("$miner" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
printf '%s\n' "${options[@]}" | grep -qx -- --pool-url || fail "no --pool-url among the options of --help"
missing=()
for option in "${options[@]}"; do
  grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" <<<"$page" || missing+=("$option")
done
[ "${#missing[@]}" -eq 0 ] || fail "the man page does not name ${missing[*]}"
grep -q '^\.SH "EXIT STATUS"' <<<"$page" || fail "the man page has no EXIT STATUS section"
# help2man writes a character its locale cannot encode as "?": the em dashes of --help must survive.
! grep -q '???' <<<"$page" || fail "the man page lost characters of --help: $(grep -m1 '???' <<<"$page")"
echo "man page names all ${#options[@]} long options of --help"
