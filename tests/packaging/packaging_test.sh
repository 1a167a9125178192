#!/bin/bash
# The installation and the packages as a publisher meets them.
#   packaging_test.sh configure BUILD_DIR  configures scratch builds of the
#       source of BUILD_DIR (Linux and both Windows toolchains, tests left
#       out) with and without a publisher key in the environment: each says
#       which key it builds in, names its package by it, and no key outlives
#       its configure.
#   packaging_test.sh install BUILD_DIR    cmake --install into a scratch prefix:
#       the systemd units pass systemd-analyze verify (with the installed
#       manual pages), the manual pages are compressed, format without a
#       warning and name the installed paths, and the settings are read by a
#       shell and kept across installations.
#   packaging_test.sh deb BUILD_DIR        cpack's Debian package: its contents
#       and control files, lintian's verdict (where lintian is installed),
#       and, unpacked into a scratch root with dpkg -x, its server publishes
#       a folder and its program updates a destination from it.
#   packaging_test.sh zip BUILD_DIR        the customers' zip of the 64-bit build
#       BUILD_DIR: both programs, each of its word size, stripped, with their
#       version information and manifest, signed when a certificate is given,
#       and the customer's text with Windows line ends; a zip of programs with
#       different keys, or without its 32-bit build, refused. Skipped (77)
#       while the 32-bit build has no program.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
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

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
version=$(cache_value CMAKE_PROJECT_VERSION)
# The key mark that this build's configure gave: "unkeyed" or key-FINGERPRINT.
build_mark=$(cache_value FARNOLIX_CONFIGURED_KEY)

# The tests' publisher key and its fingerprint: the first 16 hex digits of the
# SHA-256 of its text.
test_key=ed25519:V2gib5yd2h3dQvBvumnUr2q7tsrW7sxmvthoqGf5RcM=
test_mark=key-$(printf %s "$test_key" | sha256sum | cut -c1-16)

# The variables that a settings file sets, as a shell without any other
# variable reads it: NAME=value lines, sorted.
shell_settings() {
  env -i /bin/sh -c 'set -a; . "$1" || exit 1; env' sh "$1" |
    grep -E '^(FARNOLIX_[A-Z]+|TZ)=' | sort
}

# A manual page as a reader sees it, without bold or underlining.
rendered_page() { zcat "$1" | groff -man -Tutf8 -P-cbou 2>/dev/null; }

