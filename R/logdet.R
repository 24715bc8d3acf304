# Log-determinants of the N x N matrix families of the structured engine,
# exact or approximate, behind one setup function:
#
#   fam <- .ld_setup(L, N, sparse, symmetric, logdet, control)
#   .ld_evaluate(fam, d, coef)      ln|det(d I + sum_k coef_k L_k)|
#
# `fam` offers the interface of .st_family() (logdet(d, coef), factor(d, coef)
# for symmetric families, route) plus `approximate` (TRUE/FALSE) and
# `accuracy(d, coef)`, so the engine does not know which route ran.
#
# ---- the approximate route: stochastic Lanczos quadrature ----------------------
#
# For a symmetric positive definite B, ln det B = tr ln B, and for a probe z
# the quadratic form z' ln(B) z is the integral of ln against the spectral
# measure of B seen from z; m steps of the Lanczos process started at z give
# its m-point Gauss rule, ||z||^2 sum_i tau_i ln(theta_i) (theta_i the
# eigenvalues of the Lanczos tridiagonal matrix, tau_i the squared first
# components of its eigenvectors).  Averaged over p Rademacher probes this
# estimates tr ln B (Hutchinson).  Which B:
# - symmetric families (symmetric networks, I + T phi A A'): the member;
# - networks that become symmetric after a diagonal similarity
#   D^(1/2) W D^(-1/2), D = the number of links of each unit (row-normalised
#   binary contiguities, lattices, symmetrised nearest neighbours): the
#   symmetrised member, whose determinant is the same;
# - any other network: the Gram matrix S'S, ln|det S| = ln det(S'S) / 2,
#   applied as S'(S v), so that S'S is never formed.
# With a single symmetric(ised) matrix L the Krylov space of d I + c L is that
# of L whatever (d, c): one Lanczos run per probe, made once, serves every
# parameter value, and an evaluation costs O(p m).  Otherwise each evaluation
# runs the p Lanczos processes.  The probes run as blocks: a step is one
# sparse product with an N x g block of probes (compiled, in Matrix) and
# column-wise vectorised arithmetic for the recurrence coefficients of all
# g probes; g is as large as keeps the block within 32 MB (see .ld_blocks()).
#
# No reorthogonalisation.  In floating point the Lanczos vectors lose their
# orthogonality once a Ritz value converges, and converged Ritz values come
# back as near copies.  The tridiagonal matrix the recurrence computes is
# nevertheless, to rounding, the exact Lanczos matrix of a measure whose
# nodes cluster within a small multiple of the machine epsilon times ||B||
# around the eigenvalues of B, with the probe's weights shared among each
# cluster (Greenbaum, 1989): the Gauss rule it gives integrates f against
# that measure, which differs from the probe's spectral measure by rounding
# only; a copy of a converged Ritz value takes part of its weight, not an
# extra weight.  The quantity estimated here, a quadratic form z' f(B) z,
# needs nothing more, whereas full reorthogonalisation would keep all m
# vectors (m times the memory of the three the recurrence holds) and cost
# O(N g m) more work per step.  What this means for the bound is stated
# with it below.
#
# The probes are drawn once per fit from a generator seeded locally (the
# user's random number stream is saved and restored) and the number of steps
# is fixed, so the estimate is a smooth, deterministic function of the
# parameters, which the optimiser and the numerical Hessian need.
#
# Control variates: writing B = d0 (I + E), the first two terms of
# ln det(I + E) = tr E - tr E^2 / 2 + ... are exact traces of the fixed
# matrices (tr G_a and tr G_a G_b, computed once), and only the remainder
# f(x) = ln x - ln d0 - (x/d0 - 1) + (x/d0 - 1)^2 / 2 is estimated.  The
# Gauss rule integrates the quadratic part exactly, so this just replaces the
# probes' noisy traces of E and E^2 by the true ones; the variance left is
# that of the cubic and higher terms.
#
# Error bound (reported by accuracy(), in units of ln|det|): the Monte-Carlo
# standard error (standard deviation of the per-probe estimates / sqrt(p)),
# an estimate of the error of Hutchinson's estimator with these probes, plus
# a truncation bound on the difference between the Gauss rules and the
# quadratic forms z' ln(B) z they approximate.  The truncation bound is a
# posteriori: for ln (and ln(1 + g x)) the Gauss rule lies above the quadratic
# form and the Gauss-Radau rule with a node below the spectrum lies below it
# (the signs of the derivatives in the remainder formulas), so the gap
# between the two rules, which the Lanczos recurrence gives at the cost of
# one more small eigenproblem per probe, bounds the error.  It needs a
# rigorous lower bound a > 0 of the spectrum of B: the largest of Gershgorin's
# bound on the member, d - sum_k |c_k| ||L_k||, a bound from the caller
# (I + T phi A A' >= I), and for the Gram matrix Johnson's bound
# sigma_min(S) >= min_i |s_ii| - (r_i + c_i) / 2 and
# d^2 (1 - sqrt(||A||_1 ||A||_inf))^2 with A = I - S / d.  Where the a priori
# bound 2 N E_{2m-1} (E_k the error of the best polynomial approximation of ln
# of degree k on [a, b], from Bernstein ellipses) is smaller, it is taken.
# The bracket is a theorem for the measure whose Gauss rule the recurrence
# computes; without reorthogonalisation that is the probe's spectral measure
# up to rounding (above), so the bound covers the truncation error up to
# rounding, not provably more: rounding (about N times the machine epsilon
# of the terms) is not part of the bound.  Checked on the test networks
# after 50 steps, where the Lanczos vectors' inner products reach 0.4: the
# error against the probes' exact quadratic forms stays within the bound
# plus 1e-10 (tests/testthat/test-logdet.R).  Where no
# rigorous a > 0 is known (a filter near the edge of its invertible region),
# a = 0.9 times the smallest Ritz value, the larger of the two bounds is
# reported, and the bound is flagged as estimated.

