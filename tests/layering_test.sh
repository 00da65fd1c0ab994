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

# Inside app/, the windows the main one opens, and what they share with it,
# never include the main window: it reaches them, not they it (the monitor
# sees it as an app/MonitorHost.h).
for unit in MonitorWindow MonitorHost LineChoice ScanDialog JournalWindow NetworkLineDialog AppJournal CommissionWindow MessageBox \
            FileDialogButtons LabelFit CompactStyle CompactStyleCss HelpTexts Text Layout; do
    for f in "$root"/app/"$unit".* "$root"/app/"$unit"_*; do
        [ -f "$f" ] || continue
        if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"app/UlmarFrame\.h"' "$f"; then
            echo "app/${f##*/} must not include app/UlmarFrame.h"
            status=1
        fi
    done
done
# No two units of app/, cli/ or site/ (a header and its sources) include
# each other's header: one of them needs a third file, or an interface.
for folder in app cli site; do
    [ -d "$root/$folder" ] || continue
    edges=$(for f in "$root/$folder"/*.h "$root/$folder"/*.cpp; do
        [ -f "$f" ] || continue
        unit=${f##*/}
        unit=${unit%.*}
        sed -nE "s|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$folder/([^\"/]+)\\.h\".*|\\1|p" "$f" |
            while read -r to; do [ "$to" != "$unit" ] && echo "$unit $to"; done
    done | sort -u)
    while read -r from to; do
        [ -n "$from" ] || continue
        if [[ "$from" < "$to" ]] && grep -qx "$to $from" <<<"$edges"; then
            echo "$folder/$from.* and $folder/$to.* include each other's header"
            status=1
        fi
    done <<<"$edges"
done
[ $status -eq 0 ] && echo "layers depend one way"
exit $status
