#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bash completion of velloran-cli completes options, their values and RAW files.
# usage: completion.sh COMPLETION-FILE
set -euo pipefail
source "$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir folder 'two words' && touch a.CR2 b.crw c.jpg

complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _velloran_cli
    # One entry a | , so that one entry with a blank is not taken for two.
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|'
}
expect() {
    local got
    got=$(complete_line "${@:2}")
    [ "$got" = "$1" ] || { echo "FAIL: '${*:2}' completes to '$got', not '$1'" >&2; exit 1; }
}

expect '--format|' velloran-cli --form
expect 'jpg|tif|' velloran-cli -f ''
expect 'folder|' velloran-cli -o fo
expect 'a.CR2|b.crw|folder|two words|' velloran-cli -o folder ''
expect '--keep-tree|' velloran-cli --keep
expect 'folder|' velloran-cli --root fo
# --opt=VALUE, as one word and as readline splits it at the = of COMP_WORDBREAKS.
expect '--output=folder|' velloran-cli --output=fo
expect 'folder|' velloran-cli --output = fo
expect 'folder|two words|' velloran-cli --output =
expect '--format=jpg|--format=tif|' velloran-cli --format=
expect 'tif|' velloran-cli --format = t
expect '{dir}/{base}|{dir}/{stem}|' velloran-cli --name '{d'
expect 'two words|' velloran-cli -o tw
expect '16|8|' velloran-cli -f tif --depth ''
expect 'deflate|' velloran-cli --compress de
expect '--compress=zstd|' velloran-cli --compress=z