.ld_defaults <- list(probes = NULL, steps = 50L, seed = 20260L)

# Default number of probes: 30, and for N > 100,000 fewer, down to 10, keeping
# N p >= 3e6: the Monte-Carlo error of the estimated coefficients falls like
# 1 / sqrt(N p), while every probe costs a pass over N-vectors per step.
.ld_default_probes <- function(N) as.integer(max(10, min(30, ceiling(3e6 / N))))

# ---- setup and evaluation -----------------------------------------------------

# `logdet`: "exact", "approximate" or "auto" (exact unless the predicted
# Cholesky fill is too large; see .ld_auto()).  `control`: probes, steps,
# seed of the approximate route.
.ld_setup <- function(L, N, sparse, symmetric = FALSE,
                      logdet = c("auto", "exact", "approximate"),
                      control = list(), lower = NULL) {
  logdet <- match.arg(logdet)
  # progress (progressr) of the set-up, finished when it returns: the choice
  # of the route, then its analysis or the probes' Lanczos runs
  p <- progressr::progressor(steps = 1L)
  p(amount = 0, message = sprintf("log-determinants, N = %d: set-up", N))
  control <- control[!vapply(control, is.null, logical(1))]
  ctl <- utils::modifyList(.ld_defaults, control[intersect(names(control), names(.ld_defaults))])
  if (is.null(ctl$probes)) ctl$probes <- .ld_default_probes(N)
  if (ctl$probes < 2)
    stop("the approximate log-determinant needs at least 2 probe vectors (control$logdet_probes)",
         call. = FALSE)
  if (logdet == "auto") {
    logdet <- if (sparse && .ld_auto(L, N)$approximate) "approximate" else "exact"
  }
  if (logdet == "exact") {
    # a network that is symmetric after a diagonal similarity (row-normalised
    # contiguities and lattices) has the determinant of its symmetrised form,
    # which sparse Cholesky factorises many times faster than sparse LU
    if (sparse && !symmetric && length(L)) {
      Ls <- lapply(L, .st_as_sparse)
      if (!all(vapply(Ls, Matrix::isSymmetric, logical(1), tol = 0))) {
        Ls <- .ld_symmetrise(Ls)
        if (!is.null(Ls)) {
          fam <- .st_family(Ls, N, TRUE, symmetric = TRUE)
          fam$factor <- NULL
          fam$route <- "sparse Cholesky of the diagonally symmetrised filter"
          fam$approximate <- FALSE
          fam$accuracy <- function(d, coef) c(se = 0, truncation = 0, estimated = 0)
          return(fam)
        }
      }
    }
    fam <- .st_family(L, N, sparse, symmetric = symmetric)
    fam$approximate <- FALSE
    fam$accuracy <- function(d, coef) c(se = 0, truncation = 0, estimated = 0)
    return(fam)
  }
  p(amount = 0, message = sprintf("log-determinants, N = %d: %d probes", N, ctl$probes))
  .ld_slq_family(L, N, symmetric = symmetric, probes = ctl$probes,
                 steps = ctl$steps, seed = ctl$seed, lower = lower)
}

.ld_evaluate <- function(fam, d, coef) fam$logdet(d, coef)

# ---- the auto rule ---------------------------------------------------------------
#
# The cost of the exact route is that of a Cholesky factorisation of the
# symmetrised pattern (or of the Gram matrix, fuller still): its fill nnz(L)
# (memory, 8 bytes per entry) and its flops sum_j colcount_j^2.  For
# N <= .ld_sample_size the symbolic analysis of the whole pattern gives them.
# For larger N the factorisation itself could exhaust memory (the pattern of a
# random graph fills in almost completely), so they are predicted from two
# breadth-first balls of the network, of s and s/2 units: the fill per
# column f(s) grows like a small power of s on a geography (a two-dimensional
# nested-dissection fill grows like log s) and faster on a graph without
# low-dimensional layout; f(N) = f(s) (N/s)^g with g the growth exponent
# measured between the two balls (clamped to [0, 1]).  Balls of a graph
# without layout are nearly trees, whose fill says little about the whole, so
# the prediction is also bounded below by the dense block that a separator
# of the network leaves (see the separator comment below).  The approximate route
# is taken when the predicted fill exceeds getOption("sorvane.logdet_nnz_max",
# 1e8) entries (0.8 GB) or the predicted flops exceed
# getOption("sorvane.logdet_flops_max", 1e9).  The flop prediction runs
# low: about a fifth of the actual count of a two-dimensional lattice's
# factor (1.1e9 against 2.2e8 at 160,000 units), so the threshold stands for
# a few seconds per factorisation, and a fit with standard errors takes
# about a hundred.
.ld_sample_size <- 2000L

