# The stats generics of the methods below.
#' @importFrom stats predict simulate
NULL

# Predictions and simulations from a fit: the reduced form
#   y = S^-1 (X beta + mu + u),   S = I - sum_k rho_k W_k,
# per period for the fit's units, with the unit effects mu estimated from
# the fitted panel.

#' Predictions from a panel network model
#'
#' The reduced form of the model, `S^-1 (X beta + effects)`, for the units
#' of the fit: the expected responses given the regressors of every unit,
#' the network feedback included.  Each period is solved as a whole
#' cross-section, so `newdata` must hold every unit of the fit in each of
#' its periods.  `X` holds the Durbin terms of a Durbin fit: for `newdata`
#' they are the network lags `W_k x` of its regressors, computed period by
#' period with the fit's networks.  A model without lag networks (network
#' errors only) has `S = I`.
#'
#' @section Effects:
#' Fixed effects of every kind are those of [effects.pnam()], estimated from
#' the fitted panel from the untransformed data `S y - X beta` (so they
#' include the level of the response): unit means for unit effects, period
#' means for period effects, both for two-way effects.  A pooled fit has
#' none (its intercept is in `X beta`).  For random effects the prediction
#' of `mu` is its best linear unbiased predictor given the fitted residuals
#' `r = S y - X beta` (with the intercept in `X`):
#' \deqn{\hat\mu = T\phi\,(T\phi A'A + I)^{-1} A'A\,\bar r}{mu = T phi (T phi A'A + I)^-1 A'A rbar}
#' with `rbar` the unit means of `r` and `A = I - lambda M` (the identity
#' without an error network), that is `T phi / (1 + T phi) rbar` without one.
#' Errors have mean zero and do not enter the predictions.
#'
#' @section New periods:
#' Unit effects (fixed or random) and pooled fits predict any period when
#' every network is `N x N`.  A period effect is estimated only for the
#' fitted periods, so under `effects = "time"` or `"twoways"` the periods of
#' `newdata` must be periods of the fit (matched by value) and new ones are
#' refused: to predict a new period under the effect of a fitted one, give
#' its rows that period's value.
#'
#' @param object a [pnam()] fit.
#' @param newdata `NULL` for the fitted panel, or a data.frame with the
#'   index columns of the fit and its regressors, holding every unit of the
#'   fit in each of its periods.  Periods may be new when every network is
#'   `N x N` (time-invariant) and the fit has no period effects (see New
#'   periods); with `n x n` networks `newdata` must cover the fitted periods.
#' @param type `"response"` (the reduced form `S^-1 (X beta + effects)`),
#'   `"linear"` (`X beta + effects`, before the network feedback) or
#'   `"effects"` (the estimated effects: one per unit for unit fixed or
#'   random effects, one per period for period effects, each including the
#'   level; for two-way and pooled fits use [effects.pnam()]).
#' @param ... ignored.
#' @return For `"response"` and `"linear"` a numeric vector in the row
#'   order of `newdata` (or of the fitted data), named by its row names; for
#'   `"effects"` a vector named by unit (or by period).
#' @seealso [simulate.pnam()], [fitted.pnam()], [effects.pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' head(predict(fit))
#' # a new period with changed regressors
#' new <- subset(regions, year == max(year))
#' new$year <- new$year + 1
#' new$x1 <- new$x1 + 1
#' head(predict(fit, new))
#' head(predict(fit, type = "effects"))
#' # Durbin terms: the lags of the new regressors are formed from the network
#' fitd <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'              durbin = TRUE)
#' head(predict(fitd, new))
#' # two-way effects: periods of the fit only
#' fit2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'              effects = "twoways")
#' last <- subset(regions, year == max(year))
#' last$x1 <- last$x1 + 1
#' head(predict(fit2, last))
predict.pnam <- function(object, newdata = NULL, type = c("response", "linear", "effects"),
                         ...) {
  type <- choose_arg(type, c("response", "linear", "effects"), "type")
  fr <- predict_frame(object)
  parts <- fit_effects(object, fr)
  if (type == "effects") {
    if (object$effects %in% c("fixed", "random")) return(parts$unit)
    if (object$effects == "time") return(parts$period)
    stop(sprintf(paste0("type = \"effects\" gives the unit effects or the period effects, ",
                        "and this fit has %s: use effects(fit)"),
                 if (object$effects == "twoways") "both (two-way effects)"
                 else "none (pooled)"), call. = FALSE)
  }
  rho <- object$theta[names(fr$W)]
  if (is.null(newdata)) {
    lin <- as.numeric(raw_design(fr) %*% object$beta) + stacked_effects(parts, fr$N, fr$T)
    out <- if (type == "linear") lin else solve_filter(fr$W, rho, lin, fr$N, fr$T)
    res <- rep(NA_real_, fr$nrow_data)
    res[fr$order] <- out
    names(res) <- fr$rownames
    return(res)
  }
  nd <- predict_newdata(object, fr, newdata)
  tau <- if (!is.null(parts$period)) parts$period[nd$period_index]
  lin <- as.numeric(nd$X %*% object$beta) +
    stacked_effects(list(unit = parts$unit, period = tau), fr$N, nd$T)
  out <- if (type == "linear") lin else solve_filter(fr$W, rho, lin, fr$N, nd$T)
  res <- rep(NA_real_, nrow(newdata))
  res[nd$order] <- out
  names(res) <- rownames(newdata)
  res
}

