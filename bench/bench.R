# Benchmarks of the four profile objectives against their dense kernels.
#
#   Rscript bench/bench.R          (or `make bench`, which installs first)
#   BENCH_LARGE=1 Rscript bench/bench.R     adds n = 4000
#   BENCH_SIZES=500,1000                    other sizes
#   BENCH_MALLOC=default                    time with glibc's default malloc
#                                           settings (see "main" below)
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

# k nearest neighbours of N random points, row-normalised (N x N).
knn_network <- function(N, k) {
  xy <- matrix(stats::runif(2 * N), N)
  D <- as.matrix(stats::dist(xy))
  diag(D) <- Inf
  w <- t(apply(D, 1, function(r) as.numeric(rank(r, ties.method = "first") <= k)))
  w / rowSums(w)
}

# Whole fits against the peers, on the data each needs; only the fitting
# calls are timed (pnam() builds its own frame; the peers get the
# within-transformed stacked panel and the stacked network kron(I_T, w)
# ready-made, as in the package's agreement tests).
compare_fits <- function(reps = as.integer(Sys.getenv("BENCH_FIT_REPS", "3"))) {
  rows <- list()
  add <- function(problem, peer, t, target, fit, est) {
    rows[[length(rows) + 1L]] <<- data.frame(
      problem = problem, peer = peer, s_pnam = t[1], s_search = t[3], s_peer = t[2],
      speedup = t[2] / t[1], target = target,
      evaluations = fit$optim$evaluations, max_abs_diff_rho = est)
  }

  if (requireNamespace("spatialreg", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)) {
    set.seed(7001)
    N <- 200L; Tn <- 5L
    w <- knn_network(N, 5L)
    d <- pnam_simulate(N, Tn, W = w, rho = 0.4, beta = c(1, -0.5))
    fr <- pnam_frame(y ~ x1 + x2, d, W = w)
    lw <- spdep::mat2listw(kronecker(diag(Tn), w), style = "W")
    df <- data.frame(y = fr$y, fr$X)
    f_p <- function() pnam(y ~ x1 + x2, d, W = w, engine = "dense")
    f_q <- function() spatialreg::lagsarlm(y ~ x1 + x2 - 1, data = df, listw = lw, method = "eigen")
    f_s <- function() pnam(y ~ x1 + x2, d, W = w, engine = "dense", se = FALSE)
    t <- alternate(list(f_p, f_q, f_s), reps)
    fp <- f_p(); fq <- f_q()
    add("K = 1 fixed-effects lag, N = 200, T = 5 (n = 1000)", "spatialreg::lagsarlm(method = \"eigen\")",
        t, ">= 1", fp, abs(fp$theta[["rho"]] - fq$rho))
  }
  if (requireNamespace("sna", quietly = TRUE)) {
    set.seed(7002)
    N <- 60L; Tn <- 5L; n <- N * Tn
    w1 <- knn_network(N, 2L); w2 <- knn_network(N, 5L)
    d <- pnam_simulate(N, Tn, W = list(w1, w2), rho = c(0.3, 0.3), beta = c(1, -1))
    fr <- pnam_frame(y ~ x1 + x2, d, W = list(a = w1, b = w2))
    W1 <- array(0, c(2L, n, n))
    W1[1, , ] <- kronecker(diag(Tn), w1)
    W1[2, , ] <- kronecker(diag(Tn), w2)
    f_p <- function() pnam(y ~ x1 + x2, d, W = list(a = w1, b = w2), engine = "dense")
    f_q <- function() sna::lnam(fr$y, fr$X, W1 = W1)
    f_s <- function() pnam(y ~ x1 + x2, d, W = list(a = w1, b = w2), engine = "dense", se = FALSE)
    t <- alternate(list(f_p, f_q, f_s), reps)
    fp <- f_p(); fq <- f_q()
    add("K = 2 fixed-effects lag, N = 60, T = 5 (n = 300)", "sna::lnam", t, ">= 20", fp,
        max(abs(unname(fp$theta) - as.numeric(fq$rho1))))
    # the same problem through pnam()'s default engine: with N x N networks
    # "auto" takes the structured engine
    f_a <- function() pnam(y ~ x1 + x2, d, W = list(a = w1, b = w2))
    f_as <- function() pnam(y ~ x1 + x2, d, W = list(a = w1, b = w2), se = FALSE)
    t2 <- alternate(list(f_a, f_q, f_as), reps)
    fa <- f_a()
    add("K = 2 fixed-effects lag, N = 60, T = 5 (n = 300), default engine (structured)", "sna::lnam",
        t2, ">= 20", fa, max(abs(unname(fa$theta) - as.numeric(fq$rho1))))
  }
  if (!length(rows)) return(list(note = "spatialreg/spdep and sna are not installed: whole fits not compared."))
  tab <- do.call(rbind, rows)
  md <- c("## Whole fits", "",
          "Median seconds of whole fits (pnam() with engine = \"dense\" unless the row names the default engine, standard errors included; the peer with its defaults),",
          "alternating, after one warm-up each; *speedup* = peer time / pnam() time; *s search only*: pnam(se = FALSE),",
          "the fit without the Hessian; *evaluations*: objective evaluations of pnam()'s search.",
          "",
          "| problem | peer | s pnam() | s search only | s peer | speedup | target | evaluations | max abs diff of rho |",
          "|---|---|---:|---:|---:|---:|---:|---:|---:|",
          sprintf("| %s | %s | %.3f | %.3f | %.3f | %.2f | %s | %d | %.1e |", tab$problem, tab$peer,
                  tab$s_pnam, tab$s_search, tab$s_peer, tab$speedup, tab$target, tab$evaluations,
                  tab$max_abs_diff_rho))
  list(table = tab, md = md)
}