.ld_auto <- function(L, N) {
  P <- .ld_sym_pattern(L, N)
  if (N <= .ld_sample_size) {
    cc <- .ld_colcounts(P)
    nnz <- sum(cc); flops <- sum(cc^2)
  } else {
    s <- .ld_sample_size
    ball <- .ld_ball(P, s)
    half <- ball[seq_len(s / 2)]
    c2 <- .ld_colcounts(P[ball, ball])
    c1 <- .ld_colcounts(P[half, half])
    f1 <- mean(c1); f2 <- mean(c2)
    g <- min(1, max(0, log(f2 / f1) / log(2)))
    fN <- f2 * (N / s)^g
    # separators: the boundary of a ball of s units grows like s^alpha
    # (1/2 on a plane, 1 on an expander); a separator of the whole network
    # then has about b(s) (N/s)^alpha units, and the rows it couples fill in
    # densely: sep^2 / 2 entries and sep^3 / 3 flops.
    b1 <- .ld_boundary(P, half); b2 <- .ld_boundary(P, ball)
    alpha <- if (b1 > 0 && b2 > 0) min(1, max(0, log(b2 / b1) / log(2))) else 0
    sep <- min(N / 2, b2 * (N / s)^alpha)
    nnz <- max(N * fN, sep^2 / 2)
    flops <- max(N * fN^2 * mean(c2^2) / f2^2, sep^3 / 3)
  }
  nnz_max <- getOption("sorvane.logdet_nnz_max", 1e8)
  flops_max <- getOption("sorvane.logdet_flops_max", 1e9)
  list(approximate = nnz > nnz_max || flops > flops_max, nnz = nnz, flops = flops)
}

# The pattern of I + sum_k (|L_k| + |L_k'|), as a symmetric sparse matrix
# with unit values.
.ld_sym_pattern <- function(L, N) {
  P <- Matrix::Diagonal(N)
  for (x in L) {
    x <- .st_as_sparse(x)
    x@x <- rep(1, length(x@x))
    P <- P + x + Matrix::t(x)
  }
  P <- methods::as(P, "CsparseMatrix")
  P@x <- rep(1, length(P@x))
  Matrix::forceSymmetric(P, "U")
}

# Column counts of the Cholesky factor of a pattern (fill-reducing ordering),
# from a factorisation of the pattern shifted to be positive definite.
.ld_colcounts <- function(P) {
  P <- Matrix::forceSymmetric(methods::as(P, "CsparseMatrix"), "U")
  f <- Matrix::Cholesky(P, perm = TRUE, LDL = FALSE, super = NA, Imult = nrow(P))
  as.numeric(f@colcount)
}

# Number of units outside `idx` linked to a unit of `idx`.
.ld_boundary <- function(P, idx) {
  P <- methods::as(P, "generalMatrix")
  cnt <- P@p[idx + 1L] - P@p[idx]
  nb <- unique(P@i[sequence(cnt, from = P@p[idx] + 1L)] + 1L)
  sum(!(nb %in% idx))
}

# The first s units reached by a breadth-first search of the pattern from
# one unit (unit 1, then further components if the first is smaller).
.ld_ball <- function(P, s) {
  P <- methods::as(P, "generalMatrix")
  N <- nrow(P)
  seen <- logical(N)
  order <- integer(0)
  start <- 1L
  while (length(order) < s) {
    front <- start
    seen[front] <- TRUE
    order <- c(order, front)
    while (length(front) && length(order) < s) {
      cnt <- P@p[front + 1L] - P@p[front]
      nb <- unique(P@i[sequence(cnt, from = P@p[front] + 1L)] + 1L)
      nb <- nb[!seen[nb]]
      seen[nb] <- TRUE
      order <- c(order, nb)
      front <- nb
    }
    if (length(order) < s) start <- which(!seen)[1L]
  }
  order[seq_len(s)]
}

# ---- the approximate family -------------------------------------------------------

.ld_norm_inf <- function(x) if (length(x@x)) max(Matrix::rowSums(abs(x))) else 0
.ld_norm_1 <- function(x) if (length(x@x)) max(Matrix::colSums(abs(x))) else 0

# D^(1/2) x D^(-1/2) for the diagonal D (links per unit) that makes every
# network symmetric, or NULL when there is none of that form.
.ld_symmetrise <- function(L) {
  D <- Matrix::rowSums(L[[1L]] != 0)
  if (any(D == 0)) D[D == 0] <- 1
  out <- lapply(L, function(x) {
    y <- Matrix::Diagonal(x = sqrt(D)) %*% x %*% Matrix::Diagonal(x = 1 / sqrt(D))
    y <- .st_as_sparse(y)
    sc <- max(abs(y@x), 0)
    if (sc > 0 && Matrix::isSymmetric(y, tol = 1e-12 * sc)) Matrix::forceSymmetric(y, "U")
    else NULL
  })
  if (any(vapply(out, is.null, logical(1)))) NULL else
    lapply(out, function(y) methods::as(y, "generalMatrix"))
}

