# The model variants of pnam(): kinds of effects, the transformation of the
# panel that removes them, the Lee-Yu counts of observations and
# log-determinants, and the Durbin terms (network lags of the regressors).
#
# Direct approach.  The fixed effects are concentrated out of the
# likelihood exactly (R/concentrate.R has the derivation): the unit, period
# or two-way means are removed from the response and the regressors, and
# from the network lags after lagging, Q (W_k y) and Q (W_k x) for Durbin
# terms, so that the residual is Q (S y - X beta); the likelihood counts
# all N*T (observed) rows and sum_t ln|S_t|.  Under unit effects Q and a
# time-invariant network commute, W Q y = Q W y; with networks that change
# over time, on unbalanced panels, and under period and two-way effects
# (unless the column sums of W equal its row sums) they do not, and the lag
# of the demeaned response (splm's spml()) is another estimator.  With an
# error network the engines remove the effects by their GLS projection
# under the error filter, which depends on lambda.
#
# Lee-Yu transformation.  The panel is multiplied by orthonormal
# complements F_T (T x (T-1)) of the unit means and/or F_N (N x (N-1)) of the
# period means.  For a row-normalised network (w 1 = 1), F_N' w = w* F_N' with
# w* = F_N' w F_N, whose eigenvalues are those of w without the eigenvalue 1,
# so that ln|I - sum rho_k w*_k| = ln|S_N| - ln(1 - sum rho_k).  The
# transformed likelihood then counts
#   unit effects:    N (T - 1) observations, (T - 1) ln|S_N|;
#   period effects:  (N - 1) T observations, T (ln|S_N| - ln(1 - sum rho));
#   two-way effects: (N - 1)(T - 1) observations,
#                    (T - 1)(ln|S_N| - ln(1 - sum rho));
# and the error network likewise with lambda.  Its sum of squares, written
# with n-vectors, is that of the demeaned panel with every network product
# demeaned again across units (F_N F_N' w F_N F_N' = Q_N w Q_N), which is what
# the engines compute when `frame$recentre` is TRUE.

pnam_effects <- c("fixed", "random", "twoways", "time", "pooled")

# Observations counted by the likelihood and the log-determinant weights.
# ld_scale multiplies ln|S| of the stacked panel (T ln|S_N|); recentre says
# whether network products are demeaned across units again (Lee-Yu with
# period effects).
likelihood_count <- function(effects, lee_yu, N, T, n = N * T) {
  if (!lee_yu || !(effects %in% c("fixed", "time", "twoways")))
    return(list(n_obs = n, ld_scale = 1, recentre = FALSE))
  switch(effects,
         fixed = list(n_obs = N * (T - 1), ld_scale = (T - 1) / T, recentre = FALSE),
         time = list(n_obs = (N - 1) * T, ld_scale = 1, recentre = TRUE),
         twoways = list(n_obs = (N - 1) * (T - 1), ld_scale = (T - 1) / T,
                        recentre = TRUE))
}

# The Lee-Yu transformation needs networks that are the same in every period,
# and for period effects networks whose rows sum to one.
frame_check_lee_yu <- function(Wl, Ml, effects, N) {
  nets <- c(Wl, if (!is.null(Ml)) list(lambda = Ml))
  for (nm in names(nets)) {
    w <- nets[[nm]]
    kind <- net_kind(w, N)
    if (kind == "periodic")
      stop(sprintf(paste0("the Lee-Yu transformation needs networks that are the ",
                          "same in every period (N x N); network '%s' changes over ",
                          "time: use lee_yu = FALSE"), nm), call. = FALSE)
    if (kind != "static")
      stop(sprintf(paste0("the Lee-Yu transformation needs networks that are the ",
                          "same in every period (N x N); network '%s' is %d x %d: ",
                          "use lee_yu = FALSE"), nm, nrow(w), ncol(w)), call. = FALSE)
    if (effects %in% c("time", "twoways")) {
      rs <- if (inherits(w, "Matrix")) Matrix::rowSums(w) else rowSums(w)
      if (any(abs(rs - 1) > 1e-10))
        stop(sprintf(paste0("the Lee-Yu transformation with %s effects needs ",
                            "row-normalised networks (rows summing to 1), and ",
                            "network '%s' is not: normalise it (w / rowSums(w)) or ",
                            "use lee_yu = FALSE"),
                     if (effects == "time") "period" else "two-way", nm),
             call. = FALSE)
    }
  }
  invisible(TRUE)
}

