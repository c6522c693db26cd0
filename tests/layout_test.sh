#!/usr/bin/env bash
# The module layout as the code has it, against what CMake and CONTRIBUTING.md say of it: for
# every module under src/, the modules its files include ("module/..." lines), the modules its
# kiv_module call lists under DEPS, and the modules the Layout section of CONTRIBUTING.md puts
# after its arrow must be the same set. Also: product code includes no testing header, the
# simulated device includes nothing of the driver but the seam (driver/platform.h), growing
# mapped buffers and the page size have one home in support, the command line declares no copy
# of an enumeration of the profile module (it names kiv_profile's own), byte sinks and the
# compressors behind them have one home in src/sink, and JSON is made safe for a script element
# in one place.
#
# usage: tests/layout_test.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

status=0
fail() {
  echo "layout: $*" >&2
  status=1
}

modules=()
for dir in src/*/; do
  [ -f "$dir/CMakeLists.txt" ] && modules+=("$(basename "$dir")")
done
is_module() {
  local m
  for m in "${modules[@]}"; do [ "$m" = "$1" ] && return 0; done
  return 1
}

# The library each module's kiv_module call defines, and the DEPS it lists.
declare -A library_of module_of deps_of
for m in "${modules[@]}"; do
  call=$(tr '\n' ' ' <"src/$m/CMakeLists.txt" | grep -o 'kiv_module([^)]*)' || true)
  [ -n "$call" ] || {
    fail "src/$m/CMakeLists.txt has no kiv_module call"
    continue
  }
  read -r -a words <<<"${call#kiv_module(}"
  library_of[$m]=${words[0]}
  module_of[${words[0]}]=$m
  in_deps=0
  deps_of[$m]=""
  for w in "${words[@]}"; do
    w=${w%)}
    case $w in
      DEPS) in_deps=1 ;;
      SOURCES) in_deps=0 ;;
      *) [ $in_deps -eq 1 ] && [ -n "$w" ] && deps_of[$m]+=" $w" ;;
    esac
  done
done

# A sorted, space-separated set.
set_of() { tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# The documented arrows: lines "    MODULE  → a, b (why), c" in the Layout section.
doc=CONTRIBUTING.md
doc_edges=$(awk '/^## Layout/ { on = 1; next } /^## / { on = 0 } on' "$doc" |
  grep -E '^    [a-z]+ +→' || true)
[ -n "$doc_edges" ] || fail "$doc: no module arrows in the Layout section"

for m in "${modules[@]}"; do
  included=$({ grep -rhoE '^#include "[a-z_]+/' "src/$m" || true; } | sed -E 's/#include "//; s#/##' |
    while read -r t; do if [ "$t" != "$m" ] && is_module "$t"; then echo "$t"; fi; done | set_of)
  declared=""
  for lib in ${deps_of[$m]:-}; do
    [ -n "${module_of[$lib]:-}" ] && declared+=" ${module_of[$lib]}"
  done
  declared=$(echo "$declared" | set_of)
  line=$(echo "$doc_edges" | grep -E "^    $m +→" || true)
  described=$(echo "${line#*→}" | sed -E 's/\([^)]*\)//g; s/,/ /g; s/nothing//' | set_of)
  [ -n "$line" ] || fail "$doc: no arrow line for $m"
  [ "$included" = "$declared" ] ||
    fail "$m includes {$included} but src/$m/CMakeLists.txt lists {$declared} under DEPS"
  [ "$included" = "$described" ] ||
    fail "$m includes {$included} but the Layout of $doc gives {$described}"
done

# Testing headers (under tests/, or named *_testing.h) are for tests only.
if hits=$(grep -rnE '^#include "(tests/|[a-z_/]+_testing\.h)' src); then
  fail "product code includes a testing header:"$'\n'"$hits"
fi

# The simulated device keeps its own definition of the hardware: of the driver it sees the seam.
if hits=$(grep -rnE '^#include "driver/' src/sim | grep -v '"driver/platform.h"'); then
  fail "src/sim includes more of the driver than its seam:"$'\n'"$hits"
fi

# One home for growing mapped buffers and the page size: support/large_buffer.h and
# support/anonymous_memory.cpp. Other code holds a LargeBuffer instead of growing a mapping of
# its own, and asks page_size() instead of the system.
if hits=$(grep -rlE 'AnonymousMapping' src | grep -v '^src/support/' | xargs -r grep -nE '\b(grow|resize)\(' | grep -v '^[^:]*:[0-9]*: *//'); then
  fail "a growing mapping outside support/large_buffer.h:"$'\n'"$hits"
fi
if hits=$(grep -rn '_SC_PAGESIZE' src | grep -v '^src/support/anonymous_memory.cpp:'); then
  fail "the page size asked of the system outside support/anonymous_memory.cpp:"$'\n'"$hits"
fi

# One home for sinks: the byte sink interfaces are defined, implemented and compressed into only
# in src/sink; other code writes to a kiv_sink::ByteSink.
if hits=$(grep -rnE '^(class|struct) +(ByteSink|CompressingSink)\b' src | grep -v '^src/sink/'); then
  fail "a byte sink interface defined outside src/sink:"$'\n'"$hits"
fi
if hits=$(grep -rnE '^ *(class|struct) +[A-Za-z_]+[^;{(]*:[^;{(]*\b(ByteSink|CompressingSink)\b' src |
  grep -v '^src/sink/'); then
  fail "a byte sink implemented outside src/sink:"$'\n'"$hits"
fi
if hits=$(grep -rnE 'isal_deflate|ZSTD_compressStream|ZSTD_createCCtx' src | grep -v '^src/sink/'); then
  fail "output compressed outside src/sink:"$'\n'"$hits"
fi

# One script-safe JSON escape: "<" as \u003c (with ">" and "&") is written in one file only,
# support/text.cpp; the pages call it.
script_escapes=$(grep -rlF '\\u003c' src || true)
if [ "$script_escapes" != "src/support/text.cpp" ]; then
  fail "the script-safe JSON escape is written in {$(echo $script_escapes)}, not only in src/support/text.cpp"
fi

# An enumeration's values as a sorted list, one "enum class" per line: "Name: A B C".
enum_values() {
  cat "$@" | tr '\n' ' ' | grep -oE 'enum class [A-Za-z_]+[^{;]*\{[^}]*\}' |
    sed -E 's/enum class ([A-Za-z_]+)[^{]*\{([^}]*)\}/\1:\2/; s/=[^,]*//g; s/,/ /g' |
    while IFS=: read -r name values; do
      echo "$name: $(echo "$values" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')"
    done
}
profile_enums=$(enum_values src/profile/*.h)
[ -n "$profile_enums" ] || fail "no enumeration found in src/profile"
while read -r name values; do
  [ -n "$name" ] || continue
  copied=$(echo "$profile_enums" | grep -F ": $values" | cut -d: -f1 || true)
  [ -z "$copied" ] || fail "src/cli declares ${name%:}, a copy of the profile module's $copied"
done <<<"$(enum_values src/cli/*.h src/cli/*.cpp)"

[ $status -eq 0 ] && echo "layout: ${#modules[@]} modules, includes match CMake and $doc"
exit $status