# ---- notes for RESULTS.md -----------------------------------------------------

NOTES <- c(
"## Reading the table",
"",
"**Kernels of each objective** (flops for n x n; the GLS products with an n x n matrix are O(n^2) and",
"included in *s kernels* as well):",
"",
"| objective | kernels timed | flops |",
"|---|---|---:|",
"| fixed | LU of S | 0.67 n^3 |",
"| random | LU of S; X' Omega_inv, Omega_inv (S y), two v' Omega_inv v | 0.67 n^3 |",
"| fixed_error | inverse of I - lambda M; inverse of B (for logdet(inv(B))); LU of inv(B); inverse of B again (inside create_LAMBDA); H'H; LU solve with B; LU of S | 9.3 n^3 |",
"| random_error | inverse of I - lambda M; B B'; LU of Omega; inverse of Omega; LU of S | 6.3 n^3 |",
"",
"The error-model objectives do less than their kernels: the inverse of B is the same matrix for",
"logdet(inv(B)) and for LAMBDA = H'H, so it is computed once (7.3 n^3), and the LU factorisation",
"with which both the log-determinant and the inverse of Omega begin is done once (5.7 n^3).  Their",
"ratios are therefore expected near 0.8 and 0.9.  All values are the same to the last bit as with",
"separate computations (same LAPACK calls on the same matrices).",
"",
"**Noise.** The machine has 2 cores and is shared with other processes while the benchmark runs:",
"the DGEMM column shows how much of it the run got (about 43 GFLOP/s on an idle machine).",
"Evaluations and kernels alternate, so load hits both; single ratios can still be off by 0.1-0.2,",
"re-run before concluding.",
"",
"**Page faults.** On this (virtual) machine the first touch of fresh memory costs 11-15 us per",
"4 KiB page: about 25 ms for one n x n matrix at n = 1000, more than its LU factorisation.  The",
"first version of the objectives allocated 2 to 4 fresh n x n blocks per evaluation (S and the",
"copy its log-determinant made, Omega_inv, the inverses and their copies), which glibc returned to",
"the system at the end of each call, so every evaluation paid the faults again: the ratios were",
"1.5 to 2.5 for fixed and random at n = 1000 and 2000.  Now",
"",
"- log-determinants and inverses of matrices that are not needed afterwards are taken in their own",
"  storage (no copy), after the GLS steps, which neither depend on them nor can be affected by them;",
"- Armadillo's blocks of 4 MiB and more are mapped on their own, 2 MiB-aligned, with transparent",
"  huge pages advised, and unmapped when freed: one fault per 2 MiB (8 MB zeroed in about 1.5 ms),",
"  whatever glibc does with its heap;",
"- netfilter writes the identity together with the first term and subtracts two networks per pass",
"  (one pass over S for K = 2 instead of three), and omega_error adds phi kron(J_T, I_N) without an",
"  integer division per element (about 10 ms at n = 1000);",
"- the error models share the inverse of B and the LU of Omega (above).",
"",
"Base R's kernels allocate in R's heap (`determinant()` copies S, `solve()` its result), and",
"whether that memory is fresh depends on glibc and on R's garbage collector: with glibc's",
"defaults it often is, and *s kernels* then includes thousands of page faults.  The timings",
"therefore run in a child R with glibc told to keep freed memory (see the Machine section), so",
"that the kernels run at their best, without faults, while each evaluation of an objective still",
"maps (and zeroes) its own n x n blocks afresh; `BENCH_MALLOC=default` times with glibc's",
"defaults.  Blocks above glibc's limit of 32 MiB (n = 4000 with `BENCH_LARGE=1`) are mapped",
"afresh on the R side too.",
"",
"**Peak memory** (in n x n matrices of doubles), what is alive at the peak:",
"",
"- fixed, 1: S (before: 2, S and the copy for its log-determinant);",
"- random, 2: Omega_inv and S (before: 3);",
"- fixed_error, 5: the private copy of M that the call wrapper makes (one private copy per",
"  argument is the routine's contract), S, B, H = inv(B) and LAMBDA while LAMBDA = H'H is formed.",
"  B is needed by the LU solve of the residual, LAMBDA by the GLS steps, H is the operand of H'H,",
"  and S is needed by the GLS steps, which take the filter itself, not S y;",
"- random_error, 3: the copy of M, Omega (inverted in place into Omega_inv) and S (before: 4).",
"",
"Network matrices of double storage are read in place; the LAPACK workspaces are O(n).  The",
"measured growth exceeds these counts by up to 5%: the library's blocks are mapped in whole",
"2 MiB pages.",
"",
"## Whole fits: where the time goes",
"",
"A pnam() fit is its model frame, the search and the Hessian for the standard errors (compare",
"*s pnam()* with *s search only*).",
"",
"- The search takes 19 objective evaluations for K = 1 (optimize()) and about 50 for K = 2",
"  (nlminb() to a relative tolerance of 1e-10, its gradients by finite differences), one LU of S",
"  each.",
"- The Hessian is numDeriv's Richardson-extrapolated one (r = 2) of the full log-likelihood in all",
"  p parameters: 1 + 2r(p + p(p-1)/2) evaluations, 41 for K = 1 (rho, two betas, sigma2) and 61",
"  for K = 2.  Each evaluation builds S in R (netfilter() returns the n x n matrix), passes it",
"  through two more calls (each makes its private copy) and factorises it.  At n = 1000 that is",
"  most of the fit, and it is why the K = 1 fit is slower than lagsarlm(method = \"eigen\"), which",
"  computes the eigenvalues of W once, then evaluates its likelihood in O(n) per step and its",
"  variance analytically.",
"- lnam (K = 2) runs BFGS on the full likelihood with dense n x n algebra in R.",
"- At n = 300 an LU takes about 1 ms, and OpenBLAS's two threads cost more than they gain when",
"  the other core is busy: on the loaded machine the K = 2 search took 0.087 s with",
"  OPENBLAS_NUM_THREADS=1 and 0.38 s with two threads (lnam: 4.1 s and 5.9 s).",
"",
"Proposed fix, in the Hessian code (R/fit.R): the log-likelihood depends on the network",
"coefficients only through logdet(S(rho)) and S y = y - sum_k rho_k W_k y.  With the K vectors",
"W_k y computed once, the quadratic part costs O(n p) per evaluation, and logdet(S(rho)) can be",
"memoised by rho: numDeriv's points use only 1 + 2r distinct rho for K = 1 (5 instead of 41",
"factorisations) and 1 + 6r for K = 2 (13 instead of 61).  logdet(S) alone is exactly",
"`pnam_ll_fixed(netfilter(W, rho), 1, numeric(0), 0, 0)` (h = 0, no quadratic term).  A",
"prototype of this for the fixed-effects lag model cut the Hessian from 7.7 s to 0.7 s (K = 1,",
"n = 1000) and from 1.2 s to 0.17 s (K = 2, n = 300) on the loaded machine, the entries",
"agreeing to 1e-6 relative.  The same memoisation applies to phi and lambda, whose n x n parts",
"(Omega, its inverse and log-determinant; B, LAMBDA and logdet(inv(B))) depend on them alone.",
"Analytic second derivatives (-tr(S^-1 W_k S^-1 W_l) for",
"the network coefficients, closed forms for beta and sigma2) would need one inverse of S in all.")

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
    `glibc malloc` = if (Sys.getenv("BENCH_MALLOC") == "kept") "freed memory kept (MALLOC_MMAP_THRESHOLD_=32 MiB, MALLOC_TRIM_THRESHOLD_=16 GiB)" else "defaults",
    Armadillo = paste("RcppArmadillo", as.character(utils::packageVersion("RcppArmadillo"))),
    sorvane = paste(as.character(utils::packageVersion("sorvane")), "from", find.package("sorvane")))
}

