#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the whole test suite with the sanitizer runtimes
# preloaded into R.  Fails on a failing test and on any sanitizer report.
#
#   bash tools/sanitize.sh            (what `make sanitize` runs)
#   SANITIZE_DIR=/some/dir bash ...   (keep the build and the logs there)
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
CC_=${CC:-gcc}

dir=${SANITIZE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/sorvane-sanitize.XXXXXX")}
mkdir -p "$dir"
src=$dir/src lib=$dir/lib logs=$dir/logs
rm -rf "$src" "$lib" "$logs"
mkdir -p "$src" "$lib" "$logs"

asan=$("$CC_" -print-file-name=libasan.so)
ubsan=$("$CC_" -print-file-name=libubsan.so)
for f in "$asan" "$ubsan"; do
  [ -e "$f" ] || { echo "sanitize: no sanitizer runtime $f (gcc's libasan/libubsan)" >&2; exit 1; }
done

flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cat >"$dir/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF

# A copy of the working tree, without objects of another build.
tar --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$src"

echo "sanitize: building with -fsanitize=address,undefined into $lib"
# The instrumented library cannot be loaded by an R without the runtime
# preloaded, hence --no-test-load.
if ! R_MAKEVARS_USER="$dir/Makevars" "$R" CMD INSTALL --no-test-load -l "$lib" "$src" \
    >"$logs/install.log" 2>&1; then
  tail -40 "$logs/install.log"
  exit 1
fi
grep -q -- "-fsanitize=address,undefined" "$logs/install.log" ||
  { echo "sanitize: the sanitizer flags did not reach the compiler" >&2; exit 1; }

# R's own allocations are not freed at exit: no leak detection.  Huge
# requests return NULL (R and the C++ code turn that into an error) rather
# than aborting.  Every report ends the process and is also written to a log.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_odr_violation=0:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export OPENBLAS_NUM_THREADS=1
export SORVANE_SANITIZE=1

echo "sanitize: running the test suite under the sanitizers"
status=0
(cd "$src" && LD_PRELOAD="$asan $ubsan" R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
  "$RSCRIPT" tools/run-tests.R) || status=$?

reports=$(find "$logs" -name 'asan.*' -o -name 'ubsan.*' | sort)
if [ -n "$reports" ]; then
  echo "sanitize: sanitizer reports:" >&2
  for f in $reports; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED (build and logs kept in $dir)" >&2
  exit "$status"
fi
echo "sanitize: no sanitizer reports"
[ -n "${SANITIZE_DIR:-}" ] || rm -rf "$dir"