# A V (or A' V) for a sparse A and a base matrix V, as a base matrix, or
# with `plain = TRUE` as the bare vector of its entries (column-major; saves
# the copy that the dimensions would cost).
.ld_mult <- function(A, V, trans = FALSE, plain = FALSE) {
  r <- if (trans) Matrix::crossprod(A, V) else A %*% V
  if (methods::is(r, "dgeMatrix")) {
    x <- r@x
    if (plain) return(x)
    dim(x) <- dim(r)
    x
  } else if (plain) as.vector(as.matrix(r)) else as.matrix(r)
}

# Rademacher probes, N x p, from a locally seeded generator.
.ld_probes <- function(N, p, seed) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    if (had) assign(".Random.seed", old, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  })
  oldkind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(oldkind)), add = TRUE, after = FALSE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  matrix(sample(c(-1, 1), N * p, replace = TRUE), N, p)
}

# At most m steps of the Lanczos process for the columns of Z, a block of
# probes at a time: each step is one sparse product with the N x g block
# and column-wise vectorised arithmetic (no loop over probes), without
# reorthogonalisation (see the error bound above).  mv(V) = B V, as a base
# matrix or the bare vector of its entries.  Returns, per probe, the Ritz
# values and the weights of the Gauss rule (summing to 1), and the steps
# taken.  With `f`, a block stops early, once every probe's Gauss rule for
# f has moved by less than `tol` (per unit of ||z||^2) over the last 4
# steps: the rules of successive steps converge geometrically, so the
# stopping point only moves the estimate by about tol, far below what the
# optimiser or the numerical Hessian can see.
.ld_lanczos <- function(mv, Z, m, f = NULL, tol = 1e-13) {
  N <- nrow(Z); p <- ncol(Z)
  m <- min(m, N)
  alpha <- beta <- matrix(0, m, p)
  len <- rep(m, p)
  for (cols in .ld_blocks(N, p)) {
    r <- .ld_lanczos_block(mv, Z[, cols, drop = FALSE], m, f, tol)
    alpha[, cols] <- r$alpha
    beta[, cols] <- r$beta
    len[cols] <- r$len
  }
  structure(.ld_ritz(alpha, beta, len), steps = max(len))
}

# The probes in blocks of g columns, g the most whose N x g work matrices
# stay within 32 MB (all of them if a single column does not): the
# allocator then recycles the memory of one step's temporaries for the
# next, where larger blocks are mapped afresh, and zero-filled page by page,
# at every step (measured: half the time of a step on a million units).
.ld_blocks <- function(N, p) {
  g <- floor((2^25 - 2^16) / (8 * N))
  if (g < 1) g <- p
  split(seq_len(p), ceiling(seq_len(p) / g))
}

# `done(alpha, beta, j)`, when given, is asked after each step j < m of a
# single probe whether to stop (the region's extreme eigenvalues, R/region.R).
.ld_lanczos_block <- function(mv, Z, m, f, tol, done = NULL) {
  N <- nrow(Z); p <- ncol(Z)
  each <- function(v) rep.int(v, rep.int(N, p))     # (rep(each = N) is slower)
  nz <- sqrt(.colSums(Z * Z, N, p))
  Q <- Z * each(1 / nz)
  Qold <- 0
  alpha <- beta <- matrix(0, m, p)
  live <- rep(TRUE, p)
  len <- rep(m, p)
  bprev <- rep(0, p)
  prev <- NULL
  for (j in seq_len(m)) {
    V <- mv(Q)
    a <- .colSums(Q * V, N, p)
    V <- V - Q * each(a) - Qold * each(bprev)
    b <- sqrt(.colSums(V * V, N, p))
    alpha[j, ] <- ifelse(live, a, 0)
    beta[j, ] <- b
    stop_now <- live & (b <= 1e-12 * pmax(abs(a), 1) | !is.finite(b))
    len[stop_now] <- j
    live <- live & !stop_now
    if (j == m || !any(live)) break
    if (!is.null(done) && done(alpha[seq_len(j), 1L], beta[seq_len(j), 1L], j)) {
      len <- pmin(len, j)
      break
    }
    if (!is.null(f) && j >= 8L && j %% 4L == 0L) {
      len_j <- pmin(len, j)
      cur <- vapply(.ld_ritz(alpha, beta, len_j), function(r) sum(r$tau * f(r$theta)),
                    numeric(1))
      if (!is.null(prev) && all(is.finite(cur)) && max(abs(cur - prev)) <= tol) {
        len <- len_j
        break
      }
      prev <- cur
    }
    b[!live] <- 1
    Qold <- Q
    Q <- V * each(1 / b)
    dim(Q) <- c(N, p)
    if (!all(live)) Q[, !live] <- 0
    bprev <- ifelse(live, b, 0)
  }
  list(alpha = alpha, beta = beta, len = len)
}

