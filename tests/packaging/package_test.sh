#!/usr/bin/env bash
# The Debian package as a packager checks it: scripts/package makes it from a Release build in
# a folder of its own; then its control fields, its files, its menu entry, its copyright file,
# the root certificates the program carries and the program's hardening.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/quilby-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# As many jobs as CTest gives this test.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3}
if ! "$root/scripts/package" "$work/build" >"$work/package.log" 2>&1; then
  tail -n 40 "$work/package.log" >&2
  fail "scripts/package failed"
fi
arch=$(dpkg --print-architecture)
deb=$work/build/quilby-uploader_0.3.0_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb") was made; the folder holds: $(ls "$work/build")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" == quilby-uploader ] || fail "Package: $(field Package)"
[ "$(field Version)" == 0.3.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" == "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Description)" == 'Sends your quilby Ledger addon file to quilby.app after you play.' ] ||
  fail "Description: $(field Description)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# Worked out from the program's libraries, so the web view's library is among them.
grep -qE '(^|, )libwebkit2gtk-4\.1-0( |,|$)' <<<"$(field Depends)" || fail "Depends: $(field Depends)"
# A Secret Service for the upload key, and xdg-open for the browser.
[ "$(field Recommends)" == 'gnome-keyring | kwalletmanager | keepassxc, xdg-utils' ] ||
  fail "Recommends: $(field Recommends)"
# A tray for GNOME, which has none of its own.
[ "$(field Suggests)" == gnome-shell-extension-appindicator ] || fail "Suggests: $(field Suggests)"

# Only the program, its menu entry, its three icons and its copyright file, all under /usr and
# owned by root.
listing=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3)
outside=$(awk '$3 !~ /^\.\/usr\// || $2 != "root/root"' <<<"$listing")
[ -z "$outside" ] || fail "entries outside /usr or not owned by root:"$'\n'"$outside"
files=$(awk '$1 !~ /^d/' <<<"$listing")
expected='-rwxr-xr-x root/root ./usr/bin/quilby-sync
-rw-r--r-- root/root ./usr/share/applications/app.quilby.sync.desktop
-rw-r--r-- root/root ./usr/share/doc/quilby-uploader/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/app.quilby.sync.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128@2/apps/app.quilby.sync.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/app.quilby.sync.png'
[ "$files" == "$expected" ] || fail "the package holds:"$'\n'"$files"

dpkg-deb -x "$deb" "$work/root"
icons=$work/root/usr/share/icons/hicolor
cmp "$icons/32x32/apps/app.quilby.sync.png" "$root/icons/32x32.png" || fail "wrong 32x32 icon"
cmp "$icons/128x128/apps/app.quilby.sync.png" "$root/icons/128x128.png" || fail "wrong 128x128 icon"
cmp "$icons/128x128@2/apps/app.quilby.sync.png" "$root/icons/128x128@2x.png" || fail "wrong 128x128@2 icon"

entry=$work/root/usr/share/applications/app.quilby.sync.desktop
desktop-file-validate "$entry" || fail "the menu entry is not valid:"$'\n'"$(cat "$entry")"
for line in 'Type=Application' 'Name=quilby Sync' \
  'Comment=Sends your quilby Ledger addon file to quilby.app after you play.' \
  'Exec=/usr/bin/quilby-sync' 'Icon=app.quilby.sync'; do
  grep -qxF "$line" "$entry" || fail "the menu entry has no line $line:"$'\n'"$(cat "$entry")"
done

cmp "$work/root/usr/share/doc/quilby-uploader/copyright" "$root/cmake/copyright" || fail "wrong copyright file"
# Machine-readable as Debian's own parser reads it, strictly. Files patterns are paths of the
# source tree (one that names a folder of the build machine matches nothing), and the licences of
# the works compiled into the program stand in paragraphs of their own.
problem=$(/usr/bin/python3 - "$root/cmake/copyright" 2>&1 <<'EOF'
import re
import sys
from debian.copyright import Copyright

try:
    with open(sys.argv[1], encoding="utf-8") as text:
        copyright = Copyright(text, strict=True)
except Exception as error:
    sys.exit(f"not a machine-readable copyright file: {error}")
for paragraph in copyright.all_files_paragraphs():
    for pattern in paragraph.files:
        if pattern.startswith("/"):
            sys.exit(f"the Files pattern {pattern} is not a path of the source tree")
# The program's own paragraph names every licence it carries; each has a paragraph of its own.
program = copyright.find_files_paragraph("usr/bin/quilby-sync")
if program is None:
    sys.exit("no Files paragraph covers the program")
named = re.split(r"\s+and\s+", program.license.synopsis)
standing = {paragraph.license.synopsis for paragraph in copyright.all_license_paragraphs()}
for needed in ("proprietary", "Expat", "MPL-2.0"):
    if needed not in named:
        sys.exit(f"the program's License field does not name {needed}: {program.license.synopsis}")
for name in named:
    if name not in standing:
        sys.exit(f"no License paragraph for {name}")
EOF
) || fail "$problem"

# The roots the program trusts are Mozilla's as Debian ships them: none that the build machine's
# administrator added (they would be trusted by everyone who installs the package). Each
# certificate is compared as its base64 text on one line.
program=$work/root/usr/bin/quilby-sync
certificates() {
  awk '{ sub(/\r$/, "") }
       /-----BEGIN CERTIFICATE-----/ { inside = 1; text = ""; next }
       /-----END CERTIFICATE-----/ { if (inside) print text; inside = 0; next }
       inside { text = text $0 }' "$@" | LC_ALL=C sort -u
}
# The embedded bundle's lines, cut out of the binary's other bytes.
carried=$(tr -c 'A-Za-z0-9+/= \n-' '\n' <"$program" | certificates)
mozilla=$(certificates /usr/share/ca-certificates/mozilla/*.crt)
[ -n "$mozilla" ] || fail "no roots in /usr/share/ca-certificates/mozilla"
while IFS= read -r -d '' local_ca; do
  while IFS= read -r cert; do
    grep -qxF "$cert" <<<"$mozilla" && continue
    ! grep -qxF "$cert" <<<"$carried" || fail "the program trusts the local CA $local_ca"
  done < <(certificates "$local_ca")
done < <(find /usr/local/share/ca-certificates -name '*.crt' -print0 2>/dev/null)
others=$(LC_ALL=C comm -13 <(echo "$mozilla") <(echo "$carried") | wc -l)
missing=$(LC_ALL=C comm -23 <(echo "$mozilla") <(echo "$carried") | wc -l)
[ "$carried" == "$mozilla" ] ||
  fail "the program carries $others roots that are not Mozilla's, and misses $missing of Mozilla's"

# Debian's hardening: position-independent, relocations read-only after bind-now start-up,
# stack protector and fortified functions (imported, since the program is stripped).
elf=$(readelf -hldW "$program")
grep -qE '^ *Type: +DYN' <<<"$elf" || fail "not position-independent"
grep -qw GNU_RELRO <<<"$elf" || fail "no read-only relocations (RELRO)"
grep -qE '\(FLAGS\).* BIND_NOW|\(FLAGS_1\).* NOW( |$)' <<<"$elf" ||
  fail "not bound at start-up (-z now):"$'\n'"$(grep FLAGS <<<"$elf")"
imports=$(nm -D --undefined-only "$program")
grep -qE ' __stack_chk_fail(@|$)' <<<"$imports" || fail "no stack protector (__stack_chk_fail)"
grep -qE ' __[[:alnum:]_]+_chk(@|$)' <<<"$imports" || fail "no fortified functions (_FORTIFY_SOURCE)"
echo "passed: $(basename "$deb")"
