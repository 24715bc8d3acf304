# Engine-agnostic fitting: the admissible parameter region, the optimiser
# and the Hessian of the full log-likelihood.  Everything here talks to the
# model only through the engine's closures (objective, gls, loglik) and to
# the networks through the frame.

# ---- parameter region ----------------------------------------------------------
#
# One network w with coefficient r: I - t r w is singular for some t in
# (0, 1] exactly when 1/r is a real eigenvalue of w at or beyond r's side,
# so the region around 0 is the interval (1/e_min, 1/e_max), e_min < 0 <
# e_max the extreme real eigenvalues.  kron(I_T, w) has the eigenvalues of
# w, so N x N networks are analysed at size N.  A side without a real
# eigenvalue (no negative one, as for w %*% w with w symmetric; none at all
# for a nilpotent network, whose links only run upstream) leaves the region
# unbounded on that side; it is searched up to a wide box there,
# `unbounded_box_factor` over the spectral radius (over the largest absolute
# row sum when that is 0), and an estimate on the face of the box is
# reported as such.  The extreme eigenvalues:
#   - networks of at most `eigen_max` rows (combined_eigen_max, or the
#     option sorvane.region_eigen_max): all eigenvalues by LAPACK, of the
#     symmetric form when the network is symmetric or symmetric after a
#     diagonal similarity D^1/2 w D^-1/2 (row-normalised contiguities and
#     lattices);
#   - larger symmetric(isable) networks: Lanczos iterations on the
#     symmetric form, without reorthogonalisation (extreme Ritz values are
#     not harmed by it) and O(N) memory; each extreme is moved outwards by
#     the residual bound of its Ritz pair;
#   - other large networks: the rightmost eigenvalues of w and of -w by
#     restarted Arnoldi iterations (arnoldi_rightmost()).  The real part of
#     a complex eigenvalue may be taken for the bound, which can only
#     narrow the interval.
# A non-negative network whose rows all have the same sum s (row-normalised:
# s = 1) has the Perron root s exactly, the largest real eigenvalue; only
# the smallest one is then estimated.
#
# The iterative estimates are not bounds: a Ritz value lies inside the
# spectrum, so an estimate that has not converged makes the interval too
# wide.  They are therefore checked at the estimate (interval_check()): for
# a symmetric form, I - r w_s is positive definite exactly when r is inside
# the region, and a sparse Cholesky factorisation decides it; otherwise the
# sign of det(I - r w) from a sparse LU must be positive (a negative sign
# proves that a real eigenvalue was crossed).  An estimate that fails the
# check moves the bound to the last point between 0 and the estimate that
# passes it (bisection) and the optimiser runs again (pnam_optimize()).
#
# Several networks: the admissible set is every rho for which the filter
# I - t sum_k rho_k W_k stays invertible for t in (0, 1], i.e. no real
# eigenvalue of the combined network A(rho) = sum_k rho_k W_k lies at or
# above 1 (the usual parameter space of higher-order network models; it
# admits a positive and a negative effect whose row sums together exceed 1).
# The set is star-shaped around 0 but neither a box nor convex, so it is
# checked point by point (see combined_region()):
#   1. accept at once when ||A(rho)||_inf < 1 (a bound of the spectral
#      radius of the combination itself, cheap for sparse networks);
#   2. non-negative networks with non-negative coefficients: A(rho) is
#      non-negative, its spectral radius is a real eigenvalue (Perron), and
#      Collatz-Wielandt ratios of power iterates bracket it: exact and
#      cheap unless the bracket holds 1;
#   3. otherwise, for networks of at most `combined_eigen_max` rows, the
#      eigenvalues of A(rho): exact;
#   4. beyond that, the rightmost eigenvalue of A(rho) estimated by Arnoldi
#      iterations on sparse products: no eigenvalue with real part >= 1
#      implies no real eigenvalue >= 1 (a sufficient condition; it is far
#      tighter than the row-sum bound for coefficients of mixed signs).
# Verdicts are remembered per rho.  The optimiser searches the box of twice
# the one-network search intervals of the W_k.  The region itself need not be
# bounded (a network without negative real eigenvalues, such as w %*% w for
# a symmetric w, never makes the filter singular however negative its
# coefficient), so no box holds all of it; an estimate on a face of the box
# is reported as on the edge of the search box.
#
# phi >= 0; lambda gets the one-network interval of M.

combined_eigen_max <- 2000L
combined_box_factor <- 2
unbounded_box_factor <- 10

# Networks up to this many rows get their region from all their eigenvalues.
region_eigen_max <- function() {
  v <- getOption("sorvane.region_eigen_max")
  if (is.numeric(v) && length(v) == 1L && !is.na(v)) as.integer(v) else combined_eigen_max
}

# The interval of one network: `lower`, `upper` (the region, -Inf / Inf on
# a side without a real eigenvalue), `box_lower`, `box_upper` (the search
# limits of such a side), `rule` (a key of interval_phrase), `size`, and
# `check`, NULL for exact intervals, else a function of r telling whether r
# is inside the region (interval_check()).
network_interval <- function(w, eigen_max = region_eigen_max()) {
  if (inherits(w, "pnam_periodic")) return(periodic_interval(w, eigen_max))
  d <- nrow(w)
  norm_inf <- net_norm_inf(w)
  s <- .st_as_sparse(w)
  sym <- symmetric_form(s)
  # Perron root of a non-negative network with equal row sums: exactly that sum
  rs <- Matrix::rowSums(s)
  perron <- if (all(s@x >= 0) && min(rs) > 0 && max(rs) - min(rs) <= 1e-12 * max(rs))
    max(rs)
  if (d <= eigen_max) {
    ev <- if (!is.null(sym)) eigen(as.matrix(sym), symmetric = TRUE, only.values = TRUE)$values
          else eigen(as.matrix(s), only.values = TRUE)$values
    out <- eigen_interval(ev, norm_inf)
    out$size <- d
    return(out)
  }
  # |e| <= bound for every eigenvalue (the smaller of the largest absolute
  # row and column sums): where an estimate reaches it, the bound is taken,
  # which is sound and needs no check
  bound <- min(norm_inf, max(Matrix::colSums(abs(s))))
  if (!is.null(sym)) {
    lz <- lanczos_extremes(sym, bound, perron = perron)
    e_min <- lz$min
    e_max <- if (is.null(perron)) lz$max else perron
    rule <- "lanczos"
  } else {
    e_max <- if (is.null(perron)) arnoldi_rightmost(s) else perron
    e_min <- -arnoldi_rightmost(-s)
    rule <- "arnoldi"
  }
  e_min <- max(e_min, -bound)
  e_max <- min(e_max, bound)
  sure_min <- e_min <= -bound * (1 - 1e-12)
  sure_max <- !is.null(perron) || e_max >= bound * (1 - 1e-12)
  tiny <- 1e-8 * bound
  out <- extremes_interval(if (e_min < -tiny) e_min, if (e_max > tiny) e_max,
                           max(-e_min, e_max), norm_inf)
  out$rule <- if (sure_min && sure_max) "bound" else rule
  out$size <- d
  if (!(sure_min && sure_max)) {
    check <- interval_check(s, sym)
    out$check <- function(r) abs(r) * bound < 1 || check(r)
  }
  out
}

