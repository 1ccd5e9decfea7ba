#!/usr/bin/env bash
# The notification-area cases of test_tray.exe on a display of their own:
# run by tools/windows/wine_tests.sh inside xvfb-run (a private X server with
# a free display number), with its own wineserver on the suite's prefix
# (the prefix's previous server must have ended: Wine's desktop process
# takes its display from the server's first program).
#   tools/windows/tray_desktop.sh WIN-BUILD-DIR WINE-LOADER WINESERVER
# Alone, after a build of build/win-x86_64 (the prefix defaults to the
# suites' one in the build tree, WIN-BUILD-DIR/wineprefix):
#   xvfb-run -a -s "-screen 0 800x600x24" tools/windows/tray_desktop.sh \
#       build/win-x86_64 /usr/lib/wine/wine64 /usr/lib/wine/wineserver64
# While the test holds its balloon up, the screen is photographed into
# WIN-BUILD-DIR/artifacts/tray_balloon.png (the whole screen) and
# tray_balloon_area.png (the part with the icon and the balloon), when
# ImageMagick's import is installed.
# Exit: the test program's.
set -uo pipefail
if [ $# -ne 3 ]; then
  sed -n '2,/^# Exit/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2
fi
win=$(cd "$1" && pwd) loader=$2 server=$3
[ -n "${DISPLAY:-}" ] || { echo "tray: no display (run it inside xvfb-run, as above)"; exit 3; }
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$WINEPREFIX"
# The prefix's previous server must have ended (only this prefix's).
"$server" -k 2>/dev/null; "$server" -w 2>/dev/null
shots=$win/artifacts
mkdir -p "$shots"
rm -f "$shots/ready" "$shots/taken" "$shots"/tray_balloon*.png
"$server" -p || { echo "tray: cannot start wineserver"; exit 3; }
trap 'WINEPREFIX=$WINEPREFIX "$server" -k 2>/dev/null' EXIT
timeout 120 "$loader" cmd /c exit >/dev/null 2>&1

# The screenshot: when the test says its balloon is up, wait for the shell
# to draw it (Wine shows a balloon about two seconds after the call), then
# let the test go on. Bounded: the test stops waiting after 30 s anyway.
(
  for _ in $(seq 600); do [ -f "$shots/ready" ] && break; sleep 0.05; done
  if [ -f "$shots/ready" ]; then
    sleep 3
    if command -v import >/dev/null; then
      import -window root "$shots/tray_balloon.png" 2>/dev/null &&
        convert "$shots/tray_balloon.png" -crop 480x140+0+0 +repage "$shots/tray_balloon_area.png" 2>/dev/null
    fi
    touch "$shots/taken"
  fi
) &
shooter=$!
TRAY_SHOT_DIR="Z:$shots" timeout 180 "$loader" "$win/tests/windows/test_tray.exe" --gtest_filter='TrayDesktop.*' 2>&1 \
  | tr -d '\r' | tail -n 20
st=${PIPESTATUS[0]}
wait "$shooter"
if [ -f "$shots/tray_balloon.png" ]; then
  echo "tray: screenshot of the icon and a balloon in $shots/tray_balloon.png"
else
  echo "tray: no screenshot (ImageMagick's import is missing)"
fi
rm -f "$shots/ready" "$shots/taken"
exit "$st"
