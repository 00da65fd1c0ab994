#!/usr/bin/env bash
# The layers depend one way: serial/ <- detector/ <- site/ <- app/, cli/.
# Fails when a file of a lower layer includes a header of a higher one or of
# a toolkit.
set -u
root=${1:?usage: layering_test.sh SOURCE-ROOT}
status=0
check() {  # folder, pattern of forbidden includes
    local hits
    hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($2)" "$root/$1" || true)
    if [ -n "$hits" ]; then
        echo "$1/ must not include ($2):"
        echo "$hits"
        status=1
    fi
}
check serial 'wx/|gtk/|glib|app/|cli/|detector/|site/|modbus'
check detector 'wx/|gtk/|glib|app/|cli/|site/'
check site 'wx/|gtk/|glib|app/|cli/'
[ -d "$root/cli" ] && check cli 'wx/|gtk/|glib|app/'
[ $status -eq 0 ] && echo "layers depend one way"
exit $status