predict_frame <- function(fit) {
  fr <- fit$frame
  if (is.null(fr) || is.null(fr$X_raw))
    stop("the fit does not hold the untransformed regressors that predictions need: refit it with this version of sorvane",
         call. = FALSE)
  if (!is.null(fr$present) && !all(fr$present))
    stop("predictions and simulations are not available for unbalanced panels yet: refit on the balanced part of the panel",
         call. = FALSE)
  fr
}

# The estimated effects of a fit: `unit` (N-vector or NULL) and `period`
# (T-vector or NULL), the level of fixed effects folded into the unit part
# (into the period part under period effects alone).
fit_effects <- function(fit, fr) {
  switch(fit$effects,
         pooled = list(unit = NULL, period = NULL),
         random = list(unit = pnam_unit_effects(fit), period = NULL),
         {
           e <- effects.pnam(fit)
           if (fit$effects == "time") list(unit = NULL, period = e$period + e$intercept)
           else list(unit = e$unit + e$intercept, period = e$period)
         })
}

# Effects stacked period-major over N units and T periods.
stacked_effects <- function(parts, N, T) {
  out <- numeric(N * T)
  if (!is.null(parts$unit)) out <- out + rep(as.numeric(parts$unit), T)
  if (!is.null(parts$period)) out <- out + rep(as.numeric(parts$period), each = N)
  out
}

# The innovation variance of a fit.  The direct approach's sigma2 is that
# of the demeaned errors, e'e / (N T); the demeaning leaves N (T - 1),
# (N - 1) T or (N - 1)(T - 1) degrees of freedom (the Lee-Yu counts), whose
# sigma2 is e'e over that count.  Random and pooled fits estimate it
# directly.
innovation_variance <- function(fit, N, T) {
  if (!fit$effects %in% c("fixed", "time", "twoways")) return(fit$sigma2)
  n_fit <- if (is.null(fit$nobs)) N * T else fit$nobs
  fit$sigma2 * n_fit / likelihood_count(fit$effects, TRUE, N, T)$n_obs
}

# S x for a stacked vector x.
apply_filter <- function(nets, coef, x, N, T) {
  out <- x
  for (k in seq_along(nets)) {
    w <- stacked_network(nets[[k]])
    wx <- if (nrow(w) == N && N != N * T) as.numeric(as.matrix(w %*% matrix(x, N, T)))
          else as.numeric(as.matrix(w %*% x))
    out <- out - coef[k] * wx
  }
  out
}

# The unit effects of a unit fixed- or random-effects fit.
pnam_unit_effects <- function(fit) {
  fr <- predict_frame(fit)
  N <- fr$N
  T <- fr$T
  r <- apply_filter(fr$W, fit$theta[names(fr$W)], fr$y_raw, N, T) -
    as.numeric(raw_design(fr) %*% fit$beta)
  rbar <- rowMeans(matrix(r, N, T))
  mu <- if (fit$effects == "fixed") rbar else {
    phi <- fit$theta[["phi"]]
    if (is.null(fr$M)) T * phi / (1 + T * phi) * rbar
    else blup_error(fr, phi, fit$theta[["lambda"]], r)
  }
  stats::setNames(as.numeric(mu), fr$units)
}