# Demeaning of the columns of a stacked (period-major) matrix.
demean_panel <- function(Z, effects, N, T, layout = NULL) {
  Z <- as.matrix(Z)
  if (effects %in% c("random", "pooled") || !ncol(Z)) return(Z)
  if (!is.null(layout) && nrow(Z) != N * T) {
    # an unbalanced panel: each unit demeaned over the periods it is observed
    # in, each period over its units, or the least-squares projection off
    # both sets of dummies (R/panel.R)
    if (effects == "fixed")
      return(apply(Z, 2L, within_transform, unit = layout$row_unit, N = N))
    return(dummy_projection(Z, layout$row_unit, layout$row_period, N, T, effects)$resid)
  }
  out <- Z
  for (j in seq_len(ncol(Z))) {
    V <- matrix(Z[, j], N, T)                     # units in rows, periods in columns
    um <- rowMeans(V)
    pm <- colMeans(V)
    out[, j] <- switch(effects,
                       fixed = V - um,
                       time = sweep(V, 2L, pm),
                       twoways = sweep(V - um, 2L, pm) + mean(V))
  }
  out
}

# Demeaning across units within each period (the Lee-Yu recentring).
recentre_periods <- function(Z, N, T) demean_panel(Z, "time", N, T)

# Name of the network in Durbin coefficient names: "W" for a single
# unnamed network, "W2" for the second of an unnamed list, the list name
# otherwise ("contig" for rho_contig).
durbin_label <- function(label) {
  if (label == "rho") "W"
  else if (grepl("^rho_", label)) sub("^rho_", "", label)
  else sub("^rho", "W", label)
}

# The networks of a model and its Durbin terms: a lag network W, an error
# network M (the Durbin terms then lag with M, the spatial Durbin error
# model, SDEM), or only the networks of the Durbin lags, durbin_W (the SLX
# model; beside W or M, durbin_W replaces them as the Durbin networks).
# Without any network the model is a plain panel regression.
durbin_check_networks <- function(W, M, durbin, durbin_W) {
  none <- is.null(durbin) || isFALSE(durbin)
  if (is.null(W) && is.null(M) && is.null(durbin_W))
    stop(paste0("'W' is missing: give one network or a list of networks, an ",
                "error network 'M' alone, or with durbin = TRUE the networks of ",
                "the Durbin lags 'durbin_W' alone (the SLX model); a model ",
                "without any network is a plain panel regression, fitted for ",
                "example by plm::plm()"), call. = FALSE)
  if (!is.null(durbin_W) && none)
    stop(paste0("'durbin_W' names the networks of the Durbin terms, and the model has ",
                "none: give durbin = TRUE (or a formula naming the regressors to lag)"),
         call. = FALSE)
  invisible()
}

# The network of the Durbin terms named `key` in the frame's Durbin table.
durbin_network <- function(fr, key) {
  if (!is.null(fr$durbin_W)) fr$durbin_W[[key]] else fr$W[[key]]
}

