#!/bin/sh
# Unpacks the Windows zip as a user would and checks it: zarnik.exe (stripped,
# with its version resource and manifest), README.txt and LICENSE.txt as CR LF
# text, nothing else (no manual page); then runs the unpacked zarnik.exe under
# Wine.
#
#   zip_test.sh CMAKE ZIP VERSION SOURCE_DIR MINGW_PREFIX WINE
# MINGW_PREFIX is the tool chain's prefix (i686-w64-mingw32), for nm and
# windres; WINE the program that starts zarnik.exe.
set -eu
cmake=$1 zip=$2 version=$3 source=$4 mingw=$5 wine=$6

fail() {
  echo "FAIL: $*"
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

[ -f "$zip" ] || fail "no $zip"
[ "$(basename "$zip")" = "zarnik-$version-win32.zip" ] || fail "zip named $(basename "$zip")"
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && "$cmake" -E tar xf "$zip") || fail "the zip does not unpack"
top="$scratch/unpacked/zarnik-$version-win32"
listing=$(cd "$scratch/unpacked" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected="./zarnik-$version-win32/LICENSE.txt ./zarnik-$version-win32/README.txt ./zarnik-$version-win32/zarnik.exe "
[ "$listing" = "$expected" ] || fail "the zip holds: $listing"

# The texts are the repository's, every line ended by CR LF.
for pair in "README.md README.txt" "LICENSE LICENSE.txt"; do
  set -- $pair
  sed 's/$/\r/' "$source/$1" | cmp -s - "$top/$2" || fail "$2 is not $1 as CR LF text"
done

exe="$top/zarnik.exe"
"$mingw-nm" "$exe" 2>&1 | grep -q 'no symbols' || fail "zarnik.exe is not stripped"
"$mingw-windres" -i "$exe" -O rc >"$scratch/resources.rc" || fail "windres can't read zarnik.exe"
IFS=. read -r major minor patch <<EOF
$version
EOF
for text in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
  "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" "\"FileDescription\", \"" \
  "MIT License" "RT_MANIFEST" "supportedOS Id"; do
  grep -qF "$text" "$scratch/resources.rc" || fail "the resources of zarnik.exe have no $text"
done
for text in activeCodePage longPathAware; do
  grep -q "$text" "$scratch/resources.rc" && fail "the manifest sets $text"
done

# The unpacked program runs: the usage text with status 255 (-1 as Windows
# reports it), an expand of a small archive with status 0.
status=0
"$wine" "$exe" </dev/null >"$scratch/usage.txt" 2>/dev/null || status=$?
[ "$status" -eq 255 ] || fail "zarnik.exe without arguments ended with $status"
printf 'Usage: zarnik.exe [option] vbq_file extract_path\r\nOption:\r\n/e - expand files\r\n/p - group files\r\n' |
  cmp -s - "$scratch/usage.txt" || fail "usage text: $(cat "$scratch/usage.txt")"
cp "$source/samples/sample.vbq" "$scratch/sample.vbq"
status=0
(cd "$scratch" && "$wine" "$exe" /E sample.vbq out </dev/null >"$scratch/expand.txt" 2>/dev/null) ||
  status=$?
[ "$status" -eq 0 ] || fail "expand of the sample ended with $status: $(cat "$scratch/expand.txt")"
[ -s "$scratch/expand.txt" ] || fail "expand printed nothing"
[ "$(find "$scratch/out" -type f | wc -l)" -eq "$(wc -l <"$scratch/expand.txt")" ] ||
  fail "expand wrote other files than it listed: $(cat "$scratch/expand.txt")"
echo "zarnik-$version-win32.zip: fine"
