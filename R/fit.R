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
# Several networks: the region is {rho : sum_k |rho_k| ||W_k|| < 1}, with
# ||.|| the maximum absolute row sum.  Then ||sum_k rho_k W_k|| < 1 bounds the
# spectral radius of the combined network below 1, so S is invertible and
# the autoregression stable.  For non-negative networks with equal row sums
# and positive coefficients the rule is exact: the combined network's
# Perron root is sum_k rho_k ||W_k||.  The optimiser works in the box
# |rho_k| < 1/||W_k|| and the objective is infinite outside the region.
#
# phi >= 0; lambda gets the one-network interval of M.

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

#' @noRd
pnam_bounds <- function(frame) {
  shrink <- function(v) v * (1 - 1e-7)
  K <- length(frame$W)
  if (K == 1L) {
    iv <- network_interval(frame$W[[1L]])
    lower <- shrink(iv$lower)
    upper <- shrink(iv$upper)
    feasible <- function(theta) TRUE
    rule <- sprintf("%s in (%.4g, %.4g), %s", names(frame$W), lower, upper,
                    interval_phrase[[iv$rule]])
  } else {
    norms <- vapply(frame$W, max_abs_rowsum, 0)
    lower <- shrink(-1 / norms)
    upper <- shrink(1 / norms)
    feasible <- function(theta) sum(abs(theta[seq_len(K)]) * norms) < 1 - 1e-7
    rule <- sprintf("sum_k |rho_k| * maxrowsum(W_k) < 1, maxrowsum = (%s)",
                    paste(format(norms, digits = 4), collapse = ", "))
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
  list(lower = lower, upper = upper, feasible = feasible, rule = rule)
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

#' @noRd
pnam_optimize <- function(engine, bounds, start, control = list()) {
  q <- length(start)
  evals <- 0L
  first_error <- NULL
  f <- function(theta) {
    evals <<- evals + 1L
    if (!bounds$feasible(theta)) return(Inf)
    val <- tryCatch(engine$objective(theta), error = function(e) {
      if (is.null(first_error)) first_error <<- conditionMessage(e)
      NA_real_
    })
    if (is.finite(val)) val else Inf
  }
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  if (q == 1L) {
    opt <- stats::optimize(f, c(bounds$lower, bounds$upper), tol = tol)
    res <- list(par = opt$minimum, value = opt$objective, converged = TRUE,
                message = "golden-section search converged",
                method = "optimize", iterations = NA_integer_)
  } else {
    opt <- stats::nlminb(unname(start), f, lower = bounds$lower, upper = bounds$upper,
                         control = list(eval.max = if (is.null(control$eval.max)) 400L
                                                   else control$eval.max,
                                        iter.max = if (is.null(control$iter.max)) 300L
                                                   else control$iter.max,
                                        rel.tol = tol))
    res <- list(par = opt$par, value = opt$objective,
                converged = opt$convergence == 0L, message = opt$message,
                method = "nlminb", iterations = opt$iterations)
  }
  if (!is.finite(res$value))
    stop("the objective could not be evaluated anywhere the optimiser looked",
         if (!is.null(first_error)) paste0(": ", first_error) else "",
         call. = FALSE)
  names(res$par) <- names(start)
  # An estimate on the edge of the invertibility region (not phi = 0, a
  # legitimate boundary) means the maximum was not found inside it.
  edge <- vapply(seq_len(q), function(i) {
    if (names(start)[i] == "phi") return(FALSE)
    span <- bounds$upper[i] - bounds$lower[i]
    min(abs(res$par[i] - c(bounds$lower[i], bounds$upper[i]))) < 1e-6 * span
  }, NA)
  if (q > 1L && !bounds$feasible(unname(res$par) * (1 + 1e-5))) edge[seq_along(edge)] <- TRUE
  if (any(edge)) {
    res$converged <- FALSE
    res$message <- sprintf("estimate on the edge of the admissible region (%s)",
                           paste(names(start)[edge], collapse = ", "))
  }
  if (!res$converged)
    warning(sprintf("pnam: the optimiser did not converge: %s", res$message),
            call. = FALSE)
  res$evaluations <- evals
  res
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
  ll <- function(u) {
    x <- par + scale * u
    engine$loglik(x[seq_len(q)], x[q + seq_len(p)], x[q + p + 1L])
  }
  Hu <- numDeriv::hessian(ll, rep(0, length(par)),
                          method.args = list(eps = 1e-4, d = 1e-4, r = r, v = 2))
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

# vcov = solve(-H), with a note when -H is not positive definite.
pnam_vcov <- function(H) {
  ev <- tryCatch(eigen(-H, symmetric = TRUE, only.values = TRUE)$values,
                 error = function(e) NA_real_)
  ok <- all(is.finite(H)) && !anyNA(ev) && min(ev) > 1e-10 * max(abs(ev))
  V <- tryCatch(solve(-H), error = function(e) NULL)
  if (is.null(V)) {
    V <- matrix(NA_real_, nrow(H), ncol(H), dimnames = dimnames(H))
  } else {
    V <- (V + t(V)) / 2
  }
  list(vcov = V, ok = ok)
}