# Which columns of the model matrix (intercept removed) the Durbin terms lag.
durbin_select <- function(durbin, tt, Xcols, assign) {
  if (is.null(durbin) || isFALSE(durbin)) return(integer(0))
  if (isTRUE(durbin)) return(seq_along(Xcols))
  if (!inherits(durbin, "formula") || length(durbin) != 2L)
    stop(paste0("'durbin' must be TRUE, FALSE or a one-sided formula naming ",
                "regressors of the model, such as ~ x1 + x2"), call. = FALSE)
  labels <- attr(stats::terms(durbin), "term.labels")
  if (!length(labels))
    stop("'durbin' names no regressors: give them as ~ x1 + x2, or use durbin = FALSE",
         call. = FALSE)
  model_labels <- attr(tt, "term.labels")
  bad <- setdiff(labels, model_labels)
  if (length(bad))
    stop(sprintf(paste0("'durbin' names %s, not %s of the model's formula (its ",
                        "regressors: %s)"),
                 paste0("'", bad, "'", collapse = ", "),
                 if (length(bad) > 1) "regressors" else "a regressor",
                 paste(model_labels, collapse = ", ")), call. = FALSE)
  which(assign %in% match(labels, model_labels))
}

# Columns of the transformed X that the transformation left at zero (up to
# its rounding), each judged against its own untransformed column X0: a
# regressor in small units is as variable as the same regressor in large
# ones.
flat_columns <- function(X, X0) {
  if (!ncol(X)) return(logical(0))
  size <- apply(abs(X0), 2L, max)
  apply(abs(X), 2L, max) <= 1e-10 * size
}

# The transformation of the stacked response and regressors for the kind of
# effects, with the Durbin terms: the intercept is dropped under fixed
# effects of any kind, regressors that the effects absorb are dropped with a
# warning, and each lag network W_k adds Q (W_k x_j) for the chosen
# regressors x_j, the lag of the untransformed regressor transformed like it
# (under Lee-Yu, the lag of the transformed regressor, recentred with period
# effects).
# X_raw holds the untransformed regressors and lags (no intercept), for the
# recovery of the effects.
frame_transform <- function(y, X, effects, N, T, tt, durbin, Wl, lee_yu,
                            layout = NULL, label = durbin_label) {
  n <- length(y)
  fe <- effects %in% c("fixed", "time", "twoways")
  assign <- attr(X, "assign")
  icpt <- colnames(X) == "(Intercept)"
  sel <- durbin_select(durbin, tt, colnames(X)[!icpt], assign[!icpt])
  if (length(sel) && !length(Wl))
    stop(paste0("Durbin terms lag the regressors with the lag networks 'W', and ",
                "the model has none; give W, or add the lagged regressors to the ",
                "data yourself"), call. = FALSE)
  sel_names <- colnames(X)[!icpt][sel]
  if (fe) X <- X[, !icpt, drop = FALSE]
  X_raw <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  yt <- drop(demean_panel(y, effects, N, T, layout))
  Xt <- demean_panel(X, effects, N, T, layout)
  dropped <- character(0)
  what <- switch(effects,
                 fixed = "do%s not vary over time within units and %s dropped under fixed effects",
                 time = "do%s not vary across units within periods and %s dropped under period fixed effects",
                 twoways = "%s explained by unit and period effects alone and %s dropped under two-way fixed effects",
                 "%s constant and %s dropped")
  flag_dropped <- function(cols) {
    if (!length(cols)) return(invisible())
    many <- length(cols) > 1
    verb <- if (effects %in% c("fixed", "time")) sprintf(what, if (many) "" else "es", if (many) "are" else "is")
            else sprintf(what, if (many) "are" else "is", if (many) "are" else "is")
    warning(sprintf("regressor%s %s %s", if (many) "s" else "",
                    paste0("'", cols, "'", collapse = ", "), verb), call. = FALSE)
    dropped <<- c(dropped, cols)
  }
  if (fe && ncol(Xt)) {
    flat <- flat_columns(Xt, X[, colnames(Xt), drop = FALSE])
    flag_dropped(colnames(Xt)[flat])
    Xt <- Xt[, !flat, drop = FALSE]
    X_raw <- X_raw[, !flat, drop = FALSE]
  }
  sel_names <- intersect(sel_names, colnames(Xt))
  dtab <- data.frame(coef = character(0), network = character(0),
                     regressor = character(0), stringsAsFactors = FALSE)
  if (length(sel_names)) {
    recentre <- lee_yu && effects %in% c("time", "twoways")
    lagged <- list(); lagged_raw <- list()
    for (k in seq_along(Wl)) {
      # the demeaned lag Q (W x) of the direct approach (R/concentrate.R);
      # Lee-Yu lags the transformed regressor and demeans it again
      Lr <- net_apply(Wl[[k]], X_raw[, sel_names, drop = FALSE], N, T, layout)
      L <- if (lee_yu) net_apply(Wl[[k]], Xt[, sel_names, drop = FALSE], N, T, layout)
           else demean_panel(Lr, effects, N, T, layout)
      if (recentre) L <- recentre_periods(L, N, T)
      nm <- paste0(label(names(Wl)[k]), ":", sel_names)
      colnames(L) <- colnames(Lr) <- nm
      lagged[[k]] <- L; lagged_raw[[k]] <- Lr
      dtab <- rbind(dtab, data.frame(coef = nm, network = names(Wl)[k],
                                     regressor = sel_names, stringsAsFactors = FALSE))
    }
    L <- do.call(cbind, lagged)
    Lr <- do.call(cbind, lagged_raw)
    clash <- intersect(colnames(L), colnames(Xt))
    if (length(clash))
      stop(sprintf("the Durbin term %s has the name of a regressor; rename that column",
                   paste0("'", clash, "'", collapse = ", ")), call. = FALSE)
    flat <- flat_columns(L, Lr)
    if (any(flat)) {
      flag_dropped(colnames(L)[flat])
      L <- L[, !flat, drop = FALSE]
      Lr <- Lr[, !flat, drop = FALSE]
      dtab <- dtab[!flat, , drop = FALSE]
    }
    Xt <- cbind(Xt, L)
    X_raw <- cbind(X_raw, Lr)
  }
  rownames(dtab) <- NULL
  if (fe && max(abs(yt)) <= 1e-12 * max(abs(y)))
    stop(sprintf("the response does not vary %s: nothing is left to fit under %s",
                 switch(effects, fixed = "over time within any unit",
                        time = "across units within any period",
                        twoways = "beyond the unit and period effects"),
                 switch(effects, fixed = "fixed effects", time = "period fixed effects",
                        twoways = "two-way fixed effects")),
         call. = FALSE)
  dimnames(X_raw) <- list(NULL, colnames(X_raw))
  list(y = yt, X = Xt, X_raw = X_raw, dropped = dropped, durbin = dtab)
}