# BLUP of the random effects with network errors: phi (iota_T' x I_N) Omega^-1 r,
# Omega = phi kron(J_T, I_N) + B B', B = (I - lambda M)^-1.  For an N x N M
# this is T phi (T phi A'A + I)^-1 A'A rbar with A = I - lambda M.
blup_error <- function(fr, phi, lambda, r) {
  N <- fr$N
  T <- fr$T
  if (nrow(fr$M) == N) {
    A <- diag(N) - lambda * as.matrix(fr$M)
    AA <- crossprod(A)
    rbar <- rowMeans(matrix(r, N, T))
    return(as.numeric(T * phi * solve(T * phi * AA + diag(N), AA %*% rbar)))
  }
  if (N * T > 5000L)
    stop("predicting random effects with an n x n error network needs the dense n x n covariance; the panel is too large",
         call. = FALSE)
  Om <- omega_error(phi, N, T, expand_dense(fr$M, N, T), lambda)
  z <- solve(Om, r)
  phi * rowSums(matrix(z, N, T))
}

# newdata -> stacked regressors of whole periods of the fit's units.
predict_newdata <- function(fit, fr, newdata) {
  if (!is.data.frame(newdata))
    stop("'newdata' must be a data.frame with the index columns and the regressors of the fit",
         call. = FALSE)
  if (!nrow(newdata)) stop("'newdata' has no rows", call. = FALSE)
  idx <- fr$index
  miss <- setdiff(idx, names(newdata))
  if (length(miss))
    stop(sprintf("'newdata' lacks the index column%s %s", if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  unit <- as.character(newdata[[idx[1]]])
  period <- newdata[[idx[2]]]
  if (anyNA(unit) || anyNA(period))
    stop("the index columns of 'newdata' have missing values", call. = FALSE)
  unknown <- setdiff(unit, fr$units)
  if (length(unknown))
    stop(sprintf("'newdata' has units the fit does not know: %s; predictions need the fit's units and networks",
                 show_some(unknown)), call. = FALSE)
  periods <- index_levels(period)
  T <- length(periods)
  ti <- match(as.character(period), periods)
  ui <- match(unit, fr$units)
  key <- (ti - 1L) * fr$N + ui
  if (anyDuplicated(key))
    stop("'newdata' has duplicated (unit, period) pairs", call. = FALSE)
  if (length(key) != fr$N * T)
    stop(sprintf(paste0("'newdata' must hold all %d units of the fit in each of its periods ",
                        "(the network couples them): %d rows for %d period%s"),
                 fr$N, nrow(newdata), T, if (T > 1) "s" else ""), call. = FALSE)
  if (any(vapply(fr$W, function(w) inherits(w, "pnam_periodic") || nrow(w) != fr$N, NA)) &&
      !(T == fr$T && setequal(periods, fr$periods)))
    stop("with networks that change over time predictions are only defined for the fitted periods: 'newdata' must cover exactly those",
         call. = FALSE)
  period_index <- NULL
  if (fit$effects %in% c("time", "twoways")) {
    period_index <- match(periods, as.character(fr$periods))
    if (anyNA(period_index))
      stop(sprintf(paste0("'newdata' has periods the fit does not know (%s): period effects ",
                          "are estimated for the fitted periods only. Predict the fitted ",
                          "periods, or give the new rows the period whose effect they should take"),
                   show_some(periods[is.na(period_index)])), call. = FALSE)
  }
  tt <- stats::delete.response(fr$terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass),
                 error = function(e)
                   stop("cannot evaluate the regressors in 'newdata': ", conditionMessage(e),
                        call. = FALSE))
  X <- stats::model.matrix(tt, mf)
  ord <- order(key)
  X <- X[ord, , drop = FALSE]
  dur <- fit$durbin
  lags <- NULL
  if (!is.null(dur) && NROW(dur)) {
    # the Durbin terms of the new regressors: W_k x, period by period
    miss <- setdiff(dur$regressor, colnames(X))
    if (length(miss))
      stop(sprintf("'newdata' does not give the lagged regressor%s %s",
                   if (length(miss) > 1) "s" else "", paste(miss, collapse = ", ")),
           call. = FALSE)
    if (!all(is.finite(X[, unique(dur$regressor)])))
      stop("the regressors in 'newdata' have missing or infinite values", call. = FALSE)
    lags <- vapply(seq_len(nrow(dur)), function(j)
      as.numeric(apply_network(fr$W[[dur$network[j]]], X[, dur$regressor[j], drop = FALSE],
                               fr$N, T)), numeric(nrow(X)))
    lags <- matrix(lags, nrow(X), dimnames = list(NULL, dur$coef))
  }
  X <- cbind(X, lags)
  need <- names(fit$beta)
  if (!all(need %in% colnames(X)))
    stop(sprintf(paste0("'newdata' does not give the regressor columns %s; factors need the ",
                        "levels they had in the fit"),
                 paste(setdiff(need, colnames(X)), collapse = ", ")), call. = FALSE)
  X <- X[, need, drop = FALSE]
  if (!all(is.finite(X)))
    stop("the regressors in 'newdata' have missing or infinite values", call. = FALSE)
  list(X = X, T = T, order = ord, period_index = period_index)
}

#' Simulate responses from a panel network model fit
#'
#' Draws responses `y = S^-1 (X beta + effects + u)` from the fitted model
#' with the fit's regressors (Durbin terms included), networks and effects:
#' the estimated fixed effects of any kind, unit, period or two-way (see
#' [predict.pnam()] and [effects.pnam()]), none for a pooled fit, or new
#' random effects `mu ~ N(0, phi sigma2)` for a random-effects fit; `u` is
#' normal with the innovation variance, or `u = lambda M u + eps` with an
#' error network; `S = I` without lag networks.
#'
#' The innovation variance is `sigma2` for random-effects, pooled and Lee-Yu
#' fits.  In the direct approach `sigma2` of a fixed-effects fit is that of
#' the demeaned errors, `e'e / (N T)`, and the innovation variance is
#' `e'e` over the degrees of freedom the demeaning leaves: `sigma2` times
#' `T / (T - 1)` (unit effects), `N / (N - 1)` (period effects) or
#' `N T / ((N - 1)(T - 1))` (two-way effects).
#'
#' @param object a [pnam()] fit.
#' @param nsim number of simulated responses.
#' @param seed `NULL`, or an integer for [set.seed()] (the session's random
#'   numbers are restored afterwards), as in [stats::simulate()].
#' @param ... ignored.
#' @return A data.frame with `nsim` columns `sim_1`, ... in the row order
#'   of the fitted data, with attribute `"seed"` as for [stats::simulate()].
#' @seealso [pnam_bootstrap()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' head(sims)
simulate.pnam <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("'nsim' must be a positive whole number", call. = FALSE)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    RNGstate <- get(".Random.seed", envir = globalenv())
  } else {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
      stop("'seed' must be NULL or a single number", call. = FALSE)
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    RNGstate <- structure(seed, kind = as.list(RNGkind()))
  }
  fr <- predict_frame(object)
  ys <- simulate_stacked(object, fr, as.integer(nsim))
  out <- matrix(NA_real_, fr$nrow_data, nsim)
  out[fr$order, ] <- ys
  out <- as.data.frame(out)
  names(out) <- paste0("sim_", seq_len(nsim))
  rownames(out) <- fr$rownames
  attr(out, "seed") <- RNGstate
  out
}

