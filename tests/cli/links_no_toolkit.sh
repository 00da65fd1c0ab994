#!/usr/bin/env bash
# ulmar-cli must run where no toolkit is installed: it may not need one.
set -u
program=${1:?usage: links_no_toolkit.sh PATH-TO-ULMAR-CLI}
needed=$(readelf -d "$program" | grep -F '(NEEDED)') || { echo "readelf found no NEEDED entries"; exit 1; }
echo "$needed"
echo "$needed" | grep -q 'libmodbus' || { echo "libmodbus is not linked: wrong program?"; exit 1; }
if echo "$needed" | grep -Ei 'wx_|libwx|gtk|gdk|glib|gobject|X11|cairo|pango'; then
    echo "ulmar-cli links a toolkit library"
    exit 1
fi
echo "no toolkit linked"