# The interval from the most negative and the largest positive real
# eigenvalue (NULL when there is none: that side is unbounded and searched
# up to the box), rad the spectral radius.
extremes_interval <- function(neg, pos, rad, norm_inf) {
  scale <- if (rad > 1e-10 * norm_inf) rad else norm_inf
  list(lower = if (!is.null(neg)) 1 / neg else -Inf,
       upper = if (!is.null(pos)) 1 / pos else Inf,
       box_lower = -unbounded_box_factor / scale, box_upper = unbounded_box_factor / scale,
       rule = "eigenvalues")
}

# A symmetric matrix with the eigenvalues of the sparse network s: s itself
# when symmetric, else D^1/2 s D^-1/2 when that is symmetric; NULL otherwise.
symmetric_form <- function(s) {
  sc <- max(abs(s@x), 0)
  if (Matrix::isSymmetric(s, tol = 1e-12 * sc)) return(s)
  y <- .ld_symmetrise(list(s))
  if (is.null(y)) NULL else y[[1L]]
}

# Is r inside the region of the sparse network s (sym: its symmetric form or
# NULL)?  Exact for a symmetric form (positive definiteness of I - r w_s by
# sparse Cholesky); otherwise the sign of det(I - r s), positive along the
# segment from 0 unless a real eigenvalue was crossed (an even number of
# crossings is not seen).
interval_check <- function(s, sym) {
  I <- Matrix::Diagonal(nrow(s))
  if (!is.null(sym)) {
    function(r) {
      if (r == 0) return(TRUE)
      A <- Matrix::forceSymmetric(methods::as(I - r * sym, "CsparseMatrix"), "U")
      ok <- tryCatch({ Matrix::Cholesky(A, LDL = FALSE); TRUE },
                     warning = function(w) FALSE, error = function(e) FALSE)
      isTRUE(ok)
    }
  } else {
    function(r) {
      if (r == 0) return(TRUE)
      dt <- tryCatch(Matrix::determinant(methods::as(I - r * s, "CsparseMatrix"), logarithm = TRUE),
                     error = function(e) NULL)
      !is.null(dt) && is.finite(dt$modulus) && dt$sign > 0
    }
  }
}

# Extreme eigenvalues of a symmetric sparse matrix by Lanczos iterations
# from a fixed start vector (reproducible), three vectors of memory.  Every
# 10 steps the Ritz values of the tridiagonal matrix are taken; each extreme
# is moved outwards by the residual bound beta_j |s_ji| of its Ritz pair.
# The run stops when those residual bounds are below `tol` times `bound`
# (|e| <= bound for every eigenvalue), when the extremes changed by less
# than that over the last 10 steps, when both reached +-bound (the largest
# eigenvalue is not needed when the Perron root is known), or after `steps`.
lanczos_extremes <- function(A, bound, perron = NULL, steps = 300L, tol = 1e-9) {
  d <- nrow(A)
  steps <- min(steps, d)
  v <- 1 + 0.5 * sin(seq_len(d) * 12.9898)
  v <- v / sqrt(sum(v^2))
  vold <- numeric(d)
  b <- 0
  al <- be <- numeric(steps)
  res <- NULL
  for (j in seq_len(steps)) {
    w <- as.numeric(A %*% v) - b * vold
    a <- sum(w * v)
    w <- w - a * v
    b <- sqrt(sum(w^2))
    al[j] <- a
    be[j] <- b
    invariant <- b <= 1e-12 * bound
    if (invariant || j %% 10L == 0L || j == steps) {
      e <- eigen(.ld_tridiag(al[seq_len(j)], be[seq_len(j - 1L)]), symmetric = TRUE)
      r <- if (invariant) c(0, 0) else b * abs(e$vectors[j, c(j, 1L)])
      new <- list(min = e$values[j] - r[1L], max = e$values[1L] + r[2L], steps = j,
                  residual = max(r))
      settled <- !is.null(res) && abs(new$min - res$min) <= tol * bound &&
        (!is.null(perron) || abs(new$max - res$max) <= tol * bound)
      res <- new
      if (invariant || max(r) <= tol * bound || settled ||
          (res$min <= -bound && (!is.null(perron) || res$max >= bound))) break
    }
    vold <- v
    v <- w / b
  }
  res
}

# How each interval was found, for the Region line (d: the network's size).
interval_phrase <- function(rule, d) {
  switch(rule,
    eigenvalues = sprintf("from the extreme real eigenvalues (all eigenvalues of the %d x %d network)", d, d),
    lanczos = sprintf(paste0("from the extreme eigenvalues of the %d x %d network estimated by ",
                             "Lanczos iterations on its symmetric form (the estimate is checked ",
                             "by a sparse Cholesky factorisation of the filter)"), d, d),
    arnoldi = sprintf(paste0("from the rightmost eigenvalues of W and -W (%d x %d) estimated by ",
                             "Arnoldi iterations (the estimate is checked by the sign of the ",
                             "filter's determinant)"), d, d),
    bound = sprintf(paste0("from the bound of the spectral radius by the largest absolute ",
                           "row or column sum, reached by the extreme eigenvalues of the ",
                           "%d x %d network (Lanczos or Arnoldi estimates)"), d, d),
    periods = "the intersection of the periods' intervals",
    rule)
}

# The combined network A(rho) = sum_k rho_k W_k.
combine_networks <- function(W, rho) {
  A <- W[[1L]] * rho[1L]
  for (k in seq_along(W)[-1L]) A <- A + W[[k]] * rho[k]
  A
}

