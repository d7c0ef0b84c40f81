#!/usr/bin/env bash
# Builds with sanitizers and runs the tests there:
#   scripts/sanitize.sh address [ctest arguments]   ASan and UBSan, into build-asan/
#   scripts/sanitize.sh thread [ctest arguments]    TSan, into build-tsan/
# Any report fails the test that caused it. With `-L 'label|label'` among the
# arguments only the test binaries of those labels are built (and what they
# run); otherwise every target. For example:
#   scripts/sanitize.sh address -L 'unit|integration'
#   scripts/sanitize.sh thread -R 'Core|Engine|Log|HttpsChecker'
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?usage: scripts/sanitize.sh address|thread [ctest arguments]}"
shift
case "$kind" in
  address) BUILD_DIR=build-asan ;;
  thread) BUILD_DIR=build-tsan ;;
  *) echo "usage: scripts/sanitize.sh address|thread [ctest arguments]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # -O1: the sanitizers' own advice, and a quicker build than -O2.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHBT_SANITIZE="$kind" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DHBT_BUILD_BENCH=OFF "${launcher[@]}"
fi

targets=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "-L" ] && [ $((i + 1)) -lt ${#args[@]} ]; then
    IFS='|' read -r -a labels <<< "${args[$((i + 1))]}"
    for label in "${labels[@]}"; do targets+=(--target "hbt_${label}_tests"); done
  fi
done
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
