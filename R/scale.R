# Units of the data.  Estimates, log-likelihoods and standard errors must
# not depend on the units in which the response and the regressors are
# measured (dollars or millions, a rate or a percentage).  Every engine
# therefore works on an equilibrated copy of the frame: each column of the
# transformed design X divided by its root mean square s_j, the response by
# its root mean square s_y.  The fit in those units,
#
#   y / s_y = (X / s) b + e / s_y,
#
# maps back exactly: beta_j = b_j s_y / s_j, sigma2 = s2 s_y^2, residuals
# times s_y, and the log-likelihood of y is that of y / s_y minus
# n_obs ln s_y (the Jacobian of the change of units; n_obs the observations
# the likelihood counts).  The network coefficients, phi and lambda carry no
# units.  pnam_engine() wraps every engine this way, so that its closures
# (objective, gls, loglik) keep talking in the user's units; the native
# routines and the R engines see well-scaled numbers only.

# The root mean square of each column of X and of y (1 for a column that is
# zero or not finite).  Computed from x / max|x|, so that neither squares of
# very large nor of very small values leave the range of doubles.
design_scales <- function(frame) {
  rms <- function(x) {
    m <- max(abs(x))
    if (!is.finite(m) || m == 0) return(1)
    s <- m * sqrt(mean((x / m)^2))
    if (is.finite(s) && s > 0) s else 1
  }
  X <- frame$X
  sx <- if (is.matrix(X) && is.numeric(X) && ncol(X))
    vapply(seq_len(ncol(X)), function(j) rms(X[, j]), 0) else numeric(0)
  sy <- if (is.numeric(frame$y) && length(frame$y)) rms(frame$y) else 1
  list(x = sx, y = sy)
}

# The frame in the equilibrated units: the transformed design and response,
# and their untransformed counterparts (X_raw, y_raw) in the same units, so
# that anything an engine builds from either stays consistent.
scale_frame <- function(frame, sc) {
  out <- frame
  if (length(sc$x)) {
    X <- frame$X
    out$X <- X / rep(sc$x, each = nrow(X))
    attributes(out$X) <- attributes(X)
  }
  if (is.numeric(frame$y)) out$y <- frame$y / sc$y
  if (is.numeric(frame$y_raw)) out$y_raw <- frame$y_raw / sc$y
  if (is.matrix(frame$X_raw) && ncol(frame$X_raw) && length(sc$x) &&
      !is.null(colnames(frame$X))) {
    j <- match(colnames(frame$X_raw), colnames(frame$X))
    if (!anyNA(j)) out$X_raw <- frame$X_raw / rep(sc$x[j], each = nrow(frame$X_raw))
  }
  out
}

# An engine built on the equilibrated frame, with closures in the user's
# units.  `objective` and `loglik` include the Jacobian term; the engine in
# its own units is kept as `internal` (its loglik, the factors that take
# beta and sigma2 into its units, and the offset of its objective), for the
# optimiser and the Hessian, whose step sizes and rounding then do not
# depend on the units either.
scaled_engine <- function(inner, frame, sc) {
  n_obs <- frame_validate(frame)$n_obs
  offset <- n_obs * log(sc$y)
  p <- length(sc$x)
  bmap <- if (p) sc$x / sc$y else numeric(0)      # beta -> engine units
  smap <- 1 / sc$y^2                              # sigma2 -> engine units
  y <- as.numeric(frame$y)
  out <- inner
  out$objective <- function(theta) inner$objective(theta) + offset
  out$gls <- function(theta) {
    g <- inner$gls(theta)
    beta <- g$beta
    if (length(beta) == p) beta[] <- beta / bmap
    v <- g$residuals * sc$y
    list(beta = beta, sigma2 = g$sigma2 / smap, residuals = v, fitted = y - v)
  }
  out$loglik <- function(theta, beta, sigma2) {
    if (is.numeric(beta) && length(beta) == p) beta <- as.numeric(beta) * bmap
    if (is.numeric(sigma2) && length(sigma2) == 1L) sigma2 <- sigma2 * smap
    inner$loglik(theta, beta, sigma2) - offset
  }
  # the objectives differ by a constant: the derivatives are the engine's
  out$gradient <- inner$gradient
  out$hessian <- inner$hessian
  out$internal <- list(objective = inner$objective, loglik = inner$loglik,
                       gradient = inner$gradient, hessian = inner$hessian,
                       full_hessian = inner$full_hessian,
                       beta = bmap, sigma2 = smap, offset = offset,
                       scales = sc)
  out
}