# Rightmost eigenvalue (largest real part) of a square matrix by restarted
# Arnoldi iterations on matrix-vector products only; an estimate, exact
# when the Krylov space becomes invariant.  The start vector is fixed, so
# the verdicts are reproducible.
arnoldi_rightmost <- function(A, m = 40L, restarts = 4L) {
  d <- nrow(A)
  m <- min(m, d)
  v <- 1 + 0.5 * sin(seq_len(d) * 12.9898)
  best <- -Inf
  for (r in seq_len(restarts)) {
    V <- matrix(0, d, m + 1L)
    H <- matrix(0, m + 1L, m)
    V[, 1L] <- v / sqrt(sum(v^2))
    j <- 0L
    for (jj in seq_len(m)) {
      j <- jj
      w <- as.numeric(A %*% V[, jj])
      for (pass in 1:2) {                      # Gram-Schmidt, twice; the
        h <- drop(crossprod(V, w))             # columns not yet filled are 0
        w <- w - drop(V %*% h)
        H[seq_len(jj), jj] <- H[seq_len(jj), jj] + h[seq_len(jj)]
      }
      H[jj + 1L, jj] <- sqrt(sum(w^2))
      if (H[jj + 1L, jj] <= 1e-12 * max(1, abs(H[seq_len(jj), jj]))) break
      V[, jj + 1L] <- w / H[jj + 1L, jj]
    }
    e <- eigen(H[seq_len(j), seq_len(j), drop = FALSE])
    k <- which.max(Re(e$values))
    best <- max(best, Re(e$values[k]))
    if (H[j + 1L, j] <= 1e-12 * max(1, abs(H[seq_len(j), j]))) break   # invariant: exact
    # residual of the Ritz pair: |h_{j+1,j}| times the last entry of its vector
    if (H[j + 1L, j] * Mod(e$vectors[j, k]) <= 1e-8 * max(1, Mod(e$values[k]))) break
    x <- V[, seq_len(j), drop = FALSE] %*% e$vectors[, k]
    v <- Re(x) + Im(x)
    if (!all(is.finite(v)) || sum(v^2) == 0) break
  }
  best
}

# Lower and upper bounds of the Perron root of a non-negative matrix A: for
# any positive x, min_i (A x)_i / x_i <= rho(A) <= max_i (A x)_i / x_i
# (Collatz-Wielandt); power iterations sharpen x.
perron_bracket <- function(A, edge = 1, iter = 100L, tol = 1e-9) {
  x <- rep(1, nrow(A))
  lo <- 0
  hi <- Inf
  for (i in seq_len(iter)) {
    z <- as.numeric(A %*% x)
    r <- z / x
    lo <- max(lo, min(r))
    hi <- min(hi, max(r))
    if (hi < edge || lo >= edge || hi - lo <= tol * hi) break   # decided
    x <- z / max(z) + 1e-12                      # keep x strictly positive
  }
  c(lo, hi)
}

# The admissible region of several network coefficients (see the comment
# above): a verdict function feasible(rho) and a description of the rule.
combined_region <- function(W, eigen_max = combined_eigen_max) {
  # N x N networks listed beside n x n ones act as kron(I_T, w) on the
  # stacked panel: combine them at the larger size
  # (per-period networks beside a network linking periods: block-diagonal)
  W <- lapply(W, function(w) if (inherits(w, "pnam_periodic"))
    Matrix::bdiag(lapply(unclass(w), function(x) x)) else w)
  sizes <- vapply(W, nrow, 0)
  if (length(unique(sizes)) > 1L) {
    big <- max(sizes)
    W <- lapply(W, function(w) if (nrow(w) == big) w else
      Matrix::kronecker(Matrix::Diagonal(big %/% nrow(w)), methods::as(w, "CsparseMatrix")))
  }
  d <- nrow(W[[1L]])
  K <- length(W)
  exact <- d <= eigen_max
  edge <- 1 - 1e-7
  nonneg <- all(vapply(W, function(w) all((if (inherits(w, "Matrix")) w@x else w) >= 0), NA))
  if (any(vapply(W, inherits, NA, what = "Matrix"))) {
    # sparse networks: the values of every W_k on the union of their
    # patterns, so that A(rho) costs one product of an nnz x K matrix
    S <- lapply(W, .st_as_sparse)
    U <- S[[1L]]
    U@x[] <- 1
    for (k in seq_len(K)[-1L]) { sk <- S[[k]]; sk@x[] <- 1; U <- U + sk }
    keys <- .st_keys(U)
    X <- matrix(0, length(keys), K)
    for (k in seq_len(K)) X[match(.st_keys(S[[k]]), keys), k] <- S[[k]]@x
    rows <- U@i + 1L
    combine <- function(rho) {
      v <- drop(X %*% rho)
      list(rowabs = max(rowsum(abs(v), rows, reorder = FALSE)),
           matrix = function() { A <- U; A@x <- v; A })
    }
  } else {
    combine <- function(rho) {
      A <- combine_networks(W, rho)
      list(rowabs = max(rowSums(abs(A))), matrix = function() A)
    }
  }
  rightmost <- function(A) {
    if (exact) {
      ev <- eigen(as.matrix(A), only.values = TRUE)$values
      rad <- max(1, Mod(ev))
      re <- Re(ev)[abs(Im(ev)) <= 1e-8 * rad]   # real eigenvalues
      if (length(re)) max(re) else -Inf
    } else arnoldi_rightmost(A)
  }
  verdict <- .st_memo(function(...) {
    rho <- c(...)
    cb <- combine(rho)
    if (cb$rowabs < edge) return(TRUE)
    A <- cb$matrix()
    if (nonneg && all(rho >= 0)) {
      # Perron-Frobenius: the spectral radius of a non-negative matrix is a
      # real eigenvalue, bracketed by Collatz-Wielandt ratios
      br <- perron_bracket(A, edge)
      if (br[2L] < edge) return(TRUE)
      if (br[1L] >= edge) return(FALSE)
    }
    rightmost(A) < edge
  }, size = 64L)
  feasible <- function(rho) {
    rho <- as.numeric(rho)
    if (length(rho) != length(W) || !all(is.finite(rho))) return(FALSE)
    isTRUE(verdict(rho))
  }
  list(feasible = feasible, exact = exact,
       rule = if (exact)
         sprintf("no real eigenvalue of sum_k rho_k W_k at or above 1 (eigenvalues of the %d x %d combined network)", d, d)
       else
         sprintf("no eigenvalue of sum_k rho_k W_k with real part at or above 1 (Arnoldi estimate on the %d x %d combined network; sufficient for invertibility)", d, d))
}