case $mode in
configure)
  work=$scratch/configure
  mark_of() { sed -n 's/^set(CPACK_FARNOLIX_KEY_MARK "\(.*\)")$/\1/p' "$work/$1/CPackConfig.cmake"; }
  package_name() {
    local variable=CPACK_PACKAGE_FILE_NAME
    [ "$1" = linux ] && variable=CPACK_DEBIAN_FILE_NAME
    sed -n "s/^set($variable \"\\(.*\\)\")\$/\\1/p" "$work/$1/CPackConfig.cmake"
  }
  fingerprint=${test_mark#key-}

  # Each case: folder, key in the environment (- for none), an extra configure
  # argument, the exit status, what the configure says and the key mark of
  # its packages. The cases run in order on the same folders.
  cases=(
    "linux|$test_key||0|publisher key $test_key built in (fingerprint $fingerprint)|$test_mark"
    "linux|-||0|no publisher key built in|unkeyed"
    "linux|-||0|no publisher key built in|unkeyed"
    "linux|$test_key||0|no key then, key $fingerprint now|$test_mark"
    "linux|-||0|key $fingerprint then, no key now|unkeyed"
    "linux|-|-DFARNOLIX_PUBLISHER_KEY=$test_key|1|FARNOLIX_PUBLISHER_KEY is not a cache setting|"
    "linux|-||0|no publisher key built in|unkeyed"
    "linux|ed25519:AAAA||1|Publisher key 'ed25519:AAAA' is not of the form|"
    "windows|$test_key|--toolchain=$source_dir/cmake/mingw-x86_64.cmake|0|fingerprint $fingerprint|$test_mark"
    "windows-x86|$test_key|--toolchain=$source_dir/cmake/mingw-i686.cmake|0|fingerprint $fingerprint|$test_mark"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r folder key argument status says mark <<<"$entry"
    arguments=()
    [ -n "$argument" ] && arguments=("$argument")
    environment=(env "FARNOLIX_PUBLISHER_KEY=$key")
    [ "$key" = - ] && environment=(env -u FARNOLIX_PUBLISHER_KEY)
    got=0
    "${environment[@]}" cmake -S "$source_dir" -B "$work/$folder" -DFARNOLIX_TESTS=OFF \
      "${arguments[@]}" >"$scratch/out" 2>&1 || got=$?
    [ "$got" = "$status" ] || fail "$entry: exit status $got: $(cat "$scratch/out")"
    grep -qF -- "$says" <(tr -s ' \n' ' ' <"$scratch/out") ||
      fail "$entry: no '$says' in: $(cat "$scratch/out")"
    if [ -n "$mark" ]; then
      [ "$(mark_of "$folder")" = "$mark" ] || fail "$entry: the packages' key is $(mark_of "$folder")"
      name=$(package_name "$folder")
      [[ $name == *"$mark"* ]] || fail "$entry: the package's name $name does not say $mark"
    fi
    # The key never stays in the cache, where a later configure would take it.
    if grep -q '^FARNOLIX_PUBLISHER_KEY:' "$work/$folder/CMakeCache.txt"; then
      fail "$entry: the key stays in the cache"
    fi
  done
  ;;
install)
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  units=("$prefix/lib/systemd/system/farnolix-server.service"
    "$prefix/lib/systemd/system/farnolix-server.socket")
  for unit in "${units[@]}"; do [ -f "$unit" ] || fail "$unit was not installed"; done
  grep -qx "ExecStart=$prefix/bin/farnolix-server --state /var/lib/farnolix-server \$FARNOLIX_OPTIONS \${FARNOLIX_FOLDER}" \
    "${units[0]}" || fail "the service does not start the installed server"
  settings=$prefix/etc/default/farnolix-server
  grep -qx "EnvironmentFile=-$settings" "${units[0]}" ||
    fail "the service does not read the installed settings $settings"
  # verify checks that ExecStart's program exists and that the man: pages
  # of Documentation= are there.
  MANPATH=$prefix/share/man systemd-analyze verify "${units[@]}" ||
    fail "systemd-analyze verify"

  for page in farnolix.1 farnolix-server.1; do
    file=$prefix/share/man/man1/$page.gz
    [ -f "$file" ] || fail "$page.gz was not installed"
    [ ! -e "$prefix/share/man/man1/$page" ] || fail "$page is installed uncompressed"
    # gzip -n: no name (flags byte 0) and no time (4 zero bytes) in the header.
    [ "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' \n')" = 0000000000 ] ||
      fail "$page.gz carries a name or a time"
    warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  # Every line that README's tables show the program writing, farnolix(1)
  # shows as it is written (README's placeholders in capitals).
  farnolix_page=$(rendered_page "$prefix/share/man/man1/farnolix.1.gz" | tr -s ' \n' ' ')
  lines=$(grep '^|' "$source_dir/README.md" | grep -o '`>> [^`]*`' | tr -d '`')
  [ "$(wc -l <<<"$lines")" -ge 6 ] || fail "README's tables of the program's lines: $lines"
  while read -r line; do
    grep -qiF -- "$line" <<<"$farnolix_page" || fail "farnolix(1) lacks: $line"
  done <<<"$lines"
  server_page=$(rendered_page "$prefix/share/man/man1/farnolix-server.1.gz" | tr -s ' \n' ' ')
  for path in "$prefix/lib/systemd/system/farnolix-server.service" "$settings"; do
    grep -qF -- "$path" <<<"$server_page" || fail "farnolix-server(1) does not name $path"
  done

  # The settings are read alike by a shell and by the service.
  [ "$(shell_settings "$settings")" = $'FARNOLIX_FOLDER=/srv/farnolix\nFARNOLIX_OPTIONS=--listen [::]:8080 --log-format combined' ] ||
    fail "the installed settings as a shell reads them: $(shell_settings "$settings")"
  # So is README's example of them.
  sed -n '/^again)\. The settings go into/,/^then/p' "$source_dir/README.md" |
    sed -n 's/^    //p' >"$scratch/readme-settings"
  [ "$(shell_settings "$scratch/readme-settings")" = $'FARNOLIX_FOLDER=/srv/farnolix\nFARNOLIX_OPTIONS=--listen [::]:8080 --log-format combined --names windows-1252\nTZ=Europe/Madrid' ] ||
    fail "README's settings as a shell reads them: $(shell_settings "$scratch/readme-settings")"
  # An installation over an earlier one keeps the publisher's settings.
  echo 'FARNOLIX_FOLDER="/srv/edited"' >"$settings"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  [ "$(cat "$settings")" = 'FARNOLIX_FOLDER="/srv/edited"' ] || fail "a new installation replaced the settings"
  ;;
deb)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/packages" >"$scratch/out" 2>&1 ||
    fail "cpack: $(cat "$scratch/out")"
  package=$(ls "$scratch"/packages/farnolix_*.deb)
  [ "$(basename "$package")" = "farnolix_${version}_$(dpkg --print-architecture)_$build_mark.deb" ] ||
    fail "the package's name: $(basename "$package")"
  dpkg-deb --field "$package" Depends | grep -q libgcrypt ||
    fail "the package does not depend on libgcrypt"
  [ "$(dpkg-deb --info "$package" conffiles)" = /etc/default/farnolix-server ] ||
    fail "conffiles: $(dpkg-deb --info "$package" conffiles)"
  if [ "$build_mark" = unkeyed ]; then key_says="carries no publisher key"; else key_says="fingerprint ${build_mark#key-}"; fi
  dpkg-deb --field "$package" Description | grep -qF "$key_says" ||
    fail "the description does not say the key: $(dpkg-deb --field "$package" Description)"
  contents=$(dpkg-deb --contents "$package" | awk '{print $6}')
  for file in ./usr/bin/farnolix ./usr/bin/farnolix-server ./usr/share/man/man1/farnolix.1.gz \
    ./usr/share/man/man1/farnolix-server.1.gz ./usr/lib/systemd/system/farnolix-server.service \
    ./usr/lib/systemd/system/farnolix-server.socket ./etc/default/farnolix-server \
    ./usr/share/doc/farnolix/copyright ./usr/share/doc/farnolix/changelog.gz; do
    grep -qx -- "$file" <<<"$contents" || fail "$file is not in the package: $contents"
  done
  root=$scratch/root
  dpkg -x "$package" "$root"
  grep -q '^ExecStart=/usr/bin/farnolix-server ' "$root/usr/lib/systemd/system/farnolix-server.service" ||
    fail "the packaged service does not start /usr/bin/farnolix-server"
  grep -qx 'EnvironmentFile=-/etc/default/farnolix-server' "$root/usr/lib/systemd/system/farnolix-server.service" ||
    fail "the packaged service does not read /etc/default/farnolix-server"
  shell_settings "$root/etc/default/farnolix-server" | grep -qx 'FARNOLIX_FOLDER=/srv/farnolix' ||
    fail "the packaged settings as a shell reads them: $(shell_settings "$root/etc/default/farnolix-server")"
  rendered_page "$root/usr/share/man/man1/farnolix-server.1.gz" | tr -s ' \n' ' ' |
    grep -qF /usr/lib/systemd/system/farnolix-server.service ||
    fail "the packaged farnolix-server(1) does not name the packaged service"
  zcat "$root/usr/share/doc/farnolix/changelog.gz" >"$scratch/changelog"
  [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] ||
    fail "the change log's last version is not $version: $(cat "$scratch/changelog")"
  version_line=$("$root/usr/bin/farnolix-server" --version)
  [ "$version_line" = "farnolix-server $(dpkg-deb --field "$package" Version)" ] ||
    fail "version: $version_line"
  if command -v lintian >/dev/null; then
    # Errors and warnings; informational tags are left alone.
    complaints=$(lintian "$package" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$complaints" ] || fail "lintian: $complaints"
  fi
  # A package whose name says another key than its program carries (the
  # program built before a configure with that key) is refused.
  if cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/refused" \
    -D CPACK_FARNOLIX_KEY_MARK=key-0000000000000000 >"$scratch/out" 2>&1; then
    fail "a package named by another key than its program's was made"
  fi
  grep -qF "usr/bin/farnolix: $build_mark" "$scratch/out" || fail "the refusal: $(cat "$scratch/out")"
  ! ls "$scratch"/refused/*.deb >/dev/null 2>&1 || fail "the refused package is there"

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
  other=$(cache_value FARNOLIX_OTHER_WINDOWS_BUILD)
  if [ ! -f "$other/farnolix.exe" ]; then
    echo "no 32-bit program in $other: build the windows-x86 preset first"
    exit 77
  fi
  # zip NAME [CPACK_ARG...]: cpack's zip into $scratch/NAME, its output in
  # $scratch/NAME.out; the zip unpacked into $scratch/NAME/unzipped.
  zip() {
    local name=$1
    shift
    cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$scratch/$name" "$@" \
      >"$scratch/$name.out" 2>&1 || return 1
    mkdir "$scratch/$name/unzipped"
    (cd "$scratch/$name/unzipped" && cmake -E tar xf "$scratch/$name"/farnolix-*.zip)
  }
  # The zip's top folder.
  top_of() { echo "$scratch/$1/unzipped/$(ls "$scratch/$1/unzipped")"; }
  zip plain || fail "cpack: $(cat "$scratch/plain.out")"
  package=$(ls "$scratch"/plain/farnolix-*.zip)
  top=$(top_of plain)
  [ "$(basename "$package")" = "farnolix-$version-windows-$build_mark.zip" ] ||
    fail "the zip's name: $(basename "$package")"
  for size in 64-bit:pei-x86-64 32-bit:pei-i386; do
    program=$top/${size%%:*}/farnolix.exe
    [ -f "$program" ] || fail "${size%%:*}/farnolix.exe is not in the zip"
    x86_64-w64-mingw32-objdump -f "$program" | grep -q "file format ${size#*:}\$" ||
      fail "${size%%:*}/farnolix.exe: $(x86_64-w64-mingw32-objdump -f "$program")"
    ! x86_64-w64-mingw32-objdump -h "$program" | grep -q '\.debug_' ||
      fail "${size%%:*}/farnolix.exe carries debugging information"
    # The resources as windres reads them back.
    x86_64-w64-mingw32-windres -i "$program" -O rc -o "$scratch/resources.rc" ||
      fail "${size%%:*}/farnolix.exe: no resources"
    resources=$(tr -s ' \n' ' ' <"$scratch/resources.rc")
    for expected in "FILEVERSION ${version//./, }, 0" "PRODUCTVERSION ${version//./, }, 0" \
      'VALUE "ProductName", "FARNOLIX"' "VALUE \"ProductVersion\", \"$version\"" \
      "VALUE \"FileVersion\", \"$version\"" 'VALUE "CompanyName", "Programari Farnolix"' \
      'VALUE "OriginalFilename", "farnolix.exe"' '1 24 /* RT_MANIFEST */' \
      'requestedExecutionLevel level=""asInvoker""'; do
      grep -qF -- "$expected" <<<"$resources" || fail "${size%%:*}/farnolix.exe: no $expected: $resources"
    done
    ! grep -qi activeCodePage <<<"$resources" || fail "the manifest changes the code page"
    ! osslsigncode verify -in "$program" >/dev/null 2>&1 || fail "an unsigned zip's program verifies"
  done
  text=$top/LLEGIU.TXT
  [ -f "$text" ] || fail "LLEGIU.TXT is not in the zip"
  [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || fail "LLEGIU.TXT has lines without CR"
  # UTF-8 with its byte order mark: every Notepad shows the accents right,
  # whatever the system's code page.
  [ "$(head -c 3 "$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    fail "LLEGIU.TXT does not begin with the UTF-8 byte order mark"
  iconv -f UTF-8 -t UTF-8 "$text" >/dev/null 2>&1 || fail "LLEGIU.TXT is not UTF-8"
  grep -q "No s'ha trobat la pàgina" "$text" || fail "LLEGIU.TXT lost its accents"

  # Signed with a publisher's certificate, given as certificate and key or as
  # one PKCS#12 file with a password: each program verifies against it.
  (cd "$scratch" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout sign.key -out sign.crt -days 2 \
      -subj "/CN=FARNOLIX test publisher" -addext extendedKeyUsage=codeSigning 2>/dev/null &&
    printf 'secret' >sign.pass &&
    openssl pkcs12 -export -inkey sign.key -in sign.crt -out sign.p12 -passout file:sign.pass) ||
    fail "the test certificate"
  signings=(
    "cert|FARNOLIX_SIGN_CERT=$scratch/sign.crt FARNOLIX_SIGN_KEY=$scratch/sign.key"
    "pkcs12|FARNOLIX_SIGN_PKCS12=$scratch/sign.p12 FARNOLIX_SIGN_PASSWORD_FILE=$scratch/sign.pass"
  )
  for signing in "${signings[@]}"; do
    name=${signing%%|*}
    read -r -a variables <<<"${signing#*|}"
    (export "${variables[@]}" && zip "$name") || fail "$name: cpack: $(cat "$scratch/$name.out")"
    top=$(top_of "$name")
    for size in 64-bit 32-bit; do
      osslsigncode verify -CAfile "$scratch/sign.crt" -in "$top/$size/farnolix.exe" >"$scratch/verify" 2>&1 ||
        fail "$name: $size/farnolix.exe does not verify: $(cat "$scratch/verify")"
      grep -qF "FARNOLIX test publisher" "$scratch/verify" || fail "$name: the signer: $(cat "$scratch/verify")"
    done
  done
  # Signing settings that cannot sign stop cpack, and no zip is made.
  unsignable=(
    "FARNOLIX_SIGN_CERT=$scratch/sign.crt|needs both FARNOLIX_SIGN_CERT and FARNOLIX_SIGN_KEY"
    "FARNOLIX_SIGN_PKCS12=$scratch/none.p12|the signing file $scratch/none.p12 is not there"
  )
  for entry in "${unsignable[@]}"; do
    if (export "${entry%%|*}" && zip unsignable); then fail "${entry%%|*}: a zip was made"; fi
    grep -qF -- "${entry#*|}" <(tr -s ' \n' ' ' <"$scratch/unsignable.out") ||
      fail "${entry%%|*}: $(cat "$scratch/unsignable.out")"
    ! ls "$scratch"/unsignable/*.zip >/dev/null 2>&1 || fail "${entry%%|*}: the zip is there"
    rm -rf "$scratch/unsignable"
  done

  # A 32-bit build configured with another key: a build folder whose
  # installation gives the zip the 32-bit program built with the tests' key.
  mkdir -p "$scratch/otherkey/source" "$scratch/otherkey/build"
  cp "$other/farnolix-keyed.exe" "$scratch/otherkey/build/farnolix.exe"
  cat >"$scratch/otherkey/source/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(otherkey NONE)
install(PROGRAMS "$scratch/otherkey/build/farnolix.exe" DESTINATION 32-bit)
EOF
  cmake -S "$scratch/otherkey/source" -B "$scratch/otherkey/build" >/dev/null
  # The same, configured and not built.
  cmake -S "$scratch/otherkey/source" -B "$scratch/unbuilt" >/dev/null
  # Each refusal: its name, the 32-bit build it is given, and what it says.
  refusals=(
    "mixed|$scratch/otherkey/build|32-bit/farnolix.exe: $test_mark"
    "missing|$scratch/missing|the windows-x86 preset's farnolix.exe from $scratch/missing, which is not configured"
    "unbuilt|$scratch/unbuilt|the windows-x86 preset's farnolix.exe from $scratch/unbuilt, which is not built"
  )
  for refusal in "${refusals[@]}"; do
    IFS='|' read -r name folder says <<<"$refusal"
    if zip "$name" -D "CPACK_FARNOLIX_OTHER_BUILD=$folder"; then
      fail "$name: the zip was made"
    fi
    grep -qF -- "$says" <(tr -s ' \n' ' ' <"$scratch/$name.out") ||
      fail "$name: the refusal: $(cat "$scratch/$name.out")"
    ! ls "$scratch/$name"/*.zip >/dev/null 2>&1 || fail "$name: the refused zip is there"
  done
  grep -qF "64-bit/farnolix.exe: $build_mark" <(tr -s ' \n' ' ' <"$scratch/mixed.out") ||
    fail "mixed: the refusal does not name the 64-bit program's key: $(cat "$scratch/mixed.out")"
  ;;
*)
  fail "mode configure, install, deb or zip, not $mode"
  ;;
esac
echo "$mode: ok"