# Ritz values and Gauss weights of the Lanczos tridiagonal matrices (the
# first len[k] steps of probe k).
.ld_ritz <- function(alpha, beta, len) {
  lapply(seq_along(len), function(k) {
    mk <- len[k]
    a <- alpha[seq_len(mk), k]
    off <- beta[seq_len(mk - 1L), k]
    Tm <- .ld_tridiag(a, off)
    if (!all(is.finite(Tm))) return(list(theta = NaN, tau = 1))
    e <- eigen(Tm, symmetric = TRUE)
    list(theta = e$values, tau = e$vectors[1L, ]^2, alpha = a, beta = off,
         bnext = beta[mk, k])
  })
}

.ld_tridiag <- function(a, off) {
  m <- length(a)
  Tm <- diag(a, m)
  if (m > 1L) {
    Tm[cbind(2:m, 1:(m - 1L))] <- off
    Tm[cbind(1:(m - 1L), 2:m)] <- off
  }
  Tm
}

# The Gauss-Radau rule of one probe's Lanczos process with one node fixed at
# `node` (Golub's construction: the Jacobi matrix extended by one row whose
# diagonal entry puts `node` among its eigenvalues), applied to f.  When the
# process has stopped on an invariant subspace the Gauss rule is exact and is
# returned.
.ld_radau <- function(r, node, f) {
  m <- length(r$alpha)
  b <- r$bnext
  gauss <- sum(r$tau * f(r$theta))
  if (!is.finite(gauss)) return(NaN)
  if (!is.finite(b) || b <= 1e-12 * max(1, abs(r$alpha))) return(gauss)
  Tm <- .ld_tridiag(r$alpha, r$beta)
  delta <- tryCatch(solve(Tm - diag(node, m), c(numeric(m - 1L), b * b)),
                    error = function(e) NULL)
  if (is.null(delta) || !all(is.finite(delta))) return(NaN)
  e <- eigen(.ld_tridiag(c(r$alpha, node + delta[m]), c(r$beta, b)), symmetric = TRUE)
  sum(e$vectors[1L, ]^2 * f(e$values))
}

# A posteriori truncation bound of the probes' Gauss rules, per unit of
# ||z||^2 summed as in the estimate (the mean over probes).  For
# f = ln(1 + g x) (and any f differing from it by a quadratic, which every
# rule here integrates exactly) the even derivatives are negative and the odd
# ones have the sign of g wherever 1 + g x > 0.  So, by the remainder
# formulas of the Gauss and Gauss-Radau rules, if the spectrum lies on the
# side of `node` where 1 + g x > 0 (node below it for g > 0, above it for
# g < 0), Radau(node) <= z' f(B) z / ||z||^2 <= Gauss, for every probe:
# the gap between the two rules bounds the error of the Gauss rule.
.ld_radau_gap <- function(ritz, node, f) {
  gaps <- vapply(ritz, function(r) abs(sum(r$tau * f(r$theta)) - .ld_radau(r, node, f)),
                 numeric(1))
  if (!all(is.finite(gaps))) Inf else mean(gaps)
}

# Per-probe Gauss-rule estimates of tr f(B) (each N sum_i tau_i f(theta_i))
# and their mean and standard error.
.ld_quadrature <- function(ritz, f, N) {
  est <- vapply(ritz, function(r) N * sum(r$tau * f(r$theta)), numeric(1))
  list(value = mean(est),
       se = if (length(est) > 1L) stats::sd(est) / sqrt(length(est)) else NaN)
}

# Truncation bound of an m-point Gauss rule for ln on [a, b], per unit of
# ||z||^2: 2 min_r 2 M_r r^(-(2m-1)) / (r - 1).
.ld_trunc_bound <- function(a, b, m) {
  if (!is.finite(a) || !is.finite(b) || a <= 0 || b < a) return(Inf)
  if (b - a <= 1e-14 * b) return(0)
  kappa <- b / a
  r0 <- (sqrt(kappa) + 1) / (sqrt(kappa) - 1)
  rs <- 1 + (r0 - 1) * seq(0.02, 0.98, by = 0.02)
  c0 <- (a + b) / 2; h <- (b - a) / 2
  vals <- vapply(rs, function(r) {
    lo <- c0 - h * (r + 1 / r) / 2
    hi <- c0 + h * (r + 1 / r) / 2
    M <- max(abs(log(lo)), abs(log(hi))) + pi
    2 * 2 * M * r^(-(2 * m - 1)) / (r - 1)
  }, numeric(1))
  min(vals)
}

