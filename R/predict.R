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
#' `S y - X beta`, called `r` here (with the intercept in `X`):
#' \deqn{\hat\mu = T\phi\,(T\phi A'A + I)^{-1} A'A\,\bar r}{mu = T phi (T phi A'A + I)^-1 A'A rbar}
#' with `rbar` the unit means of `r` and `A = I - lambda M` (the identity
#' without an error network), that is `T phi / (1 + T phi) rbar` without one.
#' Errors have mean zero and do not enter the predictions.
#'
#' @section Unbalanced panels:
#' On a panel where some units miss some periods the reduced form is solved
#' period by period over the units observed in it, with that period's
#' network among them (as fitted).  The unit effects are the means over
#' each unit's own periods (`T_i` of them), and the random-effects
#' prediction uses each unit's count: `T_i phi / (1 + T_i phi) rbar_i`
#' without an error network, `(I + phi C)^-1 phi g` with one (`C` and `g`
#' the sums over periods of `P_t' A_t'A_t P_t` and `P_t' A_t'A_t r_t`,
#' `P_t` selecting the units present in period `t`, `A_t = I - lambda M_t`).
#' `newdata` may then hold any of the fitted periods, each with exactly the
#' units observed in it in the fit (in any row order); other periods or
#' other sets of units are refused, as the fit has no network for them.
#'
#' @section New periods:
#' Unit effects (fixed or random) and pooled fits predict any period when
#' every network is `N x N`.  A period effect is estimated only for the
#' fitted periods, so under `effects = "time"` or `"twoways"` the periods of
#' `newdata` must be periods of the fit (matched by value) and new ones are
#' refused: to predict a new period under the effect of a fitted one, give
#' its rows that period's value.
#'
#' @section Dynamic fits:
#' For a fit with `dynamic` (see [pnam()], Dynamic panels) the rows of
#' `newdata` in fitted periods get the fitted values: the reduced form with
#' their regressors from `newdata` and the observed lags `y[t-1]`,
#' `W_k y[t-1]`; the first period of each unit is its initial condition,
#' has no fitted value and is refused.  Rows of periods after the last
#' fitted one are forecasts from it, one period at a time, each period's
#' forecast feeding the lags of the next:
#' \deqn{y_{T+h} = S^{-1} (\tau y_{T+h-1} + \sum_k \eta_k W_k y_{T+h-1} + X_{T+h} \beta + \mu)}{y[T+h] = S^-1 (tau y[T+h-1] + sum_k eta_k W_k y[T+h-1] + X[T+h] beta + mu)}
#' from the observed `y_T`, with the Durbin terms of the new regressors in
#' `X_{T+h} beta` and `mu` the estimated unit effects (fixed effects, level
#' included; none for a pooled fit, whose intercept is in `X beta`).  The
#' new periods follow the last fitted one in the order the panel sorts
#' periods (numbers by value, factors by their levels, labels as strings),
#' and are of the type of the fit's period column (numbers after numeric
#' periods, a factor after a factor, labels after labels); with numeric
#' periods evenly spaced in the fit they must continue that spacing without
#' a gap, since a skipped period's regressors would be needed.  Each new period must hold every unit, the last fitted period
#' must hold every unit, and each network must be given as one `N x N`
#' network, the same in every period (the networks of future periods are
#' not known otherwise); on an unbalanced panel, where the fit restricts
#' such a network to the units of each period, the forecasts use it over
#' all units.  Period effects (`effects = "time"` or
#' `"twoways"`) cannot be forecast, so future periods are refused for them:
#' a fitted period's effect, or none, would be an arbitrary choice.
#' `type = "linear"` gives the right-hand side before the network feedback,
#' with the lags of the forecast responses.  Forecasts are conditional means:
#' their uncertainty (innovations, estimation) is not included; draws of
#' the panel come from [simulate.pnam()].
#'
#' @section Solves with the network filter:
#' The reduced form needs `S^-1 b` (and `(I - lambda M)^-1 b` for simulated
#' network errors, an `N x N` system for the random-effects prediction with
#' an error network), never `S^-1` itself.  Networks stored as base
#' matrices are solved densely.  Sparse networks are factorised (sparse
#' Cholesky of the diagonally symmetrised filter when the network is
#' symmetric up to its row normalisation, sparse LU otherwise) when the
#' fill of the factor predicted from the network's pattern is small, as for
#' the exact log-determinant of [pnam()] (lattices, contiguities); otherwise
#' (random graphs, on which a factor fills in) they are solved by restarted
#' GMRES on products with `S`, to a relative residual
#' `||b - S x|| / ||b||` of at most `1e-10` for each period's right-hand
#' side.  The controls are options: `sorvane.solve_tol` (the tolerance,
#' default `1e-10`), `sorvane.solve_maxit` (products with `S` allowed per
#' system, default `5000`) and `sorvane.solve` (`"auto"`, the default,
#' `"direct"` or `"iterative"`, to force a route).  A solve that does not
#' reach the tolerance, or a factorisation that shows `S` singular, is an
#' error (coefficients at or beyond the edge of the parameter region).
#'
#' @param object a [pnam()] fit.
#' @param newdata `NULL` for the fitted panel, or a data.frame with the
#'   index columns of the fit and its regressors, holding every unit of the
#'   fit in each of its periods (on an unbalanced panel: fitted periods, each
#'   with the units observed in it; see Unbalanced panels).  Its regressors
#'   are evaluated as by [stats::predict.lm()]: terms whose basis depends on
#'   the data (`poly()`, `scale()`, `splines::ns()`, ...) keep the basis of
#'   the fit, and factors its levels and contrasts (a factor in `newdata`
#'   may hold some of the levels only).  Periods may be new when every network is
#'   `N x N` (time-invariant) and the fit has no period effects (see New
#'   periods); with `n x n` networks `newdata` must cover the fitted periods.
#' @param type `"response"` (the reduced form `S^-1 (X beta + effects)`),
#'   `"linear"` (`X beta + effects`, before the network feedback) or
#'   `"effects"` (the estimated effects: one per unit for unit fixed or
#'   random effects, one per period for period effects, each including the
#'   level; for two-way and pooled fits use [effects.pnam()]).
#' @param ... nothing else is taken: `se.fit = TRUE` and `interval` (as of
#'   [stats::predict.lm()]) are refused with a message, since no standard
#'   errors or intervals of predictions are computed (see
#'   [pnam_bootstrap()] and [simulate.pnam()] for their uncertainty), and so
#'   is any other argument; `se.fit = FALSE` and `interval = "none"` are
#'   accepted.
#' @return For `"response"` and `"linear"` a numeric vector in the row
#'   order of `newdata` (or of the fitted data), named by its row names; for
#'   `"effects"` a vector named by unit (or by period).
#' @seealso [simulate.pnam()], [stats::fitted()], [effects.pnam()]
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
  predict_check_dots(list(...))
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
  if (!is.null(newdata) && dynamic_fit(object))
    return(predict_dynamic(object, fr, newdata, parts, type))
  # the rows to predict: their regressors, effects, layout and place in the result
  nd <- if (is.null(newdata)) predict_fitted(fr, parts)
        else if (!layout_of(fr)$balanced) predict_newdata_observed(object, fr, newdata, parts)
        else predict_newdata(object, fr, newdata, parts)
  lin <- as.numeric(nd$X %*% object$beta) + stacked_effects(nd$effects, fr$N, nd$T, nd$layout)
  out <- if (type == "linear") lin
         else net_solve(fr$W, object$theta[names(fr$W)], lin, fr$N, nd$T, nd$layout)
  res <- rep(NA_real_, nd$nrow)
  res[nd$order] <- out
  names(res) <- nd$rownames
  res
}

