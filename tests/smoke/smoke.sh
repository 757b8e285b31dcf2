#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the real program on a private X server, finds its window, takes a
# screenshot, closes the window and expects exit code 0.
# usage: smoke.sh VELLORAN CLOSEWINDOW SCREENSHOT
set -euo pipefail

program=$1
closewindow=$2
screenshot=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-smoke.XXXXXX")
xvfb_pid=
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/app.log" ] && sed 's/^/  program: /' "$work/app.log" >&2; exit 1; }

# -displayfd lets the server pick a free display, so several runs can share a machine.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb reported no display"
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb

"$program" >"$work/app.log" 2>&1 &
app_pid=$!

window=
for _ in $(seq 200); do
    window=$(xdotool search --name '^Velloran$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && xwininfo -id "$window" | grep -q 'Map State: IsViewable' && break
    window=
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its window"
    sleep 0.05
done
[ -n "$window" ] || fail "no viewable window titled Velloran"

info=$(xwininfo -id "$window")
grep -q 'Width: 714$' <<<"$info" || fail "window width: $(grep Width <<<"$info")"
grep -q 'Height: 474$' <<<"$info" || fail "window height: $(grep Height <<<"$info")"

# Wait until the window has been painted: the screen starts black.
painted=
for _ in $(seq 100); do
    import -window root "$work/screen.png"
    mean=$(convert "$work/screen.png" -crop 714x474+0+0 +repage -colorspace Gray -format '%[fx:int(100*mean)]' info:)
    [ "$mean" -ge 50 ] && painted=yes && break
    sleep 0.05
done
[ -n "$painted" ] || fail "the window was not painted (mean brightness $mean%)"
cp "$work/screen.png" "$screenshot"

"$closewindow" "$window" || fail "could not ask the window to close"
status=
for _ in $(seq 200); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        set +e
        wait "$app_pid"
        status=$?
        set -e
        break
    fi
    sleep 0.05
done
app_pid_was=$app_pid
app_pid=
[ -n "$status" ] || { kill "$app_pid_was" 2>/dev/null; fail "the program did not end after its window was closed"; }
[ "$status" -eq 0 ] || fail "exit code $status"
echo "PASS: window $window shown at 714x474, screenshot $screenshot, exit code 0"
