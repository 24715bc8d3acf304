# Benchmarks of the four profile objectives against their dense kernels.
#
#   Rscript bench/bench.R          (or `make bench`, which installs first)
#   BENCH_LARGE=1 Rscript bench/bench.R     adds n = 4000
#   BENCH_SIZES=500,1000                    other sizes
#   BENCH_REPS=k                            repetitions per timing (default
#                                           by size: 9, 7, 5, 3)
#
# For n = N*T in {500, 1000, 2000} (T = 5) and K = 2 random networks it
#   1. times one evaluation of each `_find` objective (median of several);
#   2. times, on the same matrices, only the dense BLAS/LAPACK kernels that
#      the objective has to perform, with base R (determinant(), solve(),
#      crossprod(), tcrossprod(), %*%) and, for the general inverse, Matrix's
#      solve() of a "dgeMatrix" (dgetrf + dgetri, the same LAPACK calls as
#      the library's inverse; base R's solve(A) goes through dgesv against
#      the identity, a third more flops).  Evaluations and kernels alternate
#      in one loop, so that load from other processes hits both alike;
#   3. measures the peak RSS growth of one evaluation in a fresh child
#      process (VmHWM after resetting it through /proc/self/clear_refs,
#      glibc told to return every block of 64 kB or more to the system at
#      once), as a multiple of one n x n matrix of doubles (8 n^2 bytes);
#   4. times whole pnam() fits against spatialreg's lagsarlm(method =
#      "eigen") (K = 1, fixed effects, n = 1000) and against sna's lnam
#      (K = 2, n = 300), when pnam() is there;
# and prints the table and writes it to bench/RESULTS.md with a description
# of the machine and of the BLAS/LAPACK in use.
#
# Timings on a shared machine are noisy: read the medians, and re-run before
# concluding anything from a single difference.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
targs <- commandArgs(trailingOnly = TRUE)

suppressPackageStartupMessages(library(sorvane))
suppressPackageStartupMessages(requireNamespace("Matrix"))
options(matprod = "blas")  # no NaN scan before each BLAS product

ROUTINES <- c("fixed", "random", "fixed_error", "random_error")

# ---- problem ----------------------------------------------------------------

# A row-normalised random network: every unit has `deg` neighbours.
random_network <- function(n, deg = 10L) {
  j <- t(vapply(seq_len(n), function(i) sample.int(n - 1L, deg), integer(deg)))
  j <- j + (j >= seq_len(n))  # skip the diagonal
  W <- matrix(0, n, n)
  W[cbind(rep(seq_len(n), deg), as.vector(j))] <- 1 / deg
  W
}

make_problem <- function(n, Tn = 5L, seed = 20240607L) {
  set.seed(seed + n)
  N <- n %/% Tn
  W <- list(random_network(n), random_network(n))
  M <- random_network(n)
  X <- cbind(1, matrix(rnorm(n * 2L), n))
  rho <- c(0.3, 0.2)
  S <- diag(n) - rho[1] * W[[1]] - rho[2] * W[[2]]
  y <- solve(S, X %*% c(1, 2, -1) + rnorm(n))[, 1]
  list(n = n, N = N, T = Tn, W = W, M = M, X = X, y = y, rho = rho,
       phi = 0.5, lambda = 0.4)
}

# One evaluation of each objective.
evaluator <- function(P, routine) {
  switch(routine,
    fixed = function() pnam_ll_fixed_find(P$y, P$X, P$W, P$N, P$T, P$rho),
    random = function() pnam_ll_random_find(P$y, P$X, P$W, P$N, P$T, P$rho, P$phi),
    fixed_error = function() pnam_ll_fixed_error_find(P$y, P$X, P$W, P$N, P$T,
                                                      P$rho, P$M, P$lambda),
    random_error = function() pnam_ll_random_error_find(P$y, P$X, P$W, P$N, P$T,
                                                        P$rho, P$phi, P$M, P$lambda))
}

# ---- kernels ----------------------------------------------------------------

dge <- function(A) methods::new("dgeMatrix", Dim = dim(A), x = as.vector(A))
# The general inverse: dgetrf + dgetri.  A fresh factor cache each time, so
# that Matrix cannot reuse an LU of an earlier call.
ginv <- function(Ad) { Ad@factors <- list(); Matrix::solve(Ad) }

