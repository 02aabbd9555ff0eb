#!/bin/sh
# Builds every fuzz target with clang and libFuzzer in a build folder of its own and
# runs each for a bounded time over a copy of its seed corpus (new inputs go to the
# copy, never into the checkout). Exits non-zero when any target crashes, leaks,
# times out or fails to build.
#   FUZZ_BUILD_DIR  the build folder (default: build-fuzz beside the checkout)
#   FUZZ_TIME       seconds per target (default 30)
#   FUZZ_JOBS       build jobs (default 2)
#   FUZZ_TARGETS    space-separated target names to run (default: all)
#   FUZZ_ARGS       more libFuzzer options, e.g. "-max_len=65536"
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$source_dir")/build-fuzz}
seconds=${FUZZ_TIME:-30}
jobs=${FUZZ_JOBS:-2}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2; exit 2; }

mkdir -p "$build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DTORKA_FUZZ=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; echo "fuzz: configuring failed" >&2; exit 1; }
cmake --build "$build" --target fuzz_all -- -j"$jobs"

manifest="$build/fuzz_targets.tsv"
[ -s "$manifest" ] || { echo "fuzz: no fuzz targets in $manifest" >&2; exit 1; }

status=0
tab=$(printf '\t')
while IFS="$tab" read -r name binary corpus; do
    [ -n "$name" ] || continue
    if [ -n "${FUZZ_TARGETS:-}" ]; then
        case " $FUZZ_TARGETS " in *" $name "*) ;; *) continue ;; esac
    fi
    work="$build/fuzz-work/$name"
    mkdir -p "$work/corpus" "$work/artifacts"
    seeds=""
    [ -d "$corpus" ] && seeds="$corpus"
    echo "fuzz: $name for ${seconds}s"
    # -timeout turns a hang into a failure; the first corpus folder receives new inputs.
    if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" ${FUZZ_ARGS:-} "$work/corpus" $seeds >"$work/log" 2>&1 </dev/null; then
        grep -E "^stat::number_of_executed_units|^Done" "$work/log" | sed "s/^/fuzz: $name: /" || true
    else
        echo "fuzz: $name FAILED (log: $work/log, inputs: $work/artifacts)" >&2
        tail -n 60 "$work/log" >&2
        status=1
    fi
done <"$manifest"
exit $status
