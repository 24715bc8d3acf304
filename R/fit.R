# Engine-agnostic fitting: the admissible parameter region, the optimiser
# and the Hessian of the full log-likelihood.  Everything here talks to the
# model only through the engine's closures (objective, gls, loglik) and to
# the networks through the frame.

# ---- parameter region ----------------------------------------------------------
#
# One network w with coefficient r: I - r w is singular exactly when 1/r is a
# real eigenvalue of w, so the interval around 0 on which the filter stays
# invertible is (1/e_min, 1/e_max), e_min < 0 < e_max the extreme real
# eigenvalues.  kron(I_T, w) has the eigenvalues of w, so N x N networks are
# analysed at size N.  A side without a real eigenvalue takes 1/spectral
# radius, which keeps the model stable.  Networks of more than
# `dense_eigen_max` rows skip the dense eigen-decomposition: a non-negative
# row-normalised network gets (-1, 1) (its spectral radius is exactly 1),
# any other network (-1/r, 1/r) with r an upper bound of its spectral
# radius: the smaller of the largest absolute row and column sums, refined by
# Collatz-Wielandt ratios of the non-negative matrix |w| (computed by sparse
# products only).  Both are sound (the filter is
# invertible inside) and conservative on the negative side.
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
# the one-network intervals of the W_k.  The region itself need not be
# bounded (a network without negative real eigenvalues, such as w %*% w for
# a symmetric w, never makes the filter singular however negative its
# coefficient), so no box holds all of it; an estimate on a face of the box
# is reported as on the edge of the search box.
#
# phi >= 0; lambda gets the one-network interval of M.

combined_eigen_max <- 2000L
combined_box_factor <- 2

dense_eigen_max <- 600L

network_interval <- function(w) {
  if (inherits(w, "pnam_periodic")) return(periodic_interval(w))
  d <- nrow(w)
  rowabs <- if (inherits(w, "Matrix")) Matrix::rowSums(abs(w)) else rowSums(abs(w))
  norm_inf <- max(rowabs)
  if (d <= dense_eigen_max) {
    wd <- as.matrix(w)
    ev <- eigen(wd, symmetric = isSymmetric(unname(wd)), only.values = TRUE)$values
    rad <- max(Mod(ev))
    if (rad <= 1e-10 * norm_inf)                 # nilpotent: no finite bound
      return(list(lower = -1 / norm_inf, upper = 1 / norm_inf,
                  rule = "maximum row sum"))
    re <- Re(ev)[abs(Im(ev)) <= 1e-9 * rad]
    neg <- re[re < -1e-12 * rad]
    pos <- re[re > 1e-12 * rad]
    return(list(lower = if (length(neg)) 1 / min(neg) else -1 / rad,
                upper = if (length(pos)) 1 / max(pos) else 1 / rad,
                rule = "eigenvalues"))
  }
  vals <- if (inherits(w, "Matrix")) attr(w, "x") else w
  rowsum <- if (inherits(w, "Matrix")) Matrix::rowSums(w) else rowSums(w)
  if (all(vals >= 0) && all(abs(rowsum - 1) < 1e-10))
    return(list(lower = -1, upper = 1, rule = "row-normalised"))
  colabs <- if (inherits(w, "Matrix")) Matrix::colSums(abs(w)) else colSums(abs(w))
  r <- spectral_radius_bound(abs(w), min(norm_inf, max(colabs)))
  list(lower = -1 / r, upper = 1 / r, rule = "spectral radius bound")
}

# Upper bound of the spectral radius of a non-negative matrix A: for any
# positive x, rho(A) <= max_i (A x)_i / x_i (Collatz-Wielandt).  Power
# iterations sharpen x; every iterate gives a valid bound.
spectral_radius_bound <- function(A, start_bound, iter = 60L) {
  x <- rep(1, nrow(A))
  best <- start_bound
  for (i in seq_len(iter)) {
    z <- as.numeric(A %*% x)
    best <- min(best, max(z / x))
    x <- z / max(z) + 1e-9                      # keep x strictly positive
  }
  best
}