# The frame with another response y_raw (untransformed, stacked in the
# frame's row order): the refits of the bootstrap.  Everything the frame
# derives from the response is recomputed by the constructor's own
# transformation, frame_transform(), handed no regressors (the design does
# not change); regressors, networks and counts are kept.
frame_with_response <- function(frame, y_raw) {
  y_raw <- as.numeric(y_raw)
  if (length(y_raw) != length(frame$y_raw))
    stop(sprintf("the new response has %d values for the %d rows of the model frame",
                 length(y_raw), length(frame$y_raw)), call. = FALSE)
  none <- matrix(0, length(y_raw), 0L)
  attr(none, "assign") <- integer(0)
  tr <- frame_transform(y_raw, none, frame$effects, frame$N, frame$T, frame$terms,
                        FALSE, frame$W, isTRUE(frame$lee_yu),
                        layout = transform_layout(frame$present, c(frame$W, frame$durbin_W, list(frame$M)),
                                                  frame$row_unit, frame$row_period))
  for (nm in setdiff(names(tr), c("X", "X_raw", "dropped", "durbin"))) frame[[nm]] <- tr[[nm]]
  frame$y_raw <- y_raw
  r <- attr(frame$terms, "response")
  if (is.data.frame(frame$model) && isTRUE(r > 0))
    frame$model[[r]][frame$order] <- y_raw
  frame
}

