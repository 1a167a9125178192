#!/bin/bash
# The installation and the Debian package as a publisher meets them.
#   packaging_test.sh install BUILD_DIR   cmake --install into a scratch prefix:
#       the systemd units pass systemd-analyze verify (with the installed
#       manual pages), and the manual pages format without a warning.
#   packaging_test.sh deb BUILD_DIR       cpack's Debian package unpacked into a
#       scratch root with dpkg -x: its server publishes a folder and its
#       program updates a destination from it.
#   packaging_test.sh zip BUILD_DIR       the customers' zip of the 64-bit build
#       BUILD_DIR: both programs, each of its word size, and the customer's
#       text with Windows line ends. Skipped (77) while the 32-bit build has
#       no program.
set -euo pipefail

mode=$1
build=$2
scratch=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
install)
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
  units=("$scratch/prefix/lib/systemd/system/farnolix-server.service"
    "$scratch/prefix/lib/systemd/system/farnolix-server.socket")
  for unit in "${units[@]}"; do [ -f "$unit" ] || fail "$unit was not installed"; done
  grep -qx "ExecStart=$scratch/prefix/bin/farnolix-server \$FARNOLIX_OPTIONS \${FARNOLIX_FOLDER}" \
    "${units[0]}" || fail "the service does not start the installed server"
  # verify checks that ExecStart's program exists and that the man: pages
  # of Documentation= are there.
  MANPATH=$scratch/prefix/share/man systemd-analyze verify "${units[@]}" ||
    fail "systemd-analyze verify"
  for page in farnolix.1 farnolix-server.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$scratch/prefix/share/man/man1/$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  ;;
deb)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/packages" >/dev/null
  package=$(ls "$scratch"/packages/farnolix_*.deb)
  dpkg-deb --field "$package" Depends | grep -q libgcrypt ||
    fail "the package does not depend on libgcrypt"
  root=$scratch/root
  dpkg -x "$package" "$root"
  for file in usr/bin/farnolix usr/bin/farnolix-server usr/share/man/man1/farnolix.1 \
    usr/share/man/man1/farnolix-server.1 usr/lib/systemd/system/farnolix-server.service \
    usr/lib/systemd/system/farnolix-server.socket; do
    [ -f "$root/$file" ] || fail "$file is not in the package"
  done
  grep -q '^ExecStart=/usr/bin/farnolix-server ' "$root/usr/lib/systemd/system/farnolix-server.service" ||
    fail "the packaged service does not start /usr/bin/farnolix-server"
  version=$("$root/usr/bin/farnolix-server" --version)
  [ "$version" = "farnolix-server $(dpkg-deb --field "$package" Version)" ] ||
    fail "version: $version"

  mkdir -p "$scratch/pub/sub" "$scratch/dest/sub"
  printf 'alpha' >"$scratch/pub/a.dat"
  printf 'in sub' >"$scratch/pub/sub/x.dat"
  "$root/usr/bin/farnolix-server" --listen 127.0.0.1:0 "$scratch/pub" \
    >"$scratch/address" 2>"$scratch/log" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$scratch/address" ] && break
    sleep 0.05
  done
  url=$(head -n 1 "$scratch/address")
  [[ $url == http://127.0.0.1:*/llista ]] || fail "address line: $url"
  (cd "$scratch" && TEMP=$scratch timeout 60 "$root/usr/bin/farnolix" "$url" dest \
    </dev/null >/dev/null 2>&1)
  [ "$(cat "$scratch/dest/a.dat")" = alpha ] || fail "a.dat did not arrive"
  [ "$(cat "$scratch/dest/sub/x.dat")" = "in sub" ] || fail "sub/x.dat did not arrive"
  grep -q ' GET 200 .* /llista?FITX=sub\\x5Cx.dat$' "$scratch/log" ||
    fail "the server's log: $(cat "$scratch/log")"
  ;;
zip)
  other=$(sed -n 's/^FARNOLIX_OTHER_WINDOWS_BUILD:PATH=//p' "$build/CMakeCache.txt")
  if [ ! -f "$other/farnolix.exe" ]; then
    echo "no 32-bit program in $other: build the windows-x86 preset first"
    exit 77
  fi
  cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$scratch/packages" >/dev/null
  package=$(ls "$scratch"/packages/farnolix-*-windows.zip)
  mkdir "$scratch/unzipped"
  (cd "$scratch/unzipped" && cmake -E tar xf "$package")
  top=$(ls "$scratch/unzipped")
  for size in 64-bit:pei-x86-64 32-bit:pei-i386; do
    program=$scratch/unzipped/$top/${size%%:*}/farnolix.exe
    [ -f "$program" ] || fail "${size%%:*}/farnolix.exe is not in the zip"
    x86_64-w64-mingw32-objdump -f "$program" | grep -q "file format ${size#*:}\$" ||
      fail "${size%%:*}/farnolix.exe: $(x86_64-w64-mingw32-objdump -f "$program")"
  done
  text=$scratch/unzipped/$top/LLEGIU.TXT
  [ -f "$text" ] || fail "LLEGIU.TXT is not in the zip"
  [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || fail "LLEGIU.TXT has lines without CR"
  # UTF-8 with its byte order mark: every Notepad shows the accents right,
  # whatever the system's code page.
  [ "$(head -c 3 "$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    fail "LLEGIU.TXT does not begin with the UTF-8 byte order mark"
  iconv -f UTF-8 -t UTF-8 "$text" >/dev/null 2>&1 || fail "LLEGIU.TXT is not UTF-8"
  grep -q "No s'ha trobat la pàgina" "$text" || fail "LLEGIU.TXT lost its accents"
  ;;
*)
  fail "mode install, deb or zip, not $mode"
  ;;
esac
echo "$mode: ok"
