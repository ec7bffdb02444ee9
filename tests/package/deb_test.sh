#!/bin/sh
# Makes the Debian package of a build as `cpack -G DEB` does, unpacks it into
# a scratch root, and checks what a user gets: the control fields, the
# installed binary at work, the manual page through man, the copyright file,
# and lintian's verdict (no errors) where lintian is installed.
#
#   deb_test.sh CPACK CPACK_CONFIG VERSION SAMPLE
set -eu
cpack=$1 config=$2 version=$3 sample=$4

fail() {
  echo "FAIL: $*"
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" -G DEB --config "$config" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
architecture=$(dpkg --print-architecture)
deb="$scratch/package/zarnik_${version}_${architecture}.deb"
[ -f "$deb" ] || fail "no $deb; made: $(ls "$scratch/package")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = zarnik ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
# Found by dpkg-shlibdeps in the binary, with the versions it needs.
field Depends | grep -q 'libc6 (>= ' || fail "Depends: $(field Depends)"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description: $(field Description)"

root="$scratch/root"
dpkg -x "$deb" "$root"
tool="$root/usr/bin/zarnik"
[ -x "$tool" ] || fail "no usr/bin/zarnik in the package"
readelf -S "$tool" | grep -q '\.symtab' && fail "usr/bin/zarnik is not stripped"

# The installed binary runs: the usage text with status 255, an expand of the
# sample archive with status 0.
status=0
"$tool" >"$scratch/usage.txt" || status=$?
[ "$status" -eq 255 ] || fail "zarnik without arguments ended with $status"
printf 'Usage: zarnik.exe [option] vbq_file extract_path\nOption:\n/e - expand files\n/p - group files\n' |
  cmp -s - "$scratch/usage.txt" || fail "usage text: $(cat "$scratch/usage.txt")"
status=0
"$tool" /E "$sample" "$scratch/out" >"$scratch/expand.txt" </dev/null || status=$?
[ "$status" -eq 0 ] || fail "expand of the sample ended with $status: $(cat "$scratch/expand.txt")"
[ -s "$scratch/expand.txt" ] && ! grep -qv "^$scratch/out/" "$scratch/expand.txt" ||
  fail "expand printed: $(cat "$scratch/expand.txt")"
[ "$(find "$scratch/out" -type f | wc -l)" -eq "$(wc -l <"$scratch/expand.txt")" ] ||
  fail "expand wrote other files than it listed"

# The manual page is gzipped, formats without a warning, and names this
# version and the licence.
page="$root/usr/share/man/man1/zarnik.1.gz"
gzip -t "$page" || fail "usr/share/man/man1/zarnik.1.gz is no gzip file"
MANWIDTH=80 MANPAGER=cat LC_ALL=C.UTF-8 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/man.log" ||
  fail "man -l failed: $(cat "$scratch/man.log")"
[ ! -s "$scratch/man.log" ] || fail "man -l warns: $(cat "$scratch/man.log")"
for text in "zarnik $version" EXAMPLES "SEE ALSO" "EXIT STATUS" "MIT"; do
  grep -q "$text" "$scratch/page.txt" || fail "the manual page has no \"$text\""
done

copyright="$root/usr/share/doc/zarnik/copyright"
grep -q '^License: Expat$' "$copyright" || fail "copyright names no licence"
grep -q 'Permission is hereby granted' "$copyright" || fail "copyright holds no licence text"

if command -v lintian >/dev/null; then
  # lintian fails on errors (and when it can't check the package at all).
  lintian --fail-on error "$deb" >"$scratch/lintian.txt" 2>&1 ||
    { cat "$scratch/lintian.txt"; fail "lintian reports errors"; }
  cat "$scratch/lintian.txt"
else
  echo "lintian is not installed: not run"
fi
echo "zarnik_${version}_${architecture}.deb: fine"