# The row layout the transformation works with: the panel's when it is
# unbalanced or a network is given per period, else NULL (every period
# holds all N units in the same order).
transform_layout <- function(present, nets, row_unit, row_period) {
  if (all(present) && !any(vapply(nets, net_is_periodic, NA)))
    return(NULL)
  list(row_unit = row_unit, row_period = row_period)
}

# A short description of the fitted model.
pnam_variant <- function(x) {
  eff <- if (is.null(x$effects)) "fixed" else x$effects
  lee_yu <- isTRUE(x$lee_yu)
  paste0(switch(eff, fixed = "unit fixed effects", time = "period fixed effects",
                twoways = "two-way fixed effects", random = "unit random effects",
                pooled = "pooled, no effects"),
         if (eff %in% c("fixed", "time", "twoways"))
           if (lee_yu) ", Lee-Yu transformation" else ", direct approach",
         if (isTRUE(x$error_network))
           if (length(x$networks)) ", network errors" else ", network errors only (no lag network)",
         if (!is.null(x$durbin) && nrow(x$durbin))
           if (length(x$networks)) ", Durbin terms"
           else if (isTRUE(x$error_network)) ", Durbin terms (SDEM)"
           else ", Durbin terms only (SLX, no network coefficient)")
}

#' Estimated fixed effects of a panel network model
#'
#' Recovers the unit and period effects of a fit with fixed effects
#' (`effects = "fixed"`, `"time"` or `"twoways"`), as splm's `effects()`
#' reports them: an overall intercept and the effects as deviations from it.
#' With `ybar`, `(W y)bar` and `xbar` the means of the untransformed
#' response, of its network lags and of the regressors (Durbin terms
#' included), over the whole panel (`..`), a unit (`i.`) or a period (`.t`):
#' \deqn{a = ybar_.. - \sum_k \rho_k (W_k y)bar_.. - xbar_..' \beta}{a = ybar.. - sum_k rho_k (W_k y)bar.. - xbar..' beta}
#' \deqn{\mu_i = ybar_i. - \sum_k \rho_k (W_k y)bar_i. - xbar_i.' \beta - a}{mu_i = ybar_i. - sum_k rho_k (W_k y)bar_i. - xbar_i.' beta - a}
#' and \eqn{\tau_t}{tau_t} likewise with period means.  The unit effects sum
#' to zero, and so do the period effects.  With an error network `M` the
#' effects are their maximum-likelihood (GLS) values under the error filter
#' `I - lambda M`, which differ from these means unless the network is the
#' same in every period of a balanced panel with unit effects.
#'
#' Standard errors (element `se`) treat the effects as estimates of the
#' levels in the model `r_it = a + mu_i + tau_t + u_it`: the variance of
#' `mu_i` is that of the mean error of unit `i` less the overall mean,
#' `sigma2 (1/T - 1/(N T))` on a balanced panel (`sigma2 ((1 - 2/N)/T_i +
#' sum_j (1/T_j)/N^2)` on an unbalanced one; with a time-invariant error
#' network `sigma2/T` times the diagonal of `Q_N (A'A)^-1 Q_N`), plus the
#' delta-method part `(d_i - dbar)' V (d_i - dbar)`, where `d_i` holds the
#' unit means of the network lags of the response and of the regressors and
#' `V` the fit's covariance of the network coefficients and `beta` (of the
#' kind chosen by `pnam(vcov = )`).  `sigma2` is the innovation variance
#' (the direct approach's estimate rescaled by `n / (n - number of
#' effects)`).  Period effects and the intercept likewise.  The levels
#' `c_i = a + mu_i` (the unit means of the residuals `r`) have the
#' standard errors `se$unit_level`: `sigma2/T_i` plus `d_i' V d_i` (splm
#' reports this kind, without the part of the network coefficients, beside
#' its effects), and `se$period_level` likewise.  `se` is `NULL`
#' for two-way effects on an unbalanced panel and for error networks that
#' change over time.
#' On an unbalanced panel the effects are the least-squares fit of
#' `a + mu_i + tau_t` to the residuals `y - sum_k rho_k W_k y - x' beta` of
#' the observed rows, again with effects summing to zero (for a balanced
#' panel this is the formula above); two-way effects are refused when the
#' observed pairs split the units and periods into groups that share no
#' observation, as their levels are then not identified.
#'
#' @param object a [pnam()] fit with fixed effects of some kind.
#' @param ... ignored.
#' @return A list with `intercept` (a number), `unit` (the unit effects,
#'   named by unit, or `NULL` under period effects), `period` (the period
#'   effects, named by period, or `NULL` under unit effects) and `effects`
#'   (the kind of effects of the fit), and `se`: a list of the standard
#'   errors `intercept`, `unit`, `period`, `unit_level` and `period_level`
#'   (see Details), or `NULL`.
#' @seealso [pnam()]
#' @importFrom stats effects
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'             effects = "twoways")
#' e <- effects(fit)
#' e$intercept
#' head(e$unit)
#' e$period
effects.pnam <- function(object, ...) {
  fr <- object$frame
  if (!(object$effects %in% c("fixed", "time", "twoways")))
    stop(sprintf(paste0("effects() gives the estimated fixed effects, and this ",
                        "fit has %s"),
                 if (object$effects == "random") "random unit effects (only their variance, sigma2_mu, is estimated)"
                 else "no effects (pooled)"), call. = FALSE)
  N <- fr$N
  T <- fr$T
  y <- fr$y_raw
  r <- y - if (ncol(fr$X_raw)) drop(fr$X_raw %*% object$beta[colnames(fr$X_raw)]) else 0
  for (k in seq_along(fr$W))
    r <- r - object$theta[[names(fr$W)[k]]] * drop(net_apply(fr$W[[k]], y, N, T, frame_layout(fr)))
  # with an error network the effects are the GLS fit D c of r, which the
  # concentrated residuals r - D c give (R/concentrate.R); D c is then split
  # below exactly as the least-squares fit of r would be
  if (fe_direct(fr) && !is.null(fr$M))
    r <- r - object$residuals[fr$order]
  if (!frame_balanced(fr)) {
    # an unbalanced panel: the least-squares fit of the residuals on the
    # dummies, the effects normalised to sum to zero (R/panel.R)
    dp <- dummy_projection(r, fr$row_unit, fr$row_period, N, T, object$effects)
    if (dp$components > 1L)
      stop(sprintf(paste0("the unit and period effects of this unbalanced panel are ",
                          "not identified: its units and periods fall into %d groups ",
                          "that share no observation, each with its own level"),
                   dp$components), call. = FALSE)
    mu <- dp$unit[, 1L]
    tau <- dp$period[, 1L]
    return(list(intercept = mean(mu) + mean(tau),
                unit = if (object$effects != "time") stats::setNames(mu - mean(mu), fr$units),
                period = if (object$effects != "fixed") stats::setNames(tau - mean(tau), fr$periods),
                effects = object$effects, se = effects_se(object)))
  }
  V <- matrix(r, N, T)
  a <- mean(V)
  unit <- if (object$effects != "time") stats::setNames(rowMeans(V) - a, fr$units)
  period <- if (object$effects != "fixed") stats::setNames(colMeans(V) - a, fr$periods)
  list(intercept = a, unit = unit, period = period, effects = object$effects,
       se = effects_se(object))
}

# The row layout of a frame (unit and period of each stacked row), as
# demean_panel() and net_apply() take it; NULL for older frames.
frame_layout <- function(fr) {
  if (is.null(fr$row_unit)) return(NULL)
  list(row_unit = fr$row_unit, row_period = fr$row_period)
}