# The region of several per-period networks: the stacked filter is block
# diagonal, so it is invertible along the segment from 0 exactly when every
# period's filter is; each period is judged by combined_region().
periodic_region <- function(W, eigen_max = combined_eigen_max) {
  T <- length(W[[1L]])
  filled <- which(vapply(seq_len(T), function(t) nrow(W[[1L]][[t]]) > 0L, NA))
  regs <- lapply(filled, function(t)
    combined_region(lapply(W, function(w) w[[t]]), eigen_max = eigen_max))
  list(feasible = function(rho) all(vapply(regs, function(r) r$feasible(rho), NA)),
       exact = all(vapply(regs, `[[`, NA, "exact")),
       rule = paste0(regs[[1L]]$rule, sprintf(", in each of the %d periods", T)))
}

# The search interval of one network's coefficient from its interval iv:
# the region's bound shrunk by 1e-7, or the box where the region is
# unbounded (or reaches beyond the box); `kind` says which, per side.
search_interval <- function(iv, shrink = 1 - 1e-7) {
  lo_box <- !is.finite(iv$lower) || iv$lower < iv$box_lower
  up_box <- !is.finite(iv$upper) || iv$upper > iv$box_upper
  list(lower = if (lo_box) iv$box_lower else iv$lower * shrink,
       upper = if (up_box) iv$box_upper else iv$upper * shrink,
       kind = c(lower = if (lo_box) "box" else "region", upper = if (up_box) "box" else "region"))
}

# The Region line of one network's coefficient.
interval_rule <- function(name, iv, si) {
  side <- function(kind, bound, search, sign, dir) {
    if (kind == "region") return(list(show = sprintf("%.4g", search), note = NULL))
    list(show = if (is.finite(bound)) sprintf("%.4g", bound) else sprintf("%sInf", sign),
         note = sprintf("%s: searched %s %.4g",
                        if (is.finite(bound)) sprintf("bound beyond the search box")
                        else sprintf("no %s real eigenvalue", if (sign == "-") "negative" else "positive"),
                        dir, search))
  }
  lo <- side(si$kind[["lower"]], iv$lower, si$lower, "-", "from")
  up <- side(si$kind[["upper"]], iv$upper, si$upper, "", "to")
  notes <- c(lo$note, up$note)
  sprintf("%s in (%s, %s)%s, %s%s", name, lo$show, up$show,
          if (length(notes)) sprintf(" (%s)", paste(notes, collapse = "; ")) else "",
          interval_phrase(iv$rule, iv$size),
          if (!is.null(iv$periods)) sprintf(", in each of the %d periods", iv$periods) else "")
}

#' @noRd
pnam_bounds <- function(frame, eigen_max = region_eigen_max()) {
  K <- length(frame$W)
  kind <- list()
  check <- list()
  if (K == 0L) {                                   # error-only model
    lower <- upper <- numeric(0)
    feasible <- function(theta) all(is.finite(theta))
    rule <- character(0)
    box <- FALSE
  } else if (K == 1L) {
    iv <- network_interval(frame$W[[1L]], eigen_max)
    si <- search_interval(iv)
    lower <- si$lower
    upper <- si$upper
    kind[[names(frame$W)]] <- si$kind
    check[names(frame$W)] <- list(iv$check)
    feasible <- function(theta) all(is.finite(theta))
    rule <- interval_rule(names(frame$W), iv, si)
    box <- FALSE
  } else {
    sis <- lapply(frame$W, function(w) search_interval(network_interval(w, eigen_max)))
    lower <- combined_box_factor * vapply(sis, `[[`, 0, "lower")
    upper <- combined_box_factor * vapply(sis, `[[`, 0, "upper")
    reg <- if (all(vapply(frame$W, inherits, NA, what = "pnam_periodic")))
      periodic_region(unname(frame$W), eigen_max = eigen_max)
    else combined_region(unname(frame$W), eigen_max = eigen_max)
    feasible <- function(theta) reg$feasible(theta[seq_len(K)])
    rule <- c(reg$rule, sprintf("searched in the box %s",
                                paste(sprintf("%s in (%.4g, %.4g)", names(frame$W), lower, upper),
                                      collapse = ", ")))
    box <- TRUE
    for (nm in names(frame$W)) kind[[nm]] <- c(lower = "box", upper = "box")
  }
  if (identical(frame$effects, "random")) {
    lower <- c(lower, 0)
    upper <- c(upper, Inf)
  }
  if (!is.null(frame$M)) {
    iv <- network_interval(frame$M, eigen_max)
    si <- search_interval(iv)
    lower <- c(lower, si$lower)
    upper <- c(upper, si$upper)
    kind$lambda <- si$kind
    check["lambda"] <- list(iv$check)
    rule <- c(rule, interval_rule("lambda", iv, si))
  }
  names(lower) <- names(upper) <- frame_params(frame)
  list(lower = lower, upper = upper, feasible = feasible, rule = rule, K = K,
       box = box, kind = kind, check = check[!vapply(check, is.null, NA)])
}

# ---- optimisation --------------------------------------------------------------

# Rough phi from pooled OLS residuals: between-unit variance over
# within-unit variance, a start value for the random-effects models.
start_phi <- function(frame) {
  r <- if (ncol(frame$X)) stats::lm.fit(frame$X, frame$y)$residuals
       else frame$y - mean(frame$y)
  unit <- frame_row_unit(frame)
  Ti <- tabulate(unit, frame$N)
  m <- rowsum(r, unit)[, 1L] / Ti
  s2e <- sum((r - m[unit])^2) / (length(r) - frame$N)
  s2u <- stats::var(m) - s2e * mean(1 / Ti)
  if (!is.finite(s2u) || !is.finite(s2e) || s2e <= 0) return(0.5)
  min(max(s2u / s2e, 0.05), 100)
}