# The approximate family of d I + sum_k c_k L_k (sparse L_k).
.ld_slq_family <- function(L, N, symmetric = FALSE, probes = 30L, steps = 50L,
                           seed = 20260L, lower = NULL) {
  K <- length(L)
  L <- lapply(L, .st_as_sparse)
  if (!symmetric && K > 0L &&
      all(vapply(L, Matrix::isSymmetric, logical(1), tol = 0)))
    symmetric <- TRUE
  how <- "symmetric"
  # row-sum (Gershgorin) bounds of the spectra, taken before a similarity
  # too: similar matrices share their eigenvalues, so the smaller bound holds
  norm_inf0 <- vapply(L, .ld_norm_inf, numeric(1))
  if (!symmetric && K > 0L) {
    Ls <- .ld_symmetrise(L)
    if (!is.null(Ls)) {
      L <- Ls
      symmetric <- TRUE
      how <- "symmetrised"
    } else how <- "Gram"
  }
  Z <- .ld_probes(N, probes, seed)
  norm_inf <- vapply(L, .ld_norm_inf, numeric(1))
  if (how == "symmetrised") norm_inf <- pmin(norm_inf, norm_inf0)
  norm_1 <- vapply(L, .ld_norm_1, numeric(1))
  m <- as.integer(steps)
  route <- sprintf("stochastic Lanczos quadrature (%s, %d probes, %s%d steps)",
                   switch(how, symmetric = "symmetric matrix",
                          symmetrised = "diagonally symmetrised matrix",
                          Gram = "Gram matrix S'S"), probes,
                   if (symmetric && K == 1L) "" else "at most ", m)

  if (symmetric && K == 1L) return(.ld_slq_single(L, N, Z, m, norm_inf, how, route))
  ops <- if (symmetric) .ld_slq_symmetric_ops(L, N, norm_inf, lower)
         else .ld_slq_gram_ops(L, N, norm_inf, norm_1)
  .ld_slq_members(ops, L, N, Z, m, symmetric, route)
}

# The approximate family of d I + c L for one symmetric L: one Lanczos run
# per probe (the columns of Z, m steps) serves every (d, c).
.ld_slq_single <- function(L, N, Z, m, norm_inf, how, route) {
  L1 <- L[[1L]]
  ritz <- .ld_lanczos(function(V) .ld_mult(L1, V, plain = TRUE), Z, m)
  t1 <- sum(Matrix::diag(L1)); t2 <- sum(L1 * L1)
  ritz_min <- min(vapply(ritz, function(r) min(r$theta), numeric(1)))
  ritz_max <- max(vapply(ritz, function(r) max(r$theta), numeric(1)))
  f_of <- function(g) function(x) {
    y <- 1 + g * x
    log(abs(y)) - (g * x - (g * x)^2 / 2)
  }
  eval <- function(d, coef) {
    c1 <- coef[1L]
    if (!is.finite(d) || !is.finite(c1)) return(list(value = NaN, se = NaN))
    if (d == 0) return(list(value = NaN, se = NaN))
    g <- c1 / d
    f <- f_of(g)
    q <- .ld_quadrature(ritz, f, N)
    val <- N * log(abs(d)) + g * t1 - g^2 * t2 / 2 + q$value
    list(value = val, se = q$se)
  }
  interval <- function(d, coef) {
    r <- abs(coef[1L]) * norm_inf
    lo <- d - r
    if (lo > 0) return(c(lo, d + r, 0))
    lo_est <- min(d + coef[1L] * c(ritz_min, ritz_max))
    c(0.9 * lo_est, d + r, 1)
  }
  logdet <- function(d, coef) {
    v <- eval(d, coef)$value
    if (is.nan(v)) return(NaN)
    v
  }
  # the truncation bound: the gap between the Gauss and Gauss-Radau rules,
  # the node at the end of the spectrum of L where 1 + g x is smallest
  # (Gershgorin), and the a priori bound where it is smaller
  accuracy <- function(d, coef) {
    e <- eval(d, coef)
    if (!is.finite(e$value)) return(c(se = NaN, truncation = Inf, estimated = 1))
    g <- coef[1L] / d
    if (g == 0) return(c(se = 0, truncation = 0, estimated = 0))
    iv <- interval(d, coef)
    apriori <- N * .ld_trunc_bound(iv[1L], iv[2L], m)
    end <- if (g < 0) norm_inf else -norm_inf
    est <- 0
    if (!(1 + g * end > 0)) {
      end <- if (g < 0) ritz_max else ritz_min
      est <- 1
    }
    gap <- N * .ld_radau_gap(ritz, end, f_of(g))
    # without a rigorous end neither bound holds for sure: the larger is
    # reported, as an estimate
    trunc <- if (est > 0) max(gap, apriori) else if (iv[3L] > 0) gap else min(gap, apriori)
    c(se = e$se, truncation = trunc, estimated = est)
  }
  list(logdet = logdet,
       factor = if (how == "symmetric") .ld_factor(L, N, logdet, TRUE),
       route = route, approximate = TRUE, accuracy = accuracy)
}

# The members of a symmetric family for the Lanczos runs: the matrices G
# whose traces enter the expansion, the coefficients of a member (d0 I +
# sum_k gamma_k G_k), its products, the share of ln|det| it gives (`half`),
# a priori spectrum bounds and a rigorous lower bound of the member's
# spectrum (Gershgorin, and the caller's `lower`).
.ld_slq_symmetric_ops <- function(L, N, norm_inf, lower) {
  # members d I + sum_k c_k L_k, Lanczos on the member
  G <- L
  coefs <- function(d, coef) list(d0 = d, gamma = coef)
  pat <- .st_pattern(G, N, symmetric = FALSE)
  mv_of <- function(d, coef) {
    B <- pat$value(d, coef)
    function(V) .ld_mult(B, V, plain = TRUE)
  }
  half <- 1
  interval0 <- function(d, coef) {
    r <- sum(abs(coef) * norm_inf)
    c(d - r, d + r)
  }
  # Gershgorin on the member itself, and the caller's bound
  lower_member <- function(d, coef) {
    B <- pat$value(d, coef)
    dg <- Matrix::diag(B)
    lo <- min(dg - (Matrix::rowSums(abs(B)) - abs(dg)))
    if (!is.null(lower)) lo <- max(lo, lower(d, coef))
    lo
  }
  list(G = G, coefs = coefs, pat = pat, mv_of = mv_of, half = half,
       interval0 = interval0, lower_member = lower_member)
}