# The dense kernels each objective must perform, as one closure over the
# matrices of the same problem.  O(n^3): LU factorisations (determinant),
# general inverses, the products H'H and B B', the LU solve with B.  O(n^2):
# the products of the GLS steps with an n x n matrix (S y, X' A, A (S y) and
# the quadratic forms v' A v), which the objectives must form as well.
kernels <- function(P, routine) {
  n <- P$n
  S <- netfilter(P$W, P$rho)
  Sy <- S %*% P$y
  X <- P$X
  v <- Sy - X %*% qr.coef(qr(X), Sy)  # any residual of the right size
  switch(routine,
    fixed = function() {
      determinant(S)                        # LU of S
      S %*% P$y                             # S y
    },
    random = {
      Oi <- inv_omega(P$phi, P$N, P$T)
      function() {
        determinant(S)                      # LU of S
        S %*% P$y                           # S y
        crossprod(X, Oi)                    # X' Omega_inv
        Oi %*% Sy                           # Omega_inv (S y)
        crossprod(v, Oi)                    # v' Omega_inv (sigma2)
        crossprod(v, Oi)                    # v' Omega_inv (q)
      }
    },
    fixed_error = {
      Ed <- dge(diag(n) - P$lambda * P$M)
      B <- create_B(P$M, P$lambda)
      Bd <- dge(B)
      H <- solve(B)
      L <- crossprod(H)
      function() {
        determinant(S)                      # LU of S
        S %*% P$y                           # S y
        ginv(Ed)                            # inv(I - lambda M)   (create_B)
        ginv(Bd)                            # inv(B)              (ld_B)
        determinant(H)                      # LU of inv(B)        (ld_B)
        ginv(Bd)                            # inv(B)              (create_LAMBDA)
        crossprod(H)                        # H'H                 (create_LAMBDA)
        crossprod(X, L)                     # X' LAMBDA
        L %*% Sy                            # LAMBDA (S y)
        solve(B, v)                         # LU solve with B     (gls_compute_e)
        crossprod(v, L)                     # v' LAMBDA (sigma2)
      }
    },
    random_error = {
      Ed <- dge(diag(n) - P$lambda * P$M)
      B <- create_B(P$M, P$lambda)
      O <- omega_error(P$phi, P$N, P$T, P$M, P$lambda)
      Od <- dge(O)
      Oi <- solve(O)
      function() {
        ginv(Ed)                            # inv(I - lambda M)   (omega_error)
        tcrossprod(B)                       # B B'                (omega_error)
        determinant(O)                      # LU of Omega
        determinant(S)                      # LU of S
        S %*% P$y                           # S y
        ginv(Od)                            # inv(Omega)
        crossprod(X, Oi)                    # X' Omega_inv
        Oi %*% Sy                           # Omega_inv (S y)
        crossprod(v, Oi)                    # v' Omega_inv (sigma2)
        crossprod(v, Oi)                    # v' Omega_inv (q)
      }
    })
}

# ---- timing -----------------------------------------------------------------

elapsed <- function(f) {
  t1 <- Sys.time()
  f()
  as.numeric(Sys.time() - t1, units = "secs")
}

# Medians of alternating timings of the functions in `fs`, after one warm-up.
alternate <- function(fs, reps) {
  for (f in fs) f()
  times <- vapply(seq_len(reps), function(i) vapply(fs, elapsed, 0), numeric(length(fs)))
  apply(matrix(times, nrow = length(fs)), 1, stats::median)
}

dgemm_gflops <- function(n, reps = 3L) {
  a <- matrix(stats::rnorm(n * n), n)
  b <- matrix(stats::rnorm(n * n), n)
  t <- alternate(list(function() a %*% b), reps)
  2 * n^3 / t / 1e9
}

# ---- memory -----------------------------------------------------------------

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, paste0(field, ":"))]))
}

# In a child: peak RSS growth (bytes) of one evaluation.  A first evaluation
# warms BLAS up (its buffers grow with the problem), then the high-water mark
# is reset and a second evaluation measured.
child_memory <- function(routine, n) {
  P <- make_problem(n)
  f <- evaluator(P, routine)
  f()
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  f()
  (status_kb("VmHWM") - base) * 1024
}

peak_growth <- function(routine, n) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c(shQuote(file.path(bench_dir, "bench.R")),
                                             "--memory", routine, n),
                                  stdout = TRUE, stderr = FALSE,
                                  env = c("MALLOC_MMAP_THRESHOLD_=65536",
                                          "MALLOC_TRIM_THRESHOLD_=0")))
  as.numeric(utils::tail(out, 1))
}

if (length(targs) >= 3 && targs[1] == "--memory") {
  cat(child_memory(targs[2], as.integer(targs[3])), "\n")
  quit(save = "no")
}

# ---- whole fits -------------------------------------------------------------

has_pnam <- function() exists("pnam", envir = asNamespace("sorvane"), inherits = FALSE)

fit_comparisons <- function() {
  if (!has_pnam()) {
    return(list(note = "pnam() is not part of the installed package yet: whole fits not compared."))
  }
  compare_fits()
}

compare_fits <- function() {
  list(note = "whole fits: not written yet.")
}

# ---- notes for RESULTS.md -----------------------------------------------------

NOTES <- character()

# ---- machine ----------------------------------------------------------------