interval_phrase <- list(
  "eigenvalues" = "from the extreme real eigenvalues",
  "row-normalised" = "row-normalised network",
  "spectral radius bound" = "from a bound on the spectral radius",
  "maximum row sum" = "from the maximum row sum"
)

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

#' @noRd
pnam_bounds <- function(frame, eigen_max = combined_eigen_max) {
  shrink <- function(v) v * (1 - 1e-7)
  K <- length(frame$W)
  if (K == 0L) {                                   # error-only model
    lower <- upper <- numeric(0)
    feasible <- function(theta) all(is.finite(theta))
    rule <- character(0)
    box <- FALSE
  } else if (K == 1L) {
    iv <- network_interval(frame$W[[1L]])
    lower <- shrink(iv$lower)
    upper <- shrink(iv$upper)
    feasible <- function(theta) all(is.finite(theta))
    rule <- sprintf("%s in (%.4g, %.4g), %s", names(frame$W), lower, upper,
                    interval_phrase[[iv$rule]])
    box <- FALSE
  } else {
    ivs <- lapply(frame$W, network_interval)
    lower <- combined_box_factor * vapply(ivs, `[[`, 0, "lower")
    upper <- combined_box_factor * vapply(ivs, `[[`, 0, "upper")
    reg <- if (all(vapply(frame$W, inherits, NA, what = "pnam_periodic")))
      periodic_region(unname(frame$W), eigen_max = eigen_max)
    else combined_region(unname(frame$W), eigen_max = eigen_max)
    feasible <- function(theta) reg$feasible(theta[seq_len(K)])
    rule <- c(reg$rule, sprintf("searched in the box %s",
                                paste(sprintf("%s in (%.4g, %.4g)", names(frame$W), lower, upper),
                                      collapse = ", ")))
    box <- TRUE
  }
  if (identical(frame$effects, "random")) {
    lower <- c(lower, 0)
    upper <- c(upper, Inf)
  }
  if (!is.null(frame$M)) {
    iv <- network_interval(frame$M)
    lower <- c(lower, shrink(iv$lower))
    upper <- c(upper, shrink(iv$upper))
    rule <- c(rule, sprintf("lambda in (%.4g, %.4g), %s", shrink(iv$lower),
                            shrink(iv$upper), interval_phrase[[iv$rule]]))
  }
  params <- c(names(frame$W), if (identical(frame$effects, "random")) "phi",
              if (!is.null(frame$M)) "lambda")
  names(lower) <- names(upper) <- params
  list(lower = lower, upper = upper, feasible = feasible, rule = rule, K = K,
       box = box)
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
    if (any(theta <= bounds$lower | theta >= bounds$upper) ||
        !bounds$feasible(unname(theta)))
      stop("'start' lies outside the admissible region of the parameters",
           call. = FALSE)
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
polish_optimum <- function(f, par, value, bounds, iter = 4L, h = 1e-4) {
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
  gr <- grad(par, value)
  nf <- length(free)
  H <- diag(gr$d2, nf)
  for (a in seq_len(nf - 1L)) for (b in (a + 1L):nf) {
    i <- free[a]; j <- free[b]
    H[a, b] <- H[b, a] <- (at(par, i, 1, j, 1) - at(par, i, 1, j, -1) -
                             at(par, i, -1, j, 1) + at(par, i, -1, j, -1)) / (4 * h^2)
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
    if (dec < 1e-16 * max(1, abs(out$value))) break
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

#' @noRd
pnam_optimize <- function(engine, bounds, start, control = list()) {
  q <- length(start)
  evals <- 0L
  first_error <- NULL
  # The optimiser sees a finite value or +Inf, never NaN: non-finite
  # parameters, points outside the box or the admissible region and failed
  # evaluations are all +Inf.
  f <- function(theta) {
    evals <<- evals + 1L
    if (length(theta) != q || !all(is.finite(theta)) ||
        any(theta < bounds$lower | theta > bounds$upper) ||
        !isTRUE(bounds$feasible(theta))) return(Inf)
    val <- tryCatch(engine$objective(theta), error = function(e) {
      if (is.null(first_error)) first_error <<- conditionMessage(e)
      NA_real_
    })
    if (length(val) == 1L && is.finite(val)) val else Inf
  }
  f <- watch_objective(f, names(start), bounds, control)
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  if (q == 1L) {
    opt <- stats::optimize(f, c(bounds$lower, bounds$upper), tol = tol)
    res <- list(par = opt$minimum, value = opt$objective, converged = TRUE,
                message = "golden-section search converged",
                method = "optimize", iterations = NA_integer_)
  } else {
    limits <- list(eval.max = if (is.null(control$eval.max)) 400L else control$eval.max,
                   iter.max = if (is.null(control$iter.max)) 300L else control$iter.max)
    opt <- stats::nlminb(unname(start), f, lower = bounds$lower, upper = bounds$upper,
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
  pol <- polish_optimum(f, unname(res$par), res$value, bounds)
  res$par <- pol$par
  res$value <- pol$value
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
    res$message <- sprintf("estimate on the edge of the %s (%s)",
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
watch_objective <- function(f, params, bounds, control, envir = parent.frame()) {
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
    p$tick(function() sprintf("optimiser %d: logL %.10g", n, -best))
    if (trace) trace_line(n, theta, val, params)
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
#   theta: max(|theta_i|, min(1, half the width of its admissible interval));
#   beta_j: max(|beta_j|, sigma / rms(X_j)), the change of beta_j that moves
#     the fit by one residual standard deviation;
#   sigma2: sigma2.
# The log-likelihood is quadratic in beta, so extrapolation (r = 2 by
# default) is needed only for the other directions; each evaluation costs
# one pass of the engine.
#' @noRd
pnam_hessian <- function(engine, theta, beta, sigma2, scale = NULL, r = 2L) {
  q <- length(theta)
  p <- length(beta)
  par <- c(theta, beta, sigma2)
  if (is.null(scale)) scale <- pmax(abs(par), 1)
  # numDeriv's Richardson scheme takes r n (n + 1) values around the point,
  # n parameters, and two at the point itself
  n_ll <- 2L + r * length(par) * (length(par) + 1L)
  prog <- throttled_progress(progressr::progressor(steps = n_ll))
  ll <- function(u) {
    prog$tick(function() "standard errors: Hessian")
    x <- par + scale * u
    engine$loglik(x[seq_len(q)], x[q + seq_len(p)], x[q + p + 1L])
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
  rms <- if (length(beta)) sqrt(colMeans(frame$X^2)) else numeric(0)
  sb <- pmax(abs(beta), sqrt(sigma2) / pmax(rms, .Machine$double.xmin))
  unname(c(st, sb, sigma2))
}

# vcov = solve(-H), with a note when -H is not positive definite.  The
# parameters live on very different scales (sigma2 may be 1e-3 and its
# second derivative 1e8), so definiteness is judged on the scaled matrix
# D^-1/2 (-H) D^-1/2, D = diag(-H), whose eigenvalues are free of the units;
# a diagonal entry that is not positive already rules it out.
pnam_vcov <- function(H) {
  dg <- -diag(H)
  ok <- all(is.finite(H)) && all(dg > 0)
  if (ok) {
    r <- 1 / sqrt(dg)
    ev <- tryCatch(eigen(-H * outer(r, r), symmetric = TRUE, only.values = TRUE)$values,
                   error = function(e) NA_real_)
    ok <- !anyNA(ev) && min(ev) > 1e-10 * max(abs(ev))
  }
  V <- tryCatch(solve(-H), error = function(e) NULL)
  if (is.null(V)) {
    V <- matrix(NA_real_, nrow(H), ncol(H), dimnames = dimnames(H))
  } else {
    V <- (V + t(V)) / 2
  }
  list(vcov = V, ok = ok)
}