# The same for a non-symmetric family, through the Gram matrix S'S of each
# member (its ln|det| is half that of S'S).
.ld_slq_gram_ops <- function(L, N, norm_inf, norm_1) {
  K <- length(L)
  # the Gram matrix S'S = d^2 I + sum_k d c_k (L_k + L_k') + sum c_k c_l L_k' L_l
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  G <- lapply(L, function(x) x + Matrix::t(x))
  for (r in seq_len(nrow(pairs))) {
    k <- pairs[r, 1L]; l <- pairs[r, 2L]
    G[[length(G) + 1L]] <- if (k == l) Matrix::crossprod(L[[k]]) else
      Matrix::crossprod(L[[k]], L[[l]]) + Matrix::crossprod(L[[l]], L[[k]])
  }
  coefs <- function(d, coef)
    list(d0 = d * d, gamma = c(d * coef, coef[pairs[, 1L]] * coef[pairs[, 2L]]))
  pat <- .st_pattern(L, N, symmetric = FALSE)
  mv_of <- function(d, coef) {
    S <- pat$value(d, coef)
    function(V) .ld_mult(S, .ld_mult(S, V), trans = TRUE, plain = TRUE)
  }
  half <- 0.5
  interval0 <- function(d, coef) {
    # singular values of S = d (I - A), A = -sum_k (c_k / d) L_k:
    # ||A||_2 <= sqrt(||A||_1 ||A||_inf)
    ai <- sum(abs(coef) * norm_inf) / abs(d)
    a1 <- sum(abs(coef) * norm_1) / abs(d)
    a2 <- sqrt(ai * a1)
    c(if (a2 < 1) d^2 * (1 - a2)^2 else -Inf, d^2 * (1 + a2)^2)
  }
  # Johnson's bound on the member: sigma_min(S) >= min_i |s_ii| - (r_i + c_i) / 2,
  # r_i and c_i the off-diagonal absolute sums of row and column i
  lower_member <- function(d, coef) {
    S <- pat$value(d, coef)
    dg <- abs(Matrix::diag(S))
    j <- min(dg - (Matrix::rowSums(abs(S)) + Matrix::colSums(abs(S)) - 2 * dg) / 2)
    if (j > 0) j^2 else -Inf
  }
  list(G = G, coefs = coefs, pat = pat, mv_of = mv_of, half = half,
       interval0 = interval0, lower_member = lower_member)
}

# The approximate family from the members' operations `ops`
# (.ld_slq_symmetric_ops() or .ld_slq_gram_ops()): each member's Lanczos runs
# on the probes Z (m steps), its log-determinant, standard error and
# truncation bound.
.ld_slq_members <- function(ops, L, N, Z, m, symmetric, route) {
  G <- ops$G; coefs <- ops$coefs; pat <- ops$pat; mv_of <- ops$mv_of
  half <- ops$half; interval0 <- ops$interval0; lower_member <- ops$lower_member
  rm(ops)
  G <- lapply(G, function(x) methods::as(x, "generalMatrix"))
  tr1 <- vapply(G, function(x) sum(Matrix::diag(x)), numeric(1))
  nG <- length(G)
  tr2 <- matrix(0, nG, nG)
  for (a in seq_len(nG)) for (b in a:nG) {
    tr2[a, b] <- tr2[b, a] <- sum(G[[a]] * G[[b]])
  }
  rm(G)

  # the last member evaluated is remembered (logdet() and accuracy() ask
  # for the same member in turn)
  eval <- .st_memo(function(d, coef) {
    if (!is.finite(d) || !all(is.finite(coef)) || d == 0)
      return(list(value = NaN, se = NaN, ritz_min = NaN))
    cf <- coefs(d, coef)
    # expansion point d0: for a symmetric member, the mean of its spectrum
    # (d plus the mean diagonal of sum_k gamma_k G_k), so that E has trace 0
    # and the remainder f stays small when the members carry a diagonal of
    # their own (the unit counts of ln|H| in the block engine: I + phi
    # diag(T_i) + ... around d = 1 leaves E of norm phi T and a remainder
    # whose probe variance grows with it)
    gam <- cf$gamma
    s1 <- sum(gam * tr1)
    shift <- if (symmetric) s1 / N else 0
    d0 <- cf$d0 + shift
    if (!is.finite(d0) || d0 <= 0) d0 <- cf$d0
    shift <- d0 - cf$d0
    trE <- (s1 - shift * N) / d0
    trE2 <- (drop(crossprod(gam, tr2 %*% gam)) - 2 * shift * s1 + shift^2 * N) / d0^2
    f <- function(x) {
      e <- x / d0 - 1
      log(abs(x / d0)) - (e - e^2 / 2)
    }
    ritz <- .ld_lanczos(mv_of(d, coef), Z, m, f = f)
    q <- .ld_quadrature(ritz, f, N)
    rmin <- min(vapply(ritz, function(r) min(r$theta), numeric(1)))
    res <- list(value = half * (N * log(abs(d0)) + trE - trE2 / 2 + q$value),
                se = half * q$se, ritz_min = rmin, steps = attr(ritz, "steps"),
                ritz = ritz, f = f)
    if (!is.finite(rmin) || (!symmetric && rmin <= 0)) res$value <- -Inf
    res
  }, size = 1L)
  logdet <- function(d, coef) eval(d, coef)$value
  # the truncation bound: the gap between the Gauss and Gauss-Radau rules
  # with the node at a rigorous lower bound of the spectrum of the member
  # (the largest of those above), and the a priori bound where it is smaller
  accuracy <- function(d, coef) {
    e <- eval(d, coef)
    if (!is.finite(e$value) || is.null(e$ritz))
      return(c(se = NaN, truncation = Inf, estimated = 1))
    iv <- interval0(d, coef)
    iv[1L] <- max(iv[1L], lower_member(d, coef))
    est <- 0
    if (!(iv[1L] > 0)) { iv[1L] <- 0.9 * e$ritz_min; est <- 1 }
    gap <- half * N * .ld_radau_gap(e$ritz, iv[1L], e$f)
    apriori <- half * N * .ld_trunc_bound(iv[1L], iv[2L], e$steps)
    # without a rigorous lower bound neither bound holds for sure: the
    # larger is reported, as an estimate
    c(se = e$se, truncation = if (est > 0) max(gap, apriori) else min(gap, apriori),
      estimated = est)
  }
  list(logdet = logdet,
       factor = if (symmetric) .ld_factor(L, N, logdet, FALSE, pat = pat) else NULL,
       route = route, approximate = TRUE, accuracy = accuracy)
}

