#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran --no-manual on the tarball, in a
# temporary directory.  Fails on any ERROR or WARNING and on any NOTE other
# than the CRAN incoming feasibility check, whose findings (new submission,
# maintainer) come from CRAN's servers and cannot be cleared offline.
#
#   bash tools/check.sh              (what `make check` runs)
#   CHECK_DIR=/some/dir bash ...     (keep the tarball and sorvane.Rcheck there)
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}

dir=${CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/sorvane-check.XXXXXX")}
mkdir -p "$dir"
rm -rf "$dir/pkg" "$dir"/sorvane_*.tar.gz "$dir/sorvane.Rcheck"
mkdir -p "$dir/pkg/sorvane"
tar --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$dir/pkg/sorvane"

cd "$dir"
echo "check: R CMD build"
"$R" CMD build pkg/sorvane >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls sorvane_*.tar.gz)

# Offline: no look-ups on CRAN's servers and no query of a time server
# (the time check only ever yields a NOTE that it could not reach one).
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
# Drop the debug information from the installed shared object (R's default
# -g puts several megabytes of it there, which the installed-size check
# counts) but keep its symbol table, which the compiled-code check reads.
export _R_SHLIB_STRIP_=true
export R_STRIP_SHARED_LIB="strip --strip-debug"
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

echo "check: R CMD check --as-cran --no-manual $tarball"
status=0
"$R" CMD check --as-cran --no-manual "$tarball" || status=$?

log=sorvane.Rcheck/00check.log
[ -f "$log" ] || { echo "check: no check log" >&2; exit 1; }
summary=$(grep -E '^Status:' "$log" || true)
notes=$(sed -n 's/^Status:.* \([0-9][0-9]*\) NOTEs*.*/\1/p' "$log")
notes=${notes:-0}
allowed=$(grep -cE '^\* checking CRAN incoming feasibility \.\.\. NOTE' "$log" || true)
echo "check: $summary (allowed notes: $allowed)"
if [ "$status" -ne 0 ] || grep -qE '^Status:.*(ERROR|WARNING)' "$log" ||
   [ "$notes" -gt "$allowed" ]; then
  echo "check: FAILED (see $dir/$log)" >&2
  exit 1
fi
[ -n "${CHECK_DIR:-}" ] || rm -rf "$dir"
