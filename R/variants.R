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
    if (kind == "stacked")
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