# factor(d, coef) of a symmetric approximate family: the approximate
# log-determinant and a solver by conjugate gradients (members such as
# I + T phi A A' are positive definite and well conditioned), preconditioned
# by the diagonal.  `L` holds the (symmetric) matrices of the family.
.ld_factor <- function(L, N, logdet, single, pat = NULL) {
  if (is.null(pat)) pat <- .st_pattern(L, N, symmetric = FALSE)
  function(d, coef) {
    ld <- logdet(d, coef)
    if (!is.finite(ld)) return(list(logdet = ld, solve = NULL))
    B <- pat$value(d, coef)
    list(logdet = ld, solve = function(R) .ld_cg(B, as.matrix(R)))
  }
}

.ld_cg <- function(B, R, tol = 1e-13, maxit = 5000L) {
  dg <- Matrix::diag(B)
  if (any(dg <= 0)) stop("conjugate gradients need a positive definite matrix", call. = FALSE)
  X <- matrix(0, nrow(R), ncol(R))
  res <- R
  Zp <- res / dg
  P <- Zp
  rz <- colSums(res * Zp)
  nr0 <- sqrt(colSums(R * R))
  nr0[nr0 == 0] <- 1
  for (it in seq_len(maxit)) {
    BP <- .ld_mult(B, P)
    pBp <- colSums(P * BP)
    al <- ifelse(pBp > 0, rz / pBp, 0)
    X <- X + P %*% diag(al, ncol(R))
    res <- res - BP %*% diag(al, ncol(R))
    if (all(sqrt(colSums(res * res)) <= tol * nr0)) return(X)
    Zp <- res / dg
    rz_new <- colSums(res * Zp)
    be <- ifelse(rz > 0, rz_new / rz, 0)
    P <- Zp + P %*% diag(be, ncol(R))
    rz <- rz_new
  }
  stop("conjugate gradients did not converge", call. = FALSE)
}

# One line for summary(): the route of the log-determinants and, for the
# approximate one, the error bound it puts into the log-likelihood at the
# estimate.  The dense engine's are exact (native LU factorisations); NULL
# for other engines that do not say.
pnam_logdet_note <- function(fit) {
  eng <- fit$engine
  if (is.null(eng$logdet_route))
    return(if (identical(eng$name, "dense")) "exact (LU factorisations of the n x n matrices)")
  if (!grepl("^approximate", eng$logdet_route) || is.null(eng$logdet_accuracy))
    return(eng$logdet_route)
  acc <- tryCatch(eng$logdet_accuracy(unname(fit$theta)), error = function(e) NULL)
  if (is.null(acc)) return(eng$logdet_route)
  sprintf("%s; error in ln L at the estimate: Monte-Carlo s.e. %s (estimated from the probes) + truncation %s %s %s",
          eng$logdet_route, format(acc[["se"]], digits = 3),
          if (acc[["estimated"]] > 0) "about" else "at most",
          format(acc[["truncation"]], digits = 3),
          if (acc[["estimated"]] > 0)
            "(an estimate: no rigorous bound of the spectrum is known here, the interval comes from Ritz values)"
          else "(bracketed by the Gauss and Gauss-Radau rules)")
}
