#!/bin/sh
# make install, install-debug and uninstall. DESTDIR, as packagers set it, is honoured.
#   install.sh install BUILD PREFIX        the programs stripped, the pages and documents
#   install.sh install-debug BUILD PREFIX  the same with the programs' symbols kept
#   install.sh uninstall BUILD             removes every file the last install put there
set -eu

usage() {
    echo "usage: install.sh install|install-debug BUILD PREFIX | uninstall BUILD" >&2
    exit 2
}

[ $# -ge 2 ] || usage
action=$1
build=$2
manifest=$build/install_manifest.txt

case "$action" in
install | install-debug)
    [ $# -eq 3 ] || usage
    strip=--strip
    [ "$action" = install-debug ] && strip=
    # shellcheck disable=SC2086 # strip is one word or none
    cmake --install "$build" --prefix "$3" $strip
    ;;
uninstall)
    [ -f "$manifest" ] || {
        echo "nothing to uninstall: $manifest is missing (make install writes it)" >&2
        exit 1
    }
    # The manifest names each installed file under its prefix, one a line (the last one
    # without its newline); DESTDIR, as at the install, goes in front.
    folders=
    while IFS= read -r installed || [ -n "$installed" ]; do
        [ -n "$installed" ] || continue
        file=${DESTDIR:-}$installed
        if [ -f "$file" ] || [ -L "$file" ]; then
            rm -f -- "$file"
            echo "Removed: $file"
        fi
        folders="$folders
$(dirname -- "$file")"
    done <"$manifest"
    # The program's own document folder goes too once it is empty; shared folders stay.
    echo "$folders" | sort -u | while IFS= read -r folder; do
        case "$folder" in
        */share/doc/korvan) rmdir -- "$folder" 2>/dev/null || true ;;
        esac
    done
    rm -f -- "$manifest"
    ;;
*)
    usage
    ;;
esac
