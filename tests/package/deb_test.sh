#!/usr/bin/env bash
# The Debian package of a build:
#
#   deb_test.sh BUILD_DIR
#
# runs CPack into a temporary directory and checks the .deb: everything under
# /usr and nothing under /usr/local, modes 0644 and 0755 owned by root,
# dependencies found by dpkg-shlibdeps, the copyright file and the Debian
# changelog, the guides with every file they link (doc_links.sh), man pages
# compressed without a name or time stamp, stripped programs, the game in
# /usr/games and its man page giving that path, and no lintian error.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vellitor-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in dpkg-shlibdeps lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing: bash scripts/install-deps.sh installs it" >&2
        exit 1
    fi
done

echo "== cpack"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
debs=("$work"/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one .deb, got: ${debs[*]}" >&2
    exit 1
fi
deb=${debs[0]}
echo "$(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Section)" = games ] || fail "Section is '$(field Section)'"
depends=$(field Depends)
for lib in libsdl2-2.0-0 libsdl2-net-2.0-0 libsdl2-gfx-1.0-0 liblz4-1 libssl3 libc6; do
    [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
# The system's trust store, against which tls:HOST checks servers.
[[ "$(field Recommends)" == *ca-certificates* ]] || fail "Recommends lacks ca-certificates: $(field Recommends)"

contents=$(dpkg-deb -c "$deb")
outside=$(printf '%s\n' "$contents" | awk '{print $6}' | grep -vE '^\./(usr/)?$|^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
printf '%s\n' "$contents" | grep -q ' \./usr/local/' && fail "files in /usr/local"
owners=$(printf '%s\n' "$contents" | awk '$2 != "root/root" {print $6}')
[ -z "$owners" ] || fail "not owned by root: $owners"
modes=$(printf '%s\n' "$contents" | awk '$1 != "drwxr-xr-x" && $1 != "-rwxr-xr-x" && $1 != "-rw-r--r--" {print $1, $6}')
[ -z "$modes" ] || fail "modes other than 0755 and 0644: $modes"

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
doc=$tree/usr/share/doc/vellitor
[ -f "$doc/copyright" ] || fail "no copyright file"
if gzip -t "$doc/changelog.Debian.gz" 2>/dev/null; then
    zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -qF "vellitor ($(field Version))" ||
        fail "the Debian changelog does not start with version $(field Version)"
else
    fail "no changelog.Debian.gz"
fi
# The package carries the guides the install does, with what they link.
[ -f "$doc/server.md" ] || fail "no server guide in /usr/share/doc/vellitor"
bash "$here/doc_links.sh" "$tree/usr" || fail "the package's documents link files it does not carry"
# gzip -n: flags byte without FNAME (0x08), time stamp zero.
for gz in "$doc/changelog.Debian.gz" $(find "$tree/usr/share/man" -name '*.gz'); do
    header=$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')
    [ "$header" = 0000000000 ] || fail "$(basename "$gz") carries a name or time stamp (header $header)"
done
for f in $(find "$tree/usr/bin" "$tree/usr/games" -type f); do
    file -b "$f" | grep -q ', stripped' || fail "$(basename "$f") is not stripped"
done

# Debian keeps games in /usr/games, never in /usr/bin, and root's PATH leaves
# that directory out: the game's man page runs it by its full path.
if [ -e "$tree/usr/share/man/man6/vellitor-demo.6.gz" ]; then
    [ -x "$tree/usr/games/vellitor-demo" ] || fail "no /usr/games/vellitor-demo"
    [ -e "$tree/usr/bin/vellitor-demo" ] && fail "vellitor-demo in /usr/bin, against Debian's policy for games"
    page=$(zcat "$tree/usr/share/man/man6/vellitor-demo.6.gz")
    grep -q '^/usr/games/vellitor\\-demo' <<<"$page" ||
        fail "vellitor-demo(6) does not run the game as /usr/games/vellitor-demo"
fi

echo "== lintian"
# Errors fail; warnings are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors"
fi
grep -v 'running with root privileges' "$work/lintian.log" || true

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
