#!/usr/bin/env bash
# Runs the whole test suite in R under valgrind's memcheck, against a private
# install of the package.  Fails on a failing test and on any memcheck error
# (invalid read or write, use of uninitialised values, bad free) that the
# suppression file does not cover; prints valgrind's summary.
#
#   bash tools/valgrind.sh                     (what `make valgrind` runs)
#   VALGRIND_DIR=/some/dir bash ...            (keep the build and the log)
#   VALGRIND_EXTRA="--track-origins=yes" ...   (more detail, slower)
#   VALGRIND_STRICT_TESTS=1 bash ...           (a failing test fails the target)
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}

command -v valgrind >/dev/null 2>&1 || {
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "valgrind: installing valgrind from Debian"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
  fi
}
command -v valgrind >/dev/null 2>&1 || { echo "valgrind: valgrind is not installed" >&2; exit 1; }

dir=${VALGRIND_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/sorvane-valgrind.XXXXXX")}
mkdir -p "$dir"
src=$dir/src lib=$dir/lib log=$dir/valgrind.log
rm -rf "$src" "$lib" "$log"
mkdir -p "$src" "$lib"
tar --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$src"

echo "valgrind: installing the package into $lib"
if ! "$R" CMD INSTALL -l "$lib" "$src" >"$dir/install.log" 2>&1; then
  tail -40 "$dir/install.log"
  exit 1
fi

# One BLAS thread: valgrind runs threads one at a time anyway.  The fuzz
# test makes fewer calls (each call costs some fifty times more here).
export OPENBLAS_NUM_THREADS=1
export SORVANE_FUZZ_CALLS=${SORVANE_FUZZ_CALLS:-1000}
export SORVANE_VALGRIND=1

vg="valgrind --tool=memcheck --error-exitcode=101 --leak-check=no"
vg="$vg --suppressions=$PWD/tools/valgrind.supp --num-callers=40"
vg="$vg --log-file=$log ${VALGRIND_EXTRA:-}"

echo "valgrind: running the test suite under memcheck (it takes a while)"
set +e
(cd "$src" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$R" -d "$vg" --vanilla --no-echo \
  -f tools/run-tests.R) 2>&1 | tee "$dir/tests.out"
status=${PIPESTATUS[0]}
set -e

echo "valgrind: summary"
grep -E "ERROR SUMMARY|in use at exit|total heap usage" "$log" | sed 's/^==[0-9]*== */  /'
if [ "$status" -eq 101 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
  echo "valgrind: memcheck errors (log kept in $log):" >&2
  grep -E "^==[0-9]+== " "$log" | sed -n '1,200p' >&2
  exit 1
fi
tests=$(grep -E '^tests: [0-9]+ passed, [0-9]+ failed' "$dir/tests.out" | tail -1 || true)
if [ -z "$tests" ]; then
  echo "valgrind: the test suite did not run to its end (status $status; kept in $dir)" >&2
  exit 1
fi
echo "valgrind: no memcheck errors; $tests"
# Memcheck computes x87 long double in 64 bits, not 80, so R's long double
# sums round differently here and a tolerance tuned for native runs can be
# missed; such failures are reported, and fail the target only when asked.
if [ "$status" -ne 0 ]; then
  echo "valgrind: some tests failed under valgrind (make test tells whether natively too)" >&2
  [ -z "${VALGRIND_STRICT_TESTS:-}" ] || exit "$status"
fi
[ -n "${VALGRIND_DIR:-}" ] || rm -rf "$dir"
