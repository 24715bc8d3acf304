# The stats generics of the methods below.
#' @importFrom stats predict simulate
NULL

# Predictions and simulations from a fit: the reduced form
#   y = S^-1 (X beta + mu + u),   S = I - sum_k rho_k W_k,
# per period for the fit's units, with the unit effects mu estimated from
# the fitted panel.

#' Predictions from a panel network model
#'
#' The reduced form of the model, `S^-1 (X beta + mu)`, for the units of
#' the fit: the expected responses given the regressors of every unit, the
#' network feedback included.  Each period is solved as a whole
#' cross-section, so `newdata` must hold every unit of the fit in each of
#' its periods.
#'
#' @section Unit effects:
#' Fixed effects are estimated from the fitted panel as the unit means over
#' periods of `S y - X beta` (untransformed data), so they include the
#' level of the response.  For random effects the prediction of `mu` is its
#' best linear unbiased predictor given the fitted residuals
#' `r = S y - X beta` (with the intercept in `X`):
#' \deqn{\hat\mu = T\phi\,(T\phi A'A + I)^{-1} A'A\,\bar r}{mu = T phi (T phi A'A + I)^-1 A'A rbar}
#' with `rbar` the unit means of `r` and `A = I - lambda M` (the identity
#' without an error network), that is `T phi / (1 + T phi) rbar` without one.
#' Errors have mean zero and do not enter the predictions.
#'
#' @param object a [pnam()] fit.
#' @param newdata `NULL` for the fitted panel, or a data.frame with the
#'   index columns of the fit and its regressors, holding every unit of the
#'   fit in each of its periods.  Periods may be new when every network is
#'   `N x N` (time-invariant); with `n x n` networks `newdata` must cover the
#'   fitted periods.
#' @param type `"response"` (the reduced form `S^-1 (X beta + mu)`),
#'   `"linear"` (`X beta + mu`, before the network feedback) or `"effects"`
#'   (the estimated unit effects, one per unit).
#' @param ... ignored.
#' @return For `"response"` and `"linear"` a numeric vector in the row
#'   order of `newdata` (or of the fitted data), named by its row names; for
#'   `"effects"` a vector named by unit.
#' @seealso [simulate.pnam()], [fitted.pnam()]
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
predict.pnam <- function(object, newdata = NULL, type = c("response", "linear", "effects"),
                         ...) {
  type <- choose_arg(type, c("response", "linear", "effects"), "type")
  fr <- predict_frame(object)
  mu <- pnam_unit_effects(object)
  if (type == "effects") return(mu)
  rho <- object$theta[names(fr$W)]
  if (is.null(newdata)) {
    lin <- as.numeric(raw_design(fr) %*% object$beta) + rep(mu, fr$T)
    out <- if (type == "linear") lin else solve_filter(fr$W, rho, lin, fr$N, fr$T)
    res <- rep(NA_real_, fr$nrow_data)
    res[fr$order] <- out
    names(res) <- fr$rownames
    return(res)
  }
  nd <- predict_newdata(object, fr, newdata)
  lin <- as.numeric(nd$X %*% object$beta) + rep(mu, nd$T)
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
  if (!fit$effects %in% c("fixed", "random"))
    stop(sprintf("predictions are available for fixed and random unit effects, not for effects = \"%s\"",
                 fit$effects), call. = FALSE)
  if (!is.null(fr$present) && !all(fr$present))
    stop("predictions and simulations are not available for unbalanced panels yet: refit on the balanced part of the panel",
         call. = FALSE)
  fr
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

#' @noRd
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
  tt <- stats::delete.response(fr$terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass),
                 error = function(e)
                   stop("cannot evaluate the regressors in 'newdata': ", conditionMessage(e),
                        call. = FALSE))
  X <- stats::model.matrix(tt, mf)
  need <- names(fit$beta)
  if (!all(need %in% colnames(X)))
    stop(sprintf(paste0("'newdata' does not give the regressor columns %s; factors need the ",
                        "levels they had in the fit"),
                 paste(setdiff(need, colnames(X)), collapse = ", ")), call. = FALSE)
  X <- X[, need, drop = FALSE]
  if (!all(is.finite(X)))
    stop("the regressors in 'newdata' have missing or infinite values", call. = FALSE)
  ord <- order(key)
  list(X = X[ord, , drop = FALSE], T = T, order = ord)
}

#' Simulate responses from a panel network model fit
#'
#' Draws responses `y = S^-1 (X beta + mu + u)` from the fitted model with
#' the fit's regressors, networks and unit effects: the estimated fixed
#' effects (see [predict.pnam()]), or new random effects
#' `mu ~ N(0, phi sigma2)` for a random-effects fit; `u` is normal with
#' variance `sigma2`, or `u = lambda M u + eps` with an error network.  For
#' fixed effects the innovation variance is `sigma2 T / (T - 1)`
#' (`sigma2` of a fixed-effects fit is that of the demeaned errors).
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

# nsim responses, stacked period-major, as an n x nsim matrix.
simulate_stacked <- function(fit, fr, nsim) {
  N <- fr$N
  T <- fr$T
  n <- N * T
  rho <- fit$theta[names(fr$W)]
  fixed <- fit$effects == "fixed"
  s2 <- if (fixed) fit$sigma2 * T / (T - 1) else fit$sigma2
  xb <- as.numeric(raw_design(fr) %*% fit$beta)
  mu_fixed <- if (fixed) rep(pnam_unit_effects(fit), T)
  vapply(seq_len(nsim), function(i) {
    mu <- if (fixed) mu_fixed
          else rep(stats::rnorm(N, sd = sqrt(fit$theta[["phi"]] * s2)), T)
    u <- stats::rnorm(n, sd = sqrt(s2))
    if (!is.null(fr$M)) u <- solve_filter(list(fr$M), fit$theta[["lambda"]], u, N, T)
    solve_filter(fr$W, rho, xb + mu + u, N, T)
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