pnam_start <- function(frame, engine, bounds, start = NULL) {
  q <- length(engine$params)
  theta <- stats::setNames(rep(0, q), engine$params)
  if ("phi" %in% engine$params) theta["phi"] <- start_phi(frame)
  if (!is.null(start)) {
    if (!is.numeric(start) || anyNA(start))
      stop("'start' must be a numeric vector", call. = FALSE)
    if (is.null(names(start))) {
      if (length(start) != q)
        stop(sprintf("'start' must hold %d values (%s) or be named", q,
                     paste(engine$params, collapse = ", ")), call. = FALSE)
      theta[] <- start
    } else {
      bad <- setdiff(names(start), engine$params)
      if (length(bad))
        stop(sprintf("'start' names unknown parameters: %s (the model has %s)",
                     paste(bad, collapse = ", "), paste(engine$params, collapse = ", ")),
             call. = FALSE)
      theta[names(start)] <- start
    }
    # a start beyond the face of a search box (where the region goes on)
    # widens the box to twice the start
    widened <- FALSE
    for (nm in names(bounds$kind)) for (side in c("lower", "upper")) {
      beyond <- if (side == "lower") theta[[nm]] <= bounds$lower[[nm]]
                else theta[[nm]] >= bounds$upper[[nm]]
      if (bounds$kind[[nm]][[side]] == "box" && beyond) {
        bounds[[side]][[nm]] <- 2 * theta[[nm]]
        widened <- TRUE
      }
    }
    out <- theta <= bounds$lower | theta >= bounds$upper
    if (any(out) || !bounds$feasible(unname(theta)))
      stop("'start' lies outside the admissible region of the parameters",
           if (any(out)) sprintf(": %s", paste(sprintf("%s = %g is not in (%.6g, %.6g)",
                                                       names(theta)[out], theta[out],
                                                       bounds$lower[out], bounds$upper[out]),
                                               collapse = ", ")),
           " (see the Region line of summary())", call. = FALSE)
    if (widened) {
      bounds$rule <- c(bounds$rule, sprintf("search box widened to hold the start (%s)",
        paste(sprintf("%s in (%.4g, %.4g)", names(bounds$kind), bounds$lower[names(bounds$kind)],
                      bounds$upper[names(bounds$kind)]), collapse = ", ")))
      attr(theta, "bounds") <- bounds
    }
  }
  theta
}

# The scales on which the nonlinear parameters are stepped: their size, but
# at least min(1, half the width of their interval).
theta_scale <- function(bounds, theta) {
  half <- pmin(1, (bounds$upper - bounds$lower) / 2)
  unname(pmax(abs(theta), half))
}

# A final local step from the optimiser's best point: Newton steps on the
# profile objective in the scaled parameters u (theta = theta0 + s u).  The
# Hessian is taken once by central differences (step 1e-4 in u); the
# gradient (Richardson-extrapolated central differences) is retaken at each
# accepted point (chord iterations, which converge quickly this close to the
# optimum).  A step is accepted only when it lowers the objective (or, once
# the promised decrease is below the objective's rounding, when it does not
# raise it beyond rounding).  Coordinates whose difference points would
# leave their interval (phi on its bound 0, say) are held fixed.  Returns
# the point, its value and the Newton decrement g' H^-1 g / 2 at it, the
# decrease of the objective that a further step would promise (NA when the
# differences could not be taken; Inf when the Hessian of the free
# coordinates is not positive definite).
polish_optimum <- function(f, par, value, bounds, iter = 4L, h = 1e-4, gradient = NULL) {
  q <- length(par)
  s <- theta_scale(bounds, par)
  free <- which(par - 2 * h * s > bounds$lower & par + 2 * h * s < bounds$upper)
  out <- list(par = par, value = value, decrement = NA_real_, steps = 0L)
  if (!length(free) || !is.finite(value)) return(out)
  at <- function(x, i, di, j = NULL, dj = 0) {
    x[i] <- x[i] + di * h * s[i]
    if (!is.null(j)) x[j] <- x[j] + dj * h * s[j]
    f(x)
  }
  # The gradient by central differences at steps h and h/2, combined by
  # Richardson extrapolation: the error of a central difference grows with
  # the third derivatives, and on a profile with one steep and one flat
  # direction (rho and lambda of a Durbin model with network errors, say)
  # that error in the steep direction is as large as the whole gradient in
  # the flat one, so that plain differences stop a good way from the optimum.
  grad <- function(x, fx) {
    fp <- vapply(free, function(i) at(x, i, 1), 0)
    fm <- vapply(free, function(i) at(x, i, -1), 0)
    fp2 <- vapply(free, function(i) at(x, i, 0.5), 0)
    fm2 <- vapply(free, function(i) at(x, i, -0.5), 0)
    g1 <- (fp - fm) / (2 * h)
    g2 <- (fp2 - fm2) / h
    list(g = (4 * g2 - g1) / 3, d2 = (fp - 2 * fx + fm) / h^2)
  }
  # with the engine's gradient (R/gradient.R): the gradient itself, and the
  # Hessian by forward differences of it (q gradients, no objective)
  if (is.function(gradient)) grad <- function(x, fx) list(g = (gradient(x, TRUE) * s)[free])
  gr <- grad(par, value)
  nf <- length(free)
  if (is.function(gradient)) {
    H <- vapply(free, function(i) {
      d <- numeric(q)
      d[i] <- h * s[i]
      ((gradient(par + d) * s)[free] - gr$g) / h
    }, numeric(nf))
    H <- matrix(H, nf, nf)
    H <- (H + t(H)) / 2
  } else {
    H <- diag(gr$d2, nf)
    for (a in seq_len(nf - 1L)) for (b in (a + 1L):nf) {
      i <- free[a]; j <- free[b]
      H[a, b] <- H[b, a] <- (at(par, i, 1, j, 1) - at(par, i, 1, j, -1) -
                               at(par, i, -1, j, 1) + at(par, i, -1, j, -1)) / (4 * h^2)
    }
  }
  if (!all(is.finite(H)) || !all(is.finite(gr$g))) return(out)
  e <- eigen(H, symmetric = TRUE)
  if (min(e$values) <= 1e-10 * max(abs(e$values))) {
    out$decrement <- Inf
    return(out)
  }
  Hinv <- e$vectors %*% (t(e$vectors) / e$values)
  g <- gr$g
  for (it in seq_len(iter)) {
    step <- -drop(Hinv %*% g)
    dec <- sum(-g * step) / 2
    out$decrement <- dec
    if (dec < 1e-16 * max(1, abs(out$value)) && max(abs(step)) < 1e-10) break
    # Below the rounding level of the objective a lower value cannot be
    # seen; there a full step that does not raise it beyond rounding is
    # taken on the gradient's word.
    noise <- dec < 1e-10 * max(1, abs(out$value))
    slack <- if (noise) 8 * .Machine$double.eps * abs(out$value) else 0
    x0 <- out$par
    alpha <- 1
    accepted <- FALSE
    for (ls in 1:8) {
      x <- x0
      x[free] <- x0[free] + alpha * step * s[free]
      if (all(x[free] > bounds$lower[free] & x[free] < bounds$upper[free])) {
        fx <- f(x)
        if (is.finite(fx) && (fx < out$value || (alpha == 1 && fx <= out$value + slack))) {
          accepted <- TRUE
          break
        }
      }
      alpha <- alpha / 2
    }
    if (!accepted) break
    out$par <- x
    out$value <- fx
    out$steps <- out$steps + 1L
    if (any(x[free] - 2 * h * s[free] <= bounds$lower[free] |
            x[free] + 2 * h * s[free] >= bounds$upper[free])) break
    g <- grad(x, fx)$g
    if (!all(is.finite(g))) break
    out$decrement <- sum(g * drop(Hinv %*% g)) / 2
  }
  out
}