# nsim responses, stacked period-major, as an n x nsim matrix.  `fit` needs
# effects, theta, beta, sigma2, nobs and frame; `eff` the stacked fixed
# effects (computed when NULL).
simulate_stacked <- function(fit, fr, nsim, eff = NULL) {
  N <- fr$N
  T <- fr$T
  n <- N * T
  rho <- fit$theta[names(fr$W)]
  random <- fit$effects == "random"
  s2 <- innovation_variance(fit, N, T)
  xb <- as.numeric(raw_design(fr) %*% fit$beta)
  if (!random && is.null(eff)) eff <- stacked_effects(fit_effects(fit, fr), N, T)
  vapply(seq_len(nsim), function(i) {
    mu <- if (!random) eff
          else rep(stats::rnorm(N, sd = sqrt(fit$theta[["phi"]] * s2)), T)
    u <- stats::rnorm(n, sd = sqrt(s2))
    if (!is.null(fr$M)) u <- solve_filter(list(fr$M), fit$theta[["lambda"]], u, N, T)
    if (length(fr$W)) solve_filter(fr$W, rho, xb + mu + u, N, T) else xb + mu + u
  }, numeric(n))
}

# The untransformed regressors in the columns of the fit's design (frame$X):
# the regressors and Durbin lags of frame$X_raw, with the intercept column
# where the model has one.
raw_design <- function(fr) {
  cols <- colnames(fr$X)
  out <- matrix(1, nrow(fr$X_raw), length(cols), dimnames = list(NULL, cols))
  have <- intersect(cols, colnames(fr$X_raw))
  out[, have] <- fr$X_raw[, have, drop = FALSE]
  out
}