# ---- main -------------------------------------------------------------------

# The timings run in a child R whose glibc keeps freed memory for reuse
# (large blocks up to its limit of 32 MiB from the heap, no trimming), so
# that base R's kernels, which allocate in R's heap (determinant() copies
# its matrix), run without page faults, as in a warmed-up session; the
# library maps its own n x n blocks either way.  BENCH_MALLOC=default keeps
# glibc's defaults.
KEEP <- c("MALLOC_MMAP_THRESHOLD_=33554432", "MALLOC_TRIM_THRESHOLD_=17179869184")
if (Sys.getenv("BENCH_MALLOC") == "" && file.exists("/proc/self/status")) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(bench_dir, "bench.R")), targs),
                    env = c(KEEP, "BENCH_MALLOC=kept"))
  quit(save = "no", status = status)
}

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
big <- tab[tab$n >= 1000, ]
md <- c(md, "## Targets in this run", "",
        if (nrow(big)) sprintf("- Each evaluation at most 1.25 times its kernels for n >= 1000: %s (largest ratio %.2f, %s at n = %d).",
                if (all(big$ratio <= 1.25)) "met" else "missed", max(big$ratio),
                big$routine[which.max(big$ratio)], big$n[which.max(big$ratio)]),
        "- Peak memory within the n x n matrices the computation needs: see *Peak memory* below.",
        sprintf("- BLAS/LAPACK: %s.", info[["LAPACK"]]))
if (!is.null(fits$table)) {
  ft <- fits$table
  md <- c(md, sprintf("- Whole fit, %s, against %s: speedup %.2f, target %s: %s.", ft$problem, ft$peer, ft$speedup, ft$target,
                      ifelse(ft$speedup >= as.numeric(sub(">= ", "", ft$target)), "met",
                             "missed (see *Whole fits: where the time goes*)")))
}
md <- c(md, "")
if (!is.null(fits$md)) md <- c(md, fits$md, "")
if (!is.null(fits$note)) md <- c(md, "## Whole fits", "", fits$note, "")
md <- c(md, NOTES)
writeLines(md, file.path(bench_dir, "RESULTS.md"))
cat("\nwrote", file.path(bench_dir, "RESULTS.md"), "\n")