# An interval with a side searched up to a box: the profile may have
# another mode far from 0 (where the network has only complex eigenvalues,
# say), so the best of 40 grid points picks the bracket of the
# golden-section search.
grid_bracket <- function(f, range) {
  grid <- seq(range[1L], range[2L], length.out = 42L)
  fg <- vapply(grid[2:41], f, 0)
  if (!any(is.finite(fg))) return(range)
  k <- which.min(fg) + 1L
  grid[c(k - 1L, k + 1L)]
}

#' @noRd
pnam_optimize <- function(engine, bounds, start, control = list()) {
  q <- length(start)
  evals <- 0L
  first_error <- NULL
  # the objective in the engine's own (equilibrated) units, which differs
  # from the user's by a constant (R/scale.R): the optimiser's tolerances
  # and the polishing step then see the same numbers whatever the units
  internal <- engine$internal
  objective <- if (is.null(internal)) engine$objective else internal$objective
  offset <- if (is.null(internal)) 0 else internal$offset
  # The optimiser sees a finite value or +Inf, never NaN: non-finite
  # parameters, points outside the box or the admissible region and failed
  # evaluations are all +Inf.
  f <- function(theta) {
    evals <<- evals + 1L
    if (length(theta) != q || !all(is.finite(theta)) ||
        any(theta < bounds$lower | theta > bounds$upper) ||
        !isTRUE(bounds$feasible(theta))) return(Inf)
    val <- tryCatch(objective(theta), error = function(e) {
      if (is.null(first_error)) first_error <<- conditionMessage(e)
      NA_real_
    })
    if (length(val) == 1L && is.finite(val)) val else Inf
  }
  f <- watch_objective(f, names(start), bounds, control, offset = offset)
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  if (q == 0L) {
    # no nonlinear parameter (the SLX model without random effects): the
    # profile is a single GLS/OLS fit, nothing to search
    value <- f(numeric(0))
    if (!is.finite(value))
      stop("the objective could not be evaluated",
           if (!is.null(first_error)) paste0(": ", first_error) else "", call. = FALSE)
    return(list(par = stats::setNames(numeric(0), character(0)), value = value + offset,
                converged = TRUE, message = "no nonlinear parameter: one least-squares fit",
                method = "none", iterations = 0L,
                polish = list(steps = 0L, decrement = 0), evaluations = evals))
  }
  grad <- optimizer_gradient(engine, f)
  if (q == 1L && all(is.finite(c(bounds$lower, bounds$upper)))) {
    # (phi alone, of random effects in an SLX model, has no upper bound:
    # nlminb searches it)
    range <- c(bounds$lower, bounds$upper)
    if (any(unlist(bounds$kind) == "box")) range <- grid_bracket(f, range)
    opt <- stats::optimize(f, range, tol = tol)
    res <- list(par = opt$minimum, value = opt$objective, converged = TRUE,
                message = "golden-section search converged",
                method = "optimize", iterations = NA_integer_)
  } else {
    limits <- list(eval.max = if (is.null(control$eval.max)) 400L else control$eval.max,
                   iter.max = if (is.null(control$iter.max)) 300L else control$iter.max)
    opt <- stats::nlminb(unname(start), f, gradient = grad,
                         lower = bounds$lower, upper = bounds$upper,
                         control = c(limits, rel.tol = tol))
    # nlminb ends its messages with the PORT return code, "(10)" for the
    # iteration limit, which reads like the limit itself: state the limit
    msg <- sub(" \\([0-9]+\\)$", "", opt$message)
    if (grepl("^iteration limit", msg))
      msg <- sprintf("%s (iter.max = %d; raise control$iter.max)",
                     msg, limits$iter.max)
    else if (grepl("evaluation limit", msg))
      msg <- sprintf("%s (eval.max = %d; raise control$eval.max)",
                     msg, limits$eval.max)
    res <- list(par = opt$par, value = opt$objective,
                converged = opt$convergence == 0L, message = msg,
                method = "nlminb", iterations = opt$iterations)
    # nlminb reports its best point; make sure it is the one we keep
    if (!is.finite(res$value) || !all(is.finite(res$par))) res$value <- Inf
  }
  if (!is.finite(res$value))
    stop("the objective could not be evaluated anywhere the optimiser looked",
         if (!is.null(first_error)) paste0(": ", first_error) else "",
         call. = FALSE)
  pol <- polish_optimum(f, unname(res$par), res$value, bounds, gradient = grad)
  res$gradients <- if (is.null(grad)) 0L else environment(grad)$count
  res$par <- pol$par
  res$value <- pol$value + offset
  res$polish <- list(steps = pol$steps, decrement = pol$decrement)
  names(res$par) <- names(start)
  attr(f, "done")(res$par, res$value)
  # nlminb stops with "singular convergence" or "false convergence" when it
  # starts at (or reaches) a stationary point on a flat profile; the Newton
  # decrement at the polished point tells a true optimum from a stall.
  if (!res$converged && grepl("singular convergence|false convergence", res$message) &&
      is.finite(pol$decrement) && pol$decrement < 1e-6) {
    res$converged <- TRUE
    res$message <- sprintf("%s; stationary point by the gradient check (Newton decrement %.2g)",
                           res$message, pol$decrement)
  }
  # An interval estimated by iterations is checked at the estimate; where
  # the estimate fails the check, the bound moves to the last point between
  # 0 and the estimate that passes it, and the search runs again.
  failed <- Filter(function(nm) !bounds$check[[nm]](res$par[[nm]]), names(bounds$check))
  if (length(failed)) {
    for (nm in failed) {
      ok <- 0
      bad <- res$par[[nm]]
      for (it in 1:40) {
        mid <- (ok + bad) / 2
        if (bounds$check[[nm]](mid)) ok <- mid else bad <- mid
        if (abs(bad - ok) <= 1e-7 * abs(bad)) break
      }
      side <- if (bad < 0) "lower" else "upper"
      bounds[[side]][[nm]] <- ok
      bounds$kind[[nm]][[side]] <- "checked"
      bounds$rule <- c(bounds$rule, sprintf(paste0("%s: the estimated interval did not hold at %.6g; ",
                                                   "%s bound moved to %.6g by factorisations of the filter"),
                                            nm, res$par[[nm]], side, ok))
    }
    bounds$check <- bounds$check[setdiff(names(bounds$check), failed)]
    start[] <- pmin(pmax(start, bounds$lower), bounds$upper)
    start[failed] <- 0
    out <- pnam_optimize(engine, bounds, start, control)
    out$evaluations <- out$evaluations + evals
    out$gradients <- out$gradients + res$gradients
    if (is.null(out$bounds)) out$bounds <- bounds
    return(out)
  }
  # An estimate on the edge of the invertibility region (not phi = 0, a
  # legitimate boundary) means the maximum was not found inside it.
  edge <- vapply(seq_len(q), function(i) {
    if (names(start)[i] == "phi") return(FALSE)
    span <- bounds$upper[i] - bounds$lower[i]
    min(abs(res$par[i] - c(bounds$lower[i], bounds$upper[i]))) < 1e-6 * span
  }, NA)
  K <- if (is.null(bounds$K)) q else bounds$K
  out <- unname(res$par)
  out[seq_len(K)] <- out[seq_len(K)] * (1 + 1e-5)
  region_edge <- K > 1L && !isTRUE(bounds$feasible(out))
  if (region_edge) edge[seq_len(K)] <- TRUE
  if (any(edge)) {
    res$converged <- FALSE
    # one-network intervals say which bound was hit
    what <- vapply(which(edge), function(i) {
      nm <- names(start)[i]
      kd <- bounds$kind[[nm]]
      if (is.null(kd) || (region_edge && i <= K)) return(NA_character_)
      side <- if (abs(res$par[i] - bounds$lower[i]) < abs(res$par[i] - bounds$upper[i])) "lower" else "upper"
      switch(kd[[side]],
        box = sprintf(paste0("on the edge of the search box: %s at %.6g (the region is unbounded ",
                             "on that side; give a start beyond the box to search further)"),
                      nm, bounds[[side]][i]),
        region = sprintf(paste0("on the edge of the admissible region: %s at its %s bound %.6g, ",
                                "1 over the %s real eigenvalue of the network"),
                         nm, side, bounds[[side]][i],
                         if (side == "lower") "smallest" else "largest"),
        checked = sprintf(paste0("on the edge of the admissible region: %s at its %s bound %.6g, ",
                                 "where the filter's factorisation stops"), nm, side, bounds[[side]][i]))
    }, "")
    res$message <- if (!anyNA(what)) paste0("estimate ", paste(what, collapse = "; "))
      else sprintf("estimate on the edge of the %s (%s)",
                   if (isTRUE(bounds$box) && !region_edge) "search box"
                   else "admissible region",
                   paste(names(start)[edge], collapse = ", "))
  }
  if (!res$converged)
    warning(sprintf("pnam: the optimiser did not converge: %s", res$message),
            call. = FALSE)
  res$evaluations <- evals
  res
}

