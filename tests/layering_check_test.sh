#!/usr/bin/env bash
# The layering test itself: on a small tree of its own it passes while every
# include runs down the layers, and fails, naming the folder, on each include
# that runs back up or into a toolkit.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for d in serial detector site app cli; do mkdir -p "$tree/$d"; done
printf '#include "serial/Line.h"\n' > "$tree/serial/Line.cpp"
printf '#include "serial/Line.h"\n#include <modbus/modbus.h>\n' > "$tree/detector/DetectorLink.cpp"
printf '#include "detector/DetectorLink.h"\n#include "site/Scan.h"\n' > "$tree/site/Scan.cpp"
printf '#include <wx/frame.h>\n#include "site/Scan.h"\n' > "$tree/app/Frame.cpp"
printf '#include "site/Monitor.h"\n#include "detector/Protocol.h"\n' > "$tree/cli/Run.cpp"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

bash "$here/layering_test.sh" "$tree" > "$tree/out" 2>&1 ||
    { fail "a tree that depends one way is refused:"; cat "$tree/out"; }

# folder, planted line
while IFS='|' read -r folder line; do
    planted="$tree/$folder/Planted.h"
    printf '%s\n' "$line" > "$planted"
    if bash "$here/layering_test.sh" "$tree" > "$tree/out" 2>&1; then
        fail "$folder/ may include: $line"
    elif ! grep -q "^$folder/ must not include" "$tree/out"; then
        fail "$folder/ $line: the refusal does not name the folder"
    fi
    rm -f "$planted"
done <<'CASES'
serial|#include "detector/Protocol.h"
serial|#include "site/Scan.h"
serial|#include "app/UlmarFrame.h"
detector|#include "site/Monitor.h"
detector|  #  include "site/Journal.h"
detector|#include "cli/CliRun.h"
detector|#include <gtk/gtk.h>
site|#include "app/MonitorWindow.h"
site|#include "cli/CliMonitor.h"
site|#include <wx/string.h>
site|#include <glib.h>
cli|#include "app/UlmarFrame.h"
cli|#include <wx/app.h>
CASES

# Two units of one folder that include each other's header.
for folder in app cli site; do
    printf '#include "%s/Pair.h"\n' "$folder" > "$tree/$folder/Mate.cpp"
    printf '#include "%s/Mate.h"\n' "$folder" > "$tree/$folder/Pair.cpp"
    if bash "$here/layering_test.sh" "$tree" > "$tree/out" 2>&1; then
        fail "$folder/Mate and $folder/Pair may include each other"
    elif ! grep -q "^$folder/Mate.\* and $folder/Pair.\* include each other" "$tree/out"; then
        fail "$folder/: the pair is not named"; cat "$tree/out"
    fi
    rm -f "$tree/$folder/Mate.cpp" "$tree/$folder/Pair.cpp"
done
rm -f "$tree/out"

[ $failures -eq 0 ] && echo "the layering test refuses every back-include it should"
exit $(( failures > 0 ))
