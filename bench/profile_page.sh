#!/usr/bin/env bash
# The page of profile-render on the generated profile of bench/profile_query.sh (1472 tiles x
# 2000 samples), measured in headless Chromium by profile_page.mjs: parse time, first drawing,
# scrolling, a click, zooms, reset, kind changes, search keystrokes, typing and window resizes,
# and the script heap. BUILD_DIR selects the build tree (default build/release); PAGE measures an
# existing page instead of rendering one (for example one from an earlier build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/large_profile.sh
page=${PAGE:-$data/large.html}
if [ -z "${PAGE:-}" ]; then
  "$cli" profile-render "$data/large.prof" -o "$page"
fi
ls -l "$page"
nice -n 10 node bench/profile_page.mjs "$page" /usr/bin/chromium