machine <- function() {
  cpu <- tryCatch(unique(sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE))),
                  error = function(e) NA_character_)
  mem <- tryCatch(sub("^MemTotal:\\s*", "", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)),
                  error = function(e) NA_character_)
  threads <- Sys.getenv("OPENBLAS_NUM_THREADS", Sys.getenv("OMP_NUM_THREADS", "(default: one per core)"))
  c(CPU = paste(cpu, collapse = ", "),
    cores = parallel::detectCores(),
    memory = mem,
    OS = utils::sessionInfo()$running,
    R = R.version.string,
    BLAS = extSoftVersion()[["BLAS"]],
    LAPACK = paste(La_library(), "(LAPACK", La_version(), ")"),
    `BLAS threads` = threads,
    Armadillo = paste("RcppArmadillo", as.character(utils::packageVersion("RcppArmadillo"))),
    sorvane = paste(as.character(utils::packageVersion("sorvane")), "from", find.package("sorvane")))
}

# ---- main -------------------------------------------------------------------

sizes <- c(500L, 1000L, 2000L)
if (nzchar(Sys.getenv("BENCH_SIZES"))) sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES"), ",")[[1]])
if (nzchar(Sys.getenv("BENCH_LARGE")) && Sys.getenv("BENCH_LARGE") != "0") sizes <- c(sizes, 4000L)
reps_for <- function(n) {
  r <- Sys.getenv("BENCH_REPS")
  if (nzchar(r)) return(as.integer(r))
  if (n <= 500) 9L else if (n <= 1000) 7L else if (n <= 2000) 5L else 3L
}

info <- machine()
cat("sorvane benchmarks\n")
for (k in names(info)) cat(sprintf("  %-13s %s\n", paste0(k, ":"), info[[k]]))
cat("\n")

rows <- list()
for (n in sizes) {
  P <- make_problem(n)
  gf <- dgemm_gflops(n)
  for (routine in ROUTINES) {
    t <- alternate(list(evaluator(P, routine), kernels(P, routine)), reps_for(n))
    mem <- peak_growth(routine, n)
    row <- data.frame(routine = paste0("pnam_ll_", routine, "_find"), n = n,
                      s_eval = t[1], s_kernels = t[2], ratio = t[1] / t[2],
                      dgemm_gflops = gf, peak_rss_n2 = mem / (8 * n^2))
    rows[[length(rows) + 1L]] <- row
    cat(sprintf("%-28s n=%-5d %9.4f s/eval %9.4f s kernels  ratio %5.2f  DGEMM %5.1f GFLOP/s  peak RSS %5.2f x 8n^2\n",
                row$routine, n, row$s_eval, row$s_kernels, row$ratio, gf, row$peak_rss_n2))
  }
  rm(P)
  invisible(gc())
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL

cat("\nwhole fits\n")
fits <- fit_comparisons()
if (!is.null(fits$note)) cat(" ", fits$note, "\n")
if (!is.null(fits$table)) print(fits$table, row.names = FALSE)

# ---- RESULTS.md -------------------------------------------------------------

fmt <- function(x, d) formatC(x, format = "f", digits = d)
md <- c(
  "# Benchmarks",
  "",
  sprintf("Generated by `make bench` (bench/bench.R) on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "",
  "## Machine",
  "",
  paste0("- ", names(info), ": ", info),
  "",
  "## Profile objectives against their dense kernels",
  "",
  "K = 2 random row-normalised networks (10 neighbours per unit), T = 5, N = n/5, p = 3 regressors.",
  "*s/eval*: median seconds of one evaluation of the objective through its exported R function;",
  "*s kernels*: median seconds of only the BLAS/LAPACK kernels that objective must perform, run",
  "from R on the same matrices (LU factorisations through `determinant()`, general inverses",
  "through Matrix's `solve()` of a `dgeMatrix` = dgetrf + dgetri, `crossprod()`/`tcrossprod()`",
  "for H'H and B B', `solve(B, r)` for the LU solve, `%*%`/`crossprod()` for the O(n^2) GLS",
  "products with the n x n matrices); evaluations and kernels alternate in one loop.",
  "*DGEMM*: GFLOP/s of one n x n DGEMM in the same run.",
  "*peak RSS*: growth of the resident set during one evaluation, in units of one n x n matrix",
  "of doubles (8 n^2 bytes), measured in a fresh R process.",
  "",
  "| routine | n | s/eval | s kernels | ratio | DGEMM GFLOP/s | peak RSS / 8n^2 |",
  "|---|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s | %s | %s | %s |", tab$routine, tab$n, fmt(tab$s_eval, 4),
          fmt(tab$s_kernels, 4), fmt(tab$ratio, 2), fmt(tab$dgemm_gflops, 1), fmt(tab$peak_rss_n2, 2)),
  "")
if (!is.null(fits$md)) md <- c(md, fits$md, "")
if (!is.null(fits$note)) md <- c(md, "## Whole fits", "", fits$note, "")
md <- c(md, NOTES)
writeLines(md, file.path(bench_dir, "RESULTS.md"))
cat("\nwrote", file.path(bench_dir, "RESULTS.md"), "\n")