# The fitted rows as predict.pnam() takes them (see predict_newdata()).
predict_fitted <- function(fr, parts) {
  list(X = raw_design(fr), effects = parts, T = fr$T, layout = layout_of(fr),
       order = fr$order, nrow = fr$nrow_data, rownames = fr$rownames)
}

# Arguments of predict() that other methods take (se.fit, interval, level,
# ...) are refused rather than ignored: no standard errors or intervals of
# predictions are computed here.
predict_check_dots <- function(dots) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  if (isTRUE(dots$se.fit) ||
      (!is.null(dots$interval) && !identical(dots$interval, "none")))
    stop(paste0("predict() of a pnam fit gives point predictions only: 'se.fit' and ",
                "'interval' are not available (the reduced form S^-1 (X beta + effects) ",
                "depends nonlinearly on the network coefficients and on the estimated ",
                "effects); for their uncertainty refit on simulated responses with ",
                "pnam_bootstrap() or draw responses with simulate()"), call. = FALSE)
  other <- nm[!nm %in% c("se.fit", "interval")]
  if (length(other))
    stop(sprintf("predict() of a pnam fit takes 'newdata' and 'type' only; unknown argument%s: %s",
                 if (length(other) > 1) "s" else "",
                 paste(ifelse(other == "", "(unnamed)", paste0("'", other, "'")), collapse = ", ")),
         call. = FALSE)
  invisible()
}

