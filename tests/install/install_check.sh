#!/bin/sh
# The installed program, checked from outside:
#   install_check.sh man PAGE...   each page renders through man without a warning
#   install_check.sh driven PROGRAM PAGE  the page names the protocols the library drives
#   install_check.sh install SOURCE BUILD  make install's script with a prefix and DESTDIR puts
#                                   every file there, the programs stripped; uninstall takes
#                                   them all away again
#   install_check.sh package BUILD  the Debian package, unpacked into a scratch root, runs
#   install_check.sh lintian BUILD  lintian finds no error and no warning in the package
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
    # The manual pages compressed, as Debian ships them; man reads them so.
    for page in man1/korvan.1 man1/korvan-station.1 man3/tamo.3; do
        [ -f "$root/share/man/$page.gz" ] || fail "$page.gz is missing under $root"
        gzip -t "$root/share/man/$page.gz" || fail "$page.gz is not gzip"
    done
    for file in README.md tamoapi.md trace.md copyright changelog.gz; do
        [ -f "$root/share/doc/korvan/$file" ] || fail "$file is missing under $root/share/doc/korvan"
    done
}

# Stripped: no symbol table left in the program.
check_stripped() {
    for program in "$@"; do
        if readelf -S "$program" | grep -q '\.symtab'; then
            fail "$program is not stripped"
        fi
    done
}

# The package as it is built for users, in the scratch folder.
build_package() {
    command -v cpack >/dev/null || fail "cpack is missing"
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$scratch/package" >"$scratch/log" 2>&1 ||
        fail "cpack: $(cat "$scratch/log")"
    deb=$(ls "$scratch"/package/korvan_*.deb)
}

case "$1" in
man)
    shift
    command -v man >/dev/null || fail "man is missing (the man-db package; ./test installs it)"
    for page in "$@"; do
        warnings=$(man --warnings -l "$page" 2>&1 >"$scratch/page") || fail "man -l $page failed"
        [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
        name=$(basename "$page" | sed 's/\.[0-9]$//')
        grep -q "^ *$name  *- " "$scratch/page" || fail "$page has no NAME line"
        # A program's page says how it is started and how it ends; a library's its calls.
        case "$page" in
        *.1) sections="SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS FILES SEE_ALSO" ;;
        *) sections="SYNOPSIS DESCRIPTION FUNCTIONS SEE_ALSO" ;;
        esac
        for word in $sections; do
            section=$(echo "$word" | tr _ ' ')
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
    source=$2
    build=$3
    script=$source/scripts/install.sh
    # The build tree keeps its symbols; make install strips, make install-debug does not.
    readelf -S "$build/korvan" | grep -q '\.symtab' || fail "the build tree's korvan has no symbols"
    DESTDIR="$scratch/stage" sh "$script" install "$build" /opt/korvan >"$scratch/log" 2>&1 ||
        fail "make install: $(cat "$scratch/log")"
    check_tree "$scratch/stage/opt/korvan"
    check_stripped "$scratch/stage/opt/korvan/bin/korvan" "$scratch/stage/opt/korvan/bin/korvan-station"
    # Nothing outside the prefix.
    extra=$(cd "$scratch/stage" && find . -type f | grep -v '^\./opt/korvan/' || true)
    [ -z "$extra" ] || fail "files outside the prefix: $extra"
    # A file of someone else's in a shared folder stays when korvan is removed.
    touch "$scratch/stage/opt/korvan/bin/other-program"
    DESTDIR="$scratch/stage" sh "$script" uninstall "$build" >"$scratch/log" 2>&1 ||
        fail "make uninstall: $(cat "$scratch/log")"
    left=$(cd "$scratch/stage" && find . -type f)
    [ "$left" = "./opt/korvan/bin/other-program" ] || fail "uninstall left: $left"
    [ ! -e "$scratch/stage/opt/korvan/share/doc/korvan" ] || fail "uninstall left the doc folder"
    rm "$scratch/stage/opt/korvan/bin/other-program"
    DESTDIR="$scratch/stage" sh "$script" install-debug "$build" /opt/korvan >"$scratch/log" 2>&1 ||
        fail "make install-debug: $(cat "$scratch/log")"
    readelf -S "$scratch/stage/opt/korvan/bin/korvan" | grep -q '\.symtab' ||
        fail "make install-debug stripped korvan"
    DESTDIR="$scratch/stage" sh "$script" uninstall "$build" >"$scratch/log" 2>&1 ||
        fail "make uninstall: $(cat "$scratch/log")"
    left=$(cd "$scratch/stage" && find . -type f)
    [ -z "$left" ] || fail "uninstall after install-debug left: $left"
    ;;
package)
    build_package "$2"
    dpkg-deb --field "$deb" Package | grep -qx korvan || fail "package name"
    depends=$(dpkg-deb --field "$deb" Depends)
    # Versioned from the binaries, so apt refuses a system whose C library is too old.
    echo "$depends" | grep -Eq '(^|, )libc6 \(>= 2\.[0-9]+\)' || fail "libc6 not versioned: $depends"
    echo "$depends" | grep -q libncursesw6 || fail "no dependency on ncurses: $depends"
    dpkg-deb --field "$deb" Suggests | grep -qx man-db || fail "man-db not suggested"
    dpkg-deb -x "$deb" "$scratch/root"
    check_tree "$scratch/root/usr"
    check_stripped "$scratch/root/usr/bin/korvan" "$scratch/root/usr/bin/korvan-station"
    zcat "$scratch/root/usr/share/doc/korvan/changelog.gz" | head -n 1 |
        grep -q "^korvan ($(dpkg-deb --field "$deb" Version)) " ||
        fail "the changelog's first entry is not this version"
    ;;
lintian)
    command -v lintian >/dev/null || fail "lintian is missing (the lintian package; ./test installs it)"
    build_package "$2"
    # Every tag of level warning or error fails; informational ones are only shown.
    # lintian leaves its own scratch files in TMPDIR: in ours, they go with it.
    mkdir "$scratch/tmp"
    TMPDIR="$scratch/tmp" lintian --fail-on error,warning --info "$deb" >"$scratch/lintian" 2>&1 ||
        fail "lintian on $(basename "$deb"): $(grep -E '^[EW]: ' "$scratch/lintian" || cat "$scratch/lintian")"
    ;;
*)
    fail "usage: install_check.sh man PAGE... | driven PROGRAM PAGE | install SOURCE BUILD | package BUILD | lintian BUILD"
    ;;
esac
echo "ok: $1"
