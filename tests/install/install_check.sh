#!/bin/sh
# The installed program, checked from outside:
#   install_check.sh man PAGE...   each page renders through man without a warning
#   install_check.sh driven PROGRAM PAGE  the page names the protocols the library drives
#   install_check.sh install BUILD  cmake --install with a prefix and DESTDIR puts every file there
#   install_check.sh package BUILD  the Debian package, unpacked into a scratch root, runs
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvan-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

# The program as installed: --version names the library's protocols, --help the syntax.
check_program() {
    program=$1
    [ -x "$program" ] || fail "$program is missing"
    (cd "$scratch" && "$program" --version) >"$scratch/version" || fail "$program --version failed"
    grep -q '^KORVAN [0-9][0-9.]*$' "$scratch/version" || fail "no version line: $(cat "$scratch/version")"
    grep -q '^Protocols the library drives: .*U Intellibox' "$scratch/version" ||
        fail "no protocol line: $(cat "$scratch/version")"
    status=0
    (cd "$scratch" && "$program" --help) >"$scratch/help" || status=$?
    [ "$status" -eq 1 ] || fail "$program --help ended with $status, not 1"
    grep -q 'Command syntax:' "$scratch/help" || fail "--help shows no syntax"
    [ ! -e "$scratch/KORVAN.PRO" ] || fail "--help wrote a profile"
}

check_tree() {
    root=$1
    check_program "$root/bin/korvan"
    [ -x "$root/bin/korvan-station" ] || fail "korvan-station is missing under $root"
    "$root/bin/korvan-station" --help | grep -q '^usage: korvan-station' || fail "korvan-station --help"
    for page in korvan.1 korvan-station.1; do
        [ -f "$root/share/man/man1/$page" ] || [ -f "$root/share/man/man1/$page.gz" ] ||
            fail "$page is missing under $root"
    done
    [ -f "$root/share/doc/korvan/README.md" ] || fail "README.md is missing under $root"
}

case "$1" in
man)
    shift
    command -v man >/dev/null || fail "man is missing (the man-db package; ./test installs it)"
    for page in "$@"; do
        warnings=$(man --warnings -l "$page" 2>&1 >"$scratch/page") || fail "man -l $page failed"
        [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
        name=$(basename "$page" .1)
        grep -q "^ *$name  *- " "$scratch/page" || fail "$page has no NAME line"
        for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"; do
            grep -q "^$section" "$scratch/page" || fail "$page has no $section section"
        done
    done
    ;;
driven)
    # The page names exactly the protocols the program says the library drives.
    program=$2
    page=$3
    said=$("$program" --version | sed -n 's/^Protocols the library drives: //p')
    [ -n "$said" ] || fail "$program --version names no protocols"
    expected=$(echo "$said" | sed 's/\([A-Z]\) \([^,]*\)/\\fB\1\\fP (\2)/g; s/\xc3\xa4/\\(:a/g')
    grep -qF "The library of this build drives: $expected." "$page" ||
        fail "$page does not say the library drives: $said"
    ;;
install)
    build=$2
    DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/korvan >"$scratch/log" ||
        fail "cmake --install: $(cat "$scratch/log")"
    check_tree "$scratch/stage/opt/korvan"
    # Nothing outside the prefix.
    extra=$(cd "$scratch/stage" && find . -type f | grep -v '^\./opt/korvan/' || true)
    [ -z "$extra" ] || fail "files outside the prefix: $extra"
    ;;
package)
    build=$2
    command -v cpack >/dev/null || fail "cpack is missing"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/log" 2>&1 ||
        fail "cpack: $(cat "$scratch/log")"
    deb=$(ls "$scratch"/package/korvan_*.deb)
    dpkg-deb --field "$deb" Package | grep -qx korvan || fail "package name"
    dpkg-deb --field "$deb" Depends | grep -q libncursesw6 || fail "no dependency on ncurses"
    dpkg-deb -x "$deb" "$scratch/root"
    check_tree "$scratch/root/usr"
    ;;
*)
    fail "usage: install_check.sh man PAGE... | driven PROGRAM PAGE | install BUILD | package BUILD"
    ;;
esac
echo "ok: $1"