predict_frame <- function(fit) {
  fr <- fit$frame
  if (is.null(fr) || is.null(fr$X_raw))
    stop("the fit does not hold the untransformed regressors that predictions need: refit it with this version of sorvane",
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

# Effects stacked period-major over N units and T periods, or over the rows
# of a layout (unit and period of each row).
stacked_effects <- function(parts, N, T, layout = NULL) {
  if (is.null(layout))
    layout <- list(row_unit = rep(seq_len(N), T), row_period = rep(seq_len(T), each = N))
  out <- numeric(length(layout$row_unit))
  if (!is.null(parts$unit)) out <- out + as.numeric(parts$unit)[layout$row_unit]
  if (!is.null(parts$period)) out <- out + as.numeric(parts$period)[layout$row_period]
  out
}

# The innovation variance of a fit.  The direct approach's sigma2 is that
# of the demeaned errors, e'e / (N T); the demeaning leaves N (T - 1),
# (N - 1) T or (N - 1)(T - 1) degrees of freedom (the Lee-Yu counts), whose
# sigma2 is e'e over that count.  Random and pooled fits estimate it
# directly.
# On an unbalanced panel of n observed rows (no Lee-Yu there) the demeaning
# leaves n - N, n - T or n - N - T + 1 degrees of freedom.
innovation_variance <- function(fit, N, T) {
  if (!fit$effects %in% c("fixed", "time", "twoways")) return(fit$sigma2)
  # a bias-corrected dynamic fit's sigma2 estimates the innovation variance
  if (isTRUE(fit$dynamic$bias_correction)) return(fit$sigma2)
  n_fit <- if (is.null(fit$nobs)) N * T else fit$nobs
  fr <- fit$frame
  if (!is.null(fr) && !layout_of(fr)$balanced) {
    n <- length(fr$y_raw)
    df <- switch(fit$effects, fixed = n - N, time = n - T, twoways = n - N - T + 1)
    return(fit$sigma2 * n / df)
  }
  fit$sigma2 * n_fit / likelihood_count(fit$effects, TRUE, N, T)$n_obs
}

# The unit effects of a unit fixed- or random-effects fit.
pnam_unit_effects <- function(fit) {
  fr <- predict_frame(fit)
  N <- fr$N
  T <- fr$T
  lay <- layout_of(fr)
  r <- net_filter_apply(fr$W, fit$theta[names(fr$W)], fr$y_raw, N, T, lay) -
    as.numeric(raw_design(fr) %*% fit$beta)
  # each unit's mean over its own periods (T_i of them)
  Ti <- tabulate(lay$row_unit, N)
  rbar <- as.numeric(rowsum(r, factor(lay$row_unit, seq_len(N)))) / Ti
  mu <- if (fit$effects == "fixed") rbar else {
    phi <- fit$theta[["phi"]]
    if (is.null(fr$M)) Ti * phi / (1 + Ti * phi) * rbar
    else blup_error(fr, phi, fit$theta[["lambda"]], r)
  }
  stats::setNames(as.numeric(mu), fr$units)
}

# BLUP of the random effects with network errors: phi Z' Omega^-1 r with
# Omega = phi Z Z' + B B', Z the unit dummies of the rows and B = A^-1,
# A = I - lambda M (the stacked error filter: block-diagonal by period for
# an N x N or per-period M, n x n otherwise).  Woodbury gives
# phi Z' Omega^-1 r = (I + phi C)^-1 phi g with C = Z'A'A Z and g = Z'A'A r:
# one N x N symmetric positive definite system, as sparse as A'A (solved by
# solve_system(), sparse Cholesky or iterative).  For an N x N M on a
# balanced panel C = T A'A and g = T A'A rbar (rbar the unit means of r),
# so the BLUP is T phi (T phi A'A + I)^-1 A'A rbar.
blup_error <- function(fr, phi, lambda, r) {
  N <- fr$N
  T <- fr$T
  label <- "the covariance of the random effects"
  if (net_kind(fr$M, N) == "static" && N != length(r)) {
    sparse <- inherits(fr$M, "sparseMatrix")
    A <- net_filter(list(fr$M), lambda, N)
    AA <- Matrix::crossprod(A)
    rbar <- rowMeans(matrix(r, N, T))
    G <- T * phi * AA
    return(as.numeric(solve_system(G + (if (sparse) Matrix::Diagonal(N) else diag(N)),
                                   as.matrix(G %*% rbar), label)))
  }
  lay <- layout_of(fr)
  n <- length(r)
  A <- net_filter(list(.st_as_sparse(net_stacked(fr$M, N, T))), lambda, n)
  Z <- Matrix::sparseMatrix(i = seq_len(n), j = lay$row_unit, x = 1, dims = c(n, N))
  AZ <- A %*% Z
  C <- Matrix::crossprod(AZ)
  g <- as.numeric(Matrix::crossprod(AZ, A %*% r))
  as.numeric(solve_system(Matrix::Diagonal(N) + phi * C, matrix(phi * g), label))
}

# The index columns of newdata, checked: the unit labels (as strings) and
# the period values (as given), without missing values and with units the
# fit knows.
newdata_index <- function(fr, newdata) {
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
  list(unit = unit, period = period)
}

# The position of each row of newdata in the stacked panel (period-major,
# the fit's units in each period) from its unit and period indices; a
# (unit, period) pair given twice is refused.
newdata_key <- function(ui, ti, N) {
  key <- (ti - 1L) * N + ui
  if (anyDuplicated(key))
    stop("'newdata' has duplicated (unit, period) pairs", call. = FALSE)
  key
}

# newdata -> stacked regressors of whole periods of the fit's units, with
# the effects `parts` (fit_effects()) of those rows, their number of
# periods T, their order in newdata, and its number of rows and row names.
predict_newdata <- function(fit, fr, newdata, parts) {
  ix <- newdata_index(fr, newdata)
  unit <- ix$unit
  period <- ix$period
  periods <- index_levels(period)
  T <- length(periods)
  ti <- match(as.character(period), periods)
  ui <- match(unit, fr$units)
  key <- newdata_key(ui, ti, fr$N)
  if (length(key) != fr$N * T)
    stop(sprintf(paste0("'newdata' must hold all %d units of the fit in each of its periods ",
                        "(the network couples them): %d rows for %d period%s"),
                 fr$N, nrow(newdata), T, if (T > 1) "s" else ""), call. = FALSE)
  if (any(vapply(fr$W, net_kind, "", N = fr$N) != "static") &&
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
  ord <- order(key)
  X <- newdata_design(fit, fr, newdata, ord, T, NULL)
  tau <- if (!is.null(parts$period)) parts$period[period_index]
  list(X = X, effects = list(unit = parts$unit, period = tau), T = T, layout = NULL,
       order = ord, nrow = nrow(newdata), rownames = rownames(newdata))
}

# The columns of the fit's design from the rows `ord` of newdata (in that
# order), with the Durbin lags formed period by period (`layout` gives the
# unit and period of each row on an unbalanced panel).
newdata_design <- function(fit, fr, newdata, ord, T, layout) {
  # the fit's terms carry the bases of poly(), scale(), ns() ... fitted on
  # the data ("predvars"), and its factor levels and contrasts are reused,
  # so that a term means in newdata what it meant in the fit
  tt <- stats::delete.response(fr$terms)
  X <- tryCatch({
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = fr$xlevels)
    if (!is.null(cl <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cl, mf)
    stats::model.matrix(tt, mf, contrasts.arg = fr$contrasts)
  }, error = function(e)
    stop("cannot evaluate the regressors in 'newdata': ", conditionMessage(e),
         call. = FALSE))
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
    lags <- vapply(seq_len(nrow(dur)), function(j) {
      w <- durbin_network(fr, dur$network[j])
      # a static network acts on whole periods, whichever of them these are
      static <- !is.null(layout) && net_kind(w, fr$N) == "static"
      as.numeric(net_apply(w, X[, dur$regressor[j], drop = FALSE], fr$N,
                           if (static) nrow(X) / fr$N else T, if (!static) layout))
    }, numeric(nrow(X)))
    lags <- matrix(lags, nrow(X), dimnames = list(NULL, dur$coef))
  }
  X <- cbind(X, lags)
  # (the lags of the response of a dynamic fit are formed by predict_dynamic())
  need <- setdiff(names(fit$beta), fit$dynamic$terms)
  if (!all(need %in% colnames(X)))
    stop(sprintf(paste0("'newdata' does not give the regressor columns %s; factors need the ",
                        "levels they had in the fit"),
                 paste(setdiff(need, colnames(X)), collapse = ", ")), call. = FALSE)
  X <- X[, need, drop = FALSE]
  if (!all(is.finite(X)))
    stop("the regressors in 'newdata' have missing or infinite values", call. = FALSE)
  X
}

# newdata of an unbalanced fit -> its regressors, stacked as the fit's rows
# (with what predict_newdata() gives).  Each period of newdata must be a
# fitted period holding exactly the units observed in it (the network of
# that period links those units only).
predict_newdata_observed <- function(fit, fr, newdata, parts) {
  ix <- newdata_index(fr, newdata)
  unit <- ix$unit
  period <- as.character(ix$period)
  ti <- match(period, as.character(fr$periods))
  if (anyNA(ti))
    stop(sprintf(paste0("'newdata' has periods the fit does not know (%s): predictions of an ",
                        "unbalanced panel are defined for its fitted periods only, each ",
                        "with the units observed in it"),
                 show_some(unique(period[is.na(ti)]))), call. = FALSE)
  ui <- match(unit, fr$units)
  key <- newdata_key(ui, ti, fr$N)
  for (t in unique(ti)) {
    want <- which(fr$present[, t])
    got <- ui[ti == t]
    if (length(got) != length(want) || !setequal(got, want))
      stop(sprintf(paste0("on an unbalanced panel 'newdata' must hold, in each of its periods, ",
                          "exactly the units observed in that period of the fit (the network ",
                          "of the period links them): period '%s' has %d of its %d units%s"),
                   fr$periods[t], length(intersect(got, want)), length(want),
                   if (length(setdiff(got, want)))
                     sprintf(" and %d not observed in it", length(setdiff(got, want))) else ""),
           call. = FALSE)
  }
  ord <- order(key)
  layout <- list(row_unit = ui[ord], row_period = ti[ord])
  X <- newdata_design(fit, fr, newdata, ord, fr$T, layout)
  list(X = X, effects = parts, T = fr$T, layout = layout, order = ord,
       nrow = nrow(newdata), rownames = rownames(newdata))
}

#' Simulate responses from a panel network model fit
#'
#' Draws responses `y = S^-1 (X beta + effects + u)` from the fitted model
#' with the fit's regressors (Durbin terms included), networks and effects:
#' the estimated fixed effects of any kind, unit, period or two-way (see
#' [predict.pnam()] and [effects.pnam()]), none for a pooled fit, or new
#' random effects `mu ~ N(0, phi sigma2)` for a random-effects fit; `u` is
#' normal with the innovation variance, or `u = lambda M u + eps` with an
#' error network; `S = I` without lag networks.  On an unbalanced panel the
#' draws are for the observed (unit, period) pairs only, solved period by
#' period over the units present, with one random effect per unit shared by
#' the periods it is observed in.
#'
#' The innovation variance is `sigma2` for random-effects, pooled and Lee-Yu
#' fits.  In the direct approach `sigma2` of a fixed-effects fit is that of
#' the demeaned errors, `e'e / (N T)`, and the innovation variance is
#' `e'e` over the degrees of freedom the demeaning leaves: `sigma2` times
#' `T / (T - 1)` (unit effects), `N / (N - 1)` (period effects) or
#' `N T / ((N - 1)(T - 1))` (two-way effects); on an unbalanced panel of
#' `n` observed rows, `n / (n - N)`, `n / (n - T)` and
#' `n / (n - N - T + 1)`.
#'
#' @param object a [pnam()] fit.
#' @param nsim number of simulated responses.
#' @param seed `NULL`, or an integer for [set.seed()] (the session's random
#'   numbers are restored afterwards), as in [stats::simulate()].
#' A dynamic fit ([pnam()] with `dynamic`) is drawn period by period
#' conditional on each unit's first period, the initial condition, which
#' keeps its observed response:
#' `y_t = S^-1 (tau y_{t-1} + sum_k eta_k W_k y_{t-1} + X_t beta + mu + u_t)`,
#' the lags being the previous period's draws (the observed response after
#' an initial condition), with the estimated unit effects and the
#' innovation variance as above (`sigma2` itself for a bias-corrected fit,
#' whose `sigma2` estimates it).  With `dynamic = TRUE` on an unbalanced
#' panel a period whose previous period mixes initial conditions and
#' modelled rows is refused: its network lag `W y[t-1]` needs the network
#' over all units of that period, which the fit does not keep.
#'
#' @param ... ignored.
#' @return A data.frame with `nsim` columns `sim_1`, ... in the row order
#'   of the fitted data, with attribute `"seed"` as for [stats::simulate()];
#'   for a dynamic fit the rows of initial conditions hold the observed
#'   response.
#' @inheritSection predict.pnam Solves with the network filter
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
  if (dynamic_fit(object)) {         # the initial conditions, as observed
    init <- setdiff(seq_len(fr$nrow_data), fr$order)
    out[init, ] <- as.numeric(stats::model.response(fr$model))[init]
  }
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
  lay <- layout_of(fr)
  n <- length(lay$row_unit)
  rho <- fit$theta[names(fr$W)]
  random <- fit$effects == "random"
  s2 <- innovation_variance(fit, N, T)
  # a dynamic fit: the lag terms are formed from the draws, period by period
  dyn <- dynamic_fit(fit)
  if (dyn) dynamic_check_path(fr)
  keep <- !names(fit$beta) %in% fit$dynamic$terms
  xb <- as.numeric(raw_design(fr)[, keep, drop = FALSE] %*% fit$beta[keep])
  if (!random && is.null(eff)) eff <- stacked_effects(fit_effects(fit, fr), N, T, lay)
  panel_draw(if (random) xb else xb + eff, nsim, s2, fr$W, rho, fr$M,
             if (!is.null(fr$M)) fit$theta[["lambda"]], N, T, lay,
             unit_sd = if (random) sqrt(fit$theta[["phi"]] * s2),
             solve = if (dyn) function(B) dynamic_path(fit, fr, B))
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

# Predictions of a dynamic fit for newdata: rows of fitted periods get the
# fitted values (their regressors from newdata, the lags observed), rows of
# periods after the last fitted one the forecasts from it, each period's
# forecast feeding the lags of the next.
predict_dynamic <- function(fit, fr, newdata, parts, type) {
  ix <- newdata_index(fr, newdata)
  inside <- as.character(ix$period) %in% fr$periods
  after <- !inside
  if (any(after)) after[after] <- dynamic_after(fr, ix$period[after])
  if (any(!inside & !after))
    stop(sprintf(paste0("'newdata' has periods that are neither fitted nor after the last ",
                        "fitted one (%s): the first period of each unit is its initial ",
                        "condition and has no fitted value"),
                 show_some(unique(ix$period[!inside & !after]))), call. = FALSE)
  keep <- !names(fit$beta) %in% fit$dynamic$terms
  res <- rep(NA_real_, nrow(newdata))
  if (any(inside)) {
    nd <- predict_newdata_observed(fit, fr, newdata[inside, , drop = FALSE], parts)
    lay <- layout_of(fr)
    pos <- matrix(0L, fr$N, fr$T)
    pos[cbind(lay$row_unit, lay$row_period)] <- seq_len(lay$n)
    rows <- pos[cbind(nd$layout$row_unit, nd$layout$row_period)]
    lin <- as.numeric(nd$X %*% fit$beta[keep]) +
      as.numeric(fr$X_raw[rows, names(fit$beta)[!keep], drop = FALSE] %*% fit$beta[!keep]) +
      stacked_effects(parts, fr$N, fr$T, nd$layout)
    out <- if (type == "linear") lin
           else net_solve(fr$W, fit$theta[names(fr$W)], lin, fr$N, fr$T, nd$layout)
    res[which(inside)[nd$order]] <- out
  }
  if (any(after)) {
    new <- newdata[after, , drop = FALSE]
    N <- fr$N
    if (fit$effects %in% c("time", "twoways"))
      stop(paste0("forecasts of periods after the panel are not available with period ",
                  "effects: the effect of a future period is not estimated (a fitted ",
                  "period's effect, or none, would be an arbitrary choice); fit unit ",
                  "effects (effects = \"fixed\") or a pooled model to forecast"), call. = FALSE)
    nets <- c(fr$W, fr$durbin_W)
    changing <- !vapply(nets, net_repeated, NA, N = N)
    if (any(changing))
      stop(sprintf(paste0("forecasts need networks that are the same in every period (one ",
                          "N x N network): %s given per period (or linking periods), and ",
                          "the networks of future periods are not known"),
                   paste0("'", names(nets)[changing], "'", collapse = ", ")), call. = FALSE)
    if (length(lay_last <- layout_of(fr)$rows[[fr$T]]) != N)
      stop(sprintf(paste0("forecasts start from the last fitted period, '%s', which holds %d ",
                          "of the %d units: each unit's response of that period is needed"),
                   fr$periods[fr$T], length(lay_last), N), call. = FALSE)
    # an N x N network kept per period (unbalanced panel): on the future
    # periods, which hold every unit, it is that of the last period
    fr$W <- forecast_networks(fr$W, fr$T)
    fr$durbin_W <- forecast_networks(fr$durbin_W, fr$T)
    period <- ix$period[after]
    fp <- index_levels(period)
    H <- length(fp)
    dynamic_check_steps(fr, fp)
    key <- newdata_key(match(ix$unit[after], fr$units), match(as.character(period), fp), N)
    if (length(key) != N * H)
      stop(sprintf(paste0("'newdata' must hold all %d units of the fit in each period after ",
                          "the panel (each forecast feeds the next through the network): ",
                          "%d rows for %d period%s"), N, nrow(new), H,
                   if (H > 1) "s" else ""), call. = FALSE)
    ord <- order(key)
    X <- newdata_design(fit, fr, new, ord, H, NULL)
    unit <- if (is.null(parts$unit)) numeric(N) else as.numeric(parts$unit)
    out <- dynamic_forecast(fit, fr, as.numeric(X %*% fit$beta[keep]), unit, H,
                            linear = type == "linear")
    res[which(after)[ord]] <- out
  }
  names(res) <- rownames(newdata)
  res
}

# The networks of periods after the panel, all units present in them (see
# net_repeated()): an N x N network kept per period becomes the block of
# the last period `T`, which then holds every unit.
forecast_networks <- function(nets, T) {
  if (is.null(nets)) return(NULL)
  out <- lapply(nets, net_block, t = T)
  names(out) <- names(nets)
  out
}

# The kind of a period column, which fixes how new periods sort after the
# fitted ones: "number" (by value), "factor" (by its levels) or "label"
# (strings, in the C locale's byte order, as the panel sorts them).
period_type <- function(x) {
  if (is.numeric(x)) "number" else if (is.factor(x)) "factor" else "label"
}

# Whether each of the periods `p` (from newdata, not fitted) comes after the
# last fitted period, in the order the panel sorts its periods: numbers by
# value, factors by their levels, labels as strings.  New periods must be
# of the type of the fit's period column (a frame without the record:
# numbers when every fitted label reads as one), since only then do they
# sort as the panel does.
dynamic_after <- function(fr, p) {
  last <- fr$periods[fr$T]
  type <- fr$period_type
  if (is.null(type))
    type <- if (anyNA(suppressWarnings(as.numeric(fr$periods)))) "label" else "number"
  got <- period_type(p)
  if (type == "number" && got != "number")
    stop(sprintf(paste0("the periods of the fit are numbers (the last fitted is %s): new ",
                        "periods in 'newdata' must be numbers after it, not %s such as '%s'"),
                 last, if (got == "factor") "factor levels" else "labels", as.character(p[1L])),
         call. = FALSE)
  if (type != "number" && got == "number")
    stop(sprintf(paste0("the periods of the fit are %s (the last fitted is '%s'): new periods ",
                        "in 'newdata' must be %s, not numbers"),
                 if (type == "factor") "a factor" else "labels sorted as strings", last,
                 if (type == "factor") "a factor whose levels place them after it"
                 else "labels that sort after it"), call. = FALSE)
  if (type == "factor" && got != "factor")
    stop(sprintf(paste0("the periods of the fit are a factor (the last fitted is '%s'): new ",
                        "periods in 'newdata' must be a factor whose levels place them ",
                        "after it, not labels"), last), call. = FALSE)
  if (type == "number") return(p > as.numeric(last))
  if (type == "factor") {
    lev <- levels(p)
    if (!last %in% lev)
      stop(sprintf(paste0("the period factor of 'newdata' lacks the level of the last fitted ",
                          "period, '%s', that orders new periods after it"), last), call. = FALSE)
    return(match(as.character(p), lev) > match(last, lev))
  }
  p <- as.character(p)
  vapply(p, function(v) v != last && sort(c(last, v), method = "radix")[2L] == v, NA,
         USE.NAMES = FALSE)
}

# Forecasts run one period at a time: with numeric periods spaced evenly in
# the fit, the new periods must continue that spacing without a gap (a
# missing period's regressors would be needed).
dynamic_check_steps <- function(fr, fp) {
  fv <- suppressWarnings(as.numeric(fr$periods))
  nv <- suppressWarnings(as.numeric(fp))
  if (fr$T < 2L || anyNA(fv) || anyNA(nv)) return(invisible())
  d <- diff(fv)
  if (any(abs(d - d[1L]) > 1e-8 * abs(d[1L]))) return(invisible())
  want <- fv[fr$T] + d[1L] * seq_along(nv)
  if (any(abs(sort(nv) - want) > 1e-8 * abs(d[1L])))
    stop(sprintf(paste0("forecasts run one period at a time from the last fitted period (%s): ",
                        "'newdata' must give the periods %s, without a gap"),
                 fr$periods[fr$T], show_some(format(want))), call. = FALSE)
  invisible()
}