# The objective as the optimiser sees it, reporting each evaluation: a
# progressr update with the best value so far (silent unless the user has
# enabled progress handlers) and, with control$trace, a printed line of the
# parameters and the objective.  The number of evaluations is not known in
# advance; the bar counts them against the optimiser's limit: eval.max
# function values of nlminb, each with a finite-difference gradient of q
# more, and for a single parameter the evaluations a golden-section search
# of its interval needs at the tolerance, doubled for Brent's parabolic
# steps.  The progressor finishes when pnam_optimize() returns.
watch_objective <- function(f, params, bounds, control, offset = 0, envir = parent.frame()) {
  force(f)
  q <- length(params)
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  steps <- if (q == 1L) {
    width <- bounds$upper - bounds$lower
    2 * ceiling(log(max(width / (tol / 3), 2)) / log((1 + sqrt(5)) / 2))
  } else (if (is.null(control$eval.max)) 400L else control$eval.max) * (q + 1L)
  if (!is.finite(steps)) steps <- 100L
  p <- throttled_progress(progressr::progressor(steps = steps, envir = envir))
  trace <- isTRUE(control$trace)
  if (trace) trace_line("eval", params, "-logL", params, header = TRUE)
  n <- 0L
  best <- Inf
  out <- function(theta) {
    val <- f(theta)
    n <<- n + 1L
    if (val < best) best <<- val
    # reported in the user's units: the engine's objective plus its offset
    p$tick(function() sprintf("optimiser %d: logL %.10g", n, -(best + offset)))
    if (trace) trace_line(n, theta, val + offset, params)
    val
  }
  # at the end of the search: the last steps, and the trace's last line
  attr(out, "done") <- function(par, value) {
    p$flush()
    if (trace) trace_line("optimum", par, value, params)
  }
  out
}

# Progress updates at most every `every` seconds, each carrying the steps
# taken since the last (tick() counts one, flush() sends what is pending):
# an enabled progressor builds a time-stamped condition per update, which
# costs about as much as an evaluation of the objective on a small panel.
# `message` is a function, called only when an update is sent.
throttled_progress <- function(p, every = 0.1) {
  force(p)                       # created (and initiated) in the caller's frame
  pending <- 0
  last <- -Inf
  msg <- NULL
  send <- function() {
    if (pending > 0) p(amount = pending, message = msg())
    pending <<- 0
    last <<- proc.time()[[3L]]
  }
  list(tick = function(message) {
    pending <<- pending + 1
    msg <<- message
    if (proc.time()[[3L]] - last >= every) send()
  }, flush = send)
}

