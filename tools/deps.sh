#!/usr/bin/env bash
# Installs what the package, its tests and its benchmarks need on a fresh
# Debian machine with R: Debian's r-cran-* packages first, CRAN for anything
# Debian lacks, OpenBLAS as R's BLAS/LAPACK, and pandoc and qpdf for the vignette.
set -euo pipefail

# R package name -> Debian package name
pkgs="Rcpp:r-cran-rcpp RcppArmadillo:r-cran-rcpparmadillo testthat:r-cran-testthat
Matrix:r-cran-matrix numDeriv:r-cran-numderiv spdep:r-cran-spdep
spatialreg:r-cran-spatialreg sna:r-cran-sna plm:r-cran-plm
future:r-cran-future future.apply:r-cran-future.apply progressr:r-cran-progressr
generics:r-cran-generics bdsmatrix:r-cran-bdsmatrix maxLik:r-cran-maxlik
stringi:r-cran-stringi stringr:r-cran-stringr spam:r-cran-spam dotCall64:r-cran-dotcall64
splm:r-cran-splm RcppEigen:r-cran-rcppeigen RSpectra:r-cran-rspectra SDPDmod:r-cran-sdpdmod
broom:r-cran-broom modelsummary:r-cran-modelsummary knitr:r-cran-knitr rmarkdown:r-cran-rmarkdown"
[ -n "${SORVANE_EXTRA_DEPS:-}" ] && pkgs="$pkgs $SORVANE_EXTRA_DEPS"

# the R packages among the arguments that do not load, checked in one R
# process (an R start-up per package makes a run with nothing to do slow)
missing_of() {
  [ $# -gt 0 ] || return 0
  Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' "$@" 2>/dev/null
}

names=() apt_pkgs=()
for pair in $pkgs; do names+=("${pair%%:*}"); done
read -r -a missing_r <<< "$(missing_of "${names[@]}")"
for pair in $pkgs; do
  r=${pair%%:*} deb=${pair#*:}
  for m in "${missing_r[@]}"; do [ "$m" = "$r" ] && apt_pkgs+=("$deb"); done
done
if ! dpkg -s libopenblas0-pthread >/dev/null 2>&1; then apt_pkgs+=(libopenblas0-pthread); fi
command -v pandoc >/dev/null 2>&1 || apt_pkgs+=(pandoc)
# R CMD check --as-cran of a package with a vignette needs qpdf
command -v qpdf >/dev/null 2>&1 || apt_pkgs+=(qpdf)

if [ ${#apt_pkgs[@]} -gt 0 ]; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "deps: installing from Debian: ${apt_pkgs[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # one at a time, so that a package Debian lacks does not stop the rest
    for p in "${apt_pkgs[@]}"; do
      apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$p" >/dev/null || echo "deps: Debian has no $p"
    done
  else
    echo "deps: not root or no apt-get; skipping Debian packages: ${apt_pkgs[*]}"
  fi
fi

read -r -a still <<< "$(missing_of "${missing_r[@]}")"
if [ ${#still[@]} -gt 0 ]; then
  Rscript "$(dirname "$0")/cran-install.R" "${still[@]}"
fi
absent=$(missing_of Rcpp RcppArmadillo testthat Matrix numDeriv future future.apply generics)
[ -z "$absent" ] || { echo "deps: required packages missing: $absent" >&2; exit 1; }