# One line of the optimiser's trace: a label (the evaluation number), the
# parameters and the objective, in columns under a header of their names.
trace_line <- function(label, par, value, params, header = FALSE) {
  w <- pmax(17L, nchar(params) + 1L)
  cells <- if (header) params else sprintf("%.10g", par)
  val <- if (header) value else sprintf("%.12g", value)
  cat(sprintf("%7s", label), sprintf("%*s", w, cells), sprintf("%21s", val), "\n", sep = "")
}

# ---- Hessian -----------------------------------------------------------------

# Hessian of the full log-likelihood in all parameters c(theta, beta, sigma2)
# by Richardson-extrapolated central differences of engine$loglik (numDeriv).
#
# Steps are taken on each parameter's own scale: the parameters are written
# x = x0 + s * u and the Hessian is taken in u at 0, where numDeriv steps by
# eps = 1e-4 (then halves), so x_i moves by 1e-4 s_i.  A step relative to
# |x_i| alone (numDeriv's default) collapses for estimates near zero and
# rounding error then swamps the curvature.  The scales:
#   theta: max(|theta_i|, min(1, half the width of its admissible interval)),
#     times 10 where steps of twice that size stay inside the region (phi
#     near its bound 0 or an estimate near the edge keeps the small steps):
#     with r = 2 the extrapolated differences are then as accurate, and
#     their rounding error (the floor of the standard errors' accuracy,
#     some 1e-6 relative with steps of 1e-4) a hundred times smaller;
#   beta_j: 100 max(|beta_j|, sigma / rms(X_j)), where sigma / rms(X_j) is
#     the change of beta_j that moves the fit by one residual standard
#     deviation.  The log-likelihood is quadratic in beta, so differences
#     along beta are exact at any step, and the larger step divides their
#     rounding error (eps |ln L| / step^2) by 10^4;
#   sigma2: 10 sigma2 (steps of 1e-3 sigma2 keep it far from 0; the
#     extrapolated differences of ln sigma2 and 1/sigma2 are then exact to
#     about 1e-12, and rounding a hundred times smaller than with 1e-4).
# The log-likelihood is quadratic in beta, so extrapolation (r = 2 by
# default) is needed only for the other directions; each evaluation costs
# one pass of the engine.  An engine that works in equilibrated units
# (R/scale.R) is differentiated in those: the same points in u, without the
# constant Jacobian term and its rounding, so that the Hessian in u does not
# depend on the units of the data.
#' @noRd
pnam_hessian <- function(engine, theta, beta, sigma2, scale = NULL, r = 2L) {
  q <- length(theta)
  p <- length(beta)
  par <- c(theta, beta, sigma2)
  if (is.null(scale)) scale <- pmax(abs(par), 1)
  loglik <- engine$loglik
  unit <- rep(1, length(par))
  if (!is.null(engine$internal) && length(engine$internal$beta) == p) {
    loglik <- engine$internal$loglik
    unit <- c(rep(1, q), engine$internal$beta, engine$internal$sigma2)
  }
  par_u <- par * unit
  scale_u <- scale * unit
  # numDeriv's Richardson scheme takes r n (n + 1) values around the point,
  # n parameters, and two at the point itself
  n_ll <- 2L + r * length(par) * (length(par) + 1L)
  prog <- throttled_progress(progressr::progressor(steps = n_ll))
  ll <- function(u) {
    prog$tick(function() "standard errors: Hessian")
    x <- par_u + scale_u * u
    loglik(x[seq_len(q)], x[q + seq_len(p)], x[q + p + 1L])
  }
  Hu <- numDeriv::hessian(ll, rep(0, length(par)),
                          method.args = list(eps = 1e-4, d = 1e-4, r = r, v = 2))
  prog$flush()
  Hu / outer(scale, scale)
}

# The step scales described above, from the frame and the bounds.
hessian_scale <- function(frame, bounds, theta, beta, sigma2) {
  half <- pmin(1, (bounds$upper - bounds$lower) / 2)
  st <- pmax(abs(theta), half)
  # ten times that where the steps stay well inside the region (see above)
  q <- length(theta)
  for (i in seq_len(q)) {
    far <- 2e-3 * st[i]
    out <- theta[i] - far <= bounds$lower[i] || theta[i] + far >= bounds$upper[i]
    if (!out && !is.null(bounds$feasible)) {
      e <- far * (seq_len(q) == i)
      out <- !isTRUE(bounds$feasible(theta + e)) || !isTRUE(bounds$feasible(theta - e))
    }
    if (!out) st[i] <- 10 * st[i]
  }
  rms <- if (length(beta)) design_scales(frame)$x else numeric(0)
  sb <- 100 * pmax(abs(beta), sqrt(sigma2) / rms)
  unname(c(st, sb, 10 * sigma2))
}

# vcov = solve(-H), with a note when -H is not positive definite.  The
# parameters live on very different scales (sigma2 may be 1e-3 and its
# second derivative 1e8), so definiteness is judged on the scaled matrix
# D^-1/2 (-H) D^-1/2, D = diag(-H), whose eigenvalues are free of the units;
# a diagonal entry that is not positive already rules it out.
# The inverse is taken of the same scaled matrix and scaled back, so that
# regressors in very different units (a coefficient of 1e-12 next to one of
# 1e3) neither make the solve fail nor cost accuracy.
pnam_vcov <- function(H) {
  dg <- -diag(H)
  ok <- all(is.finite(H)) && all(dg > 0)
  r <- 1 / sqrt(abs(dg))
  r[!is.finite(r) | r == 0] <- 1
  Hs <- -H * outer(r, r)
  if (ok) {
    ev <- tryCatch(eigen(Hs, symmetric = TRUE, only.values = TRUE)$values,
                   error = function(e) NA_real_)
    ok <- !anyNA(ev) && min(ev) > 1e-10 * max(abs(ev))
  }
  V <- tryCatch(solve(Hs), error = function(e) NULL)
  if (is.null(V)) {
    V <- matrix(NA_real_, nrow(H), ncol(H), dimnames = dimnames(H))
  } else {
    V <- V * outer(r, r)
    V <- (V + t(V)) / 2
    dimnames(V) <- dimnames(H)
  }
  list(vcov = V, ok = ok)
}
