# Dynamic panels: the previous period's response and its network lags.
#
# The model is, for periods t = 2..T of each unit,
#
#   y_t = tau y_{t-1} + sum_k eta_k W_{k,t-1} y_{t-1}
#         + sum_k rho_k W_{k,t} y_t + X_t beta (+ Durbin terms) + effects + u_t,
#
# estimated by quasi-maximum likelihood conditional on each unit's first
# period (the initial condition), in the direct approach.  The network lag
# of the previous period's response is the time lag of the network lag,
# (W_k y)_{t-1} = W_{k,t-1} y_{t-1}: with networks that change over time it
# uses the network of period t-1, the choice of Lee and Yu (2012, Spatial
# Economic Analysis 7, "QML estimation of spatial dynamic panel data models
# with time varying spatial weights matrices"), where the spatial-time lag is
# W_{n,t-1} Y_{n,t-1}.  It is predetermined at t like y_{t-1} itself; for a
# network that is the same in every period both readings coincide.  On an
# unbalanced panel W_{k,t-1} is the network of period t-1 restricted to (and
# for a row-normalised network normalised again among) the units present
# then, as in the static model.
#
# Conditional on the first period, y_{t-1} and W_{k,t-1} y_{t-1} are
# regressors of period t: the likelihood is that of the static model of the
# rows t >= 2 with these columns added, and everything the static model
# does applies to it unchanged (engines, Durbin terms, error networks).
# Under fixed effects they are concentrated like the Durbin terms: the
# columns are built from the untransformed panel and then demeaned,
# Q(y_{t-1}), Q(W_{k,t-1} y_{t-1}) (R/concentrate.R), so that the effects
# of the rows t >= 2 stay exact maximum-likelihood values.  A row whose unit
# is not observed in the previous period has no lag and is dropped (the
# first period of every unit, and the period after a gap).  The panel that
# remains is the panel of the likelihood: its networks are the given ones
# restricted to the rows kept, exactly as a static fit of those rows would
# restrict them.
#
# Random effects are refused: the random effect enters y_{i0}, so it is
# correlated with the regressor y_{t-1}, and the likelihood conditional on
# y_{i0} that treats them as independent is inconsistent for fixed T; a
# defensible estimator needs a model of the initial condition (Hsiao,
# Pesaran and Tahmiscioglu, 2002; Su and Yang, 2015), not offered here.

# The value of `dynamic`: "none", "full" (y_{t-1} and every W_k y_{t-1}) or
# "time" (y_{t-1} only).
dynamic_mode <- function(dynamic) {
  if (is.logical(dynamic) && length(dynamic) == 1L && !is.na(dynamic))
    return(if (dynamic) "full" else "none")
  if (identical(dynamic, "time")) return("time")
  stop("'dynamic' must be FALSE, TRUE (y[t-1] and its network lags) or \"time\" (y[t-1] only)",
       call. = FALSE)
}

# The coefficient names of the dynamic terms: tau, then eta, eta_<name> or
# eta1, eta2, ... after the lag networks' rho, rho_<name>, rho1, ...
dynamic_names <- function(mode, rho_names) {
  if (mode == "none") return(character(0))
  c("tau", if (mode == "full") sub("^rho", "eta", rho_names))
}

# The bias correction of dynamic fits: NULL (where the theory gives one),
# TRUE or FALSE; what it does is decided with the frame (R/dynamic-bias.R).
check_bias_correction <- function(bias_correction) {
  if (!is.null(bias_correction) &&
      (!is.logical(bias_correction) || length(bias_correction) != 1L || is.na(bias_correction)))
    stop("'bias_correction' must be NULL (the default), TRUE or FALSE", call. = FALSE)
  invisible(bias_correction)
}

# Checks of the other arguments of a dynamic fit.
dynamic_check <- function(mode, effects, lee_yu, W) {
  if (mode == "none") return(invisible())
  if (effects == "random")
    stop(paste0("dynamic models with random effects are not offered: the random unit ",
                "effect is part of each unit's first response y[i0], so it is correlated ",
                "with the regressor y[t-1], and the likelihood that treats them as ",
                "independent is inconsistent; a defensible estimator needs a model of ",
                "the initial condition, which is not implemented.  Use effects = ",
                "\"fixed\" (or \"twoways\"), whose likelihood is conditional on the first ",
                "period"), call. = FALSE)
  if (lee_yu)
    stop(paste0("the Lee-Yu transformation is not implemented for dynamic models: use ",
                "lee_yu = FALSE (the direct approach, conditional on the first period)"),
         call. = FALSE)
  if (mode == "full" && is.null(W))
    stop(paste0("dynamic = TRUE adds the network lags W y[t-1] of the lag networks, and ",
                "the model has none; give W, or use dynamic = \"time\" for y[t-1] only"),
         call. = FALSE)
  invisible()
}

# The networks of the panel of the rows kept (periods `tk` of the original
# periods, units `uk`), in the form normalise_networks() gives: N x N
# matrices stay as they are, per-period lists lose the periods not kept, a
# stacked n x n network is split into periods (one linking different
# periods is refused: the lagged panel has no such structure).
dynamic_networks <- function(nets, N, T, tk, uk, what) {
  lapply(seq_along(nets), function(k) {
    w <- nets[[k]]
    if (net_kind(w, N) == "stacked") {
      w <- split_block_diagonal(w, N, T)
      if (is.null(w))
        stop(sprintf(paste0("%s is an n x n network that links units across periods; ",
                            "dynamic models take networks within periods (N x N, or one ",
                            "per period), the time dependence being y[t-1] and its lags"),
                     what[k]), call. = FALSE)
    }
    # the units kept, in every period kept; a row-normalised network is
    # normalised again among them (restrict_periodic())
    kept <- matrix(uk, N, length(tk))
    if (net_kind(w, N) == "static")
      return(if (all(uk)) w
             else restrict_periodic(net_per_period(w, 1L), kept[, 1L, drop = FALSE])[[1L]])
    restrict_periodic(net_periods(w, tk), kept)
  })
}

# From the full stacked panel to the panel of the rows with a previous
# period: the lag columns (untransformed; y[t-1], then W_k y[t-1] for
# mode "full"), the rows kept, and the panel layout, response, regressors
# and networks restricted to them.  `Wl` and `Ml` are the networks of
# normalise_networks() for the full panel, `Dl` those of the Durbin lags
# (durbin_W) or NULL.
dynamic_panel <- function(mode, y, X, Wl, Ml, panel, Dl = NULL) {
  N <- panel$N
  T <- panel$T
  n <- length(y)
  if (T < 2L)
    stop("a dynamic model needs at least two periods: the first is the initial condition",
         call. = FALSE)
  pos <- matrix(0L, N, T)
  pos[cbind(panel$row_unit, panel$row_period)] <- seq_len(n)
  pp <- dynamic_previous_periods(panel$periods)
  prev <- integer(n)
  later <- pp[panel$row_period] > 0L
  prev[later] <- pos[cbind(panel$row_unit[later], pp[panel$row_period[later]])]
  keep <- which(prev > 0L)
  if (!length(keep))
    stop("no unit is observed in two consecutive periods: a dynamic model has no rows to fit",
         call. = FALSE)
  L <- matrix(y[prev[keep]], ncol = 1L, dimnames = list(NULL, "tau"))
  if (mode == "full") {
    full <- periodic_networks(Wl, NULL, N, T, panel$present)$W
    Wy <- net_apply_all(full, y, N, T, layout_of(panel))
    lag <- Wy[prev[keep], , drop = FALSE]
    colnames(lag) <- dynamic_names("full", names(Wl))[-1L]
    L <- cbind(L, lag)
  }
  # a row is kept where its unit is observed in the previous period
  present <- panel$present[, -1L, drop = FALSE] &
    vapply(pp[-1L], function(q) if (q > 0L) panel$present[, q] else logical(N), logical(N))
  dim(present) <- c(N, T - 1L)
  uk <- rowSums(present) > 0L
  tk <- colSums(present) > 0L
  present <- present[uk, tk, drop = FALSE]
  unit_map <- cumsum(uk)
  period_map <- cumsum(tk)
  what <- sprintf("network '%s'", names(Wl))
  W2 <- dynamic_networks(Wl, N, T, which(tk) + 1L, uk, what)
  names(W2) <- names(Wl)
  M2 <- if (!is.null(Ml)) dynamic_networks(list(Ml), N, T, which(tk) + 1L, uk,
                                           "error network 'M'")[[1L]]
  D2 <- if (length(Dl)) stats::setNames(
    dynamic_networks(Dl, N, T, which(tk) + 1L, uk, sprintf("Durbin network '%s'", names(Dl))),
    names(Dl))
  assign <- attr(X, "assign")
  X2 <- X[keep, , drop = FALSE]
  attr(X2, "assign") <- assign
  panel2 <- list(N = sum(uk), T = sum(tk), units = panel$units[uk],
                 periods = panel$periods[-1L][tk], order = panel$order[keep],
                 present = present,
                 row_unit = unname(unit_map[panel$row_unit[keep]]),
                 row_period = unname(period_map[panel$row_period[keep] - 1L]))
  # the row of the kept panel that holds each kept row's previous period (0
  # where that period is an initial condition): what draws and refits need
  # to form the lags of new responses (dynamic_period_lags())
  kept_at <- integer(n)
  kept_at[keep] <- seq_along(keep)
  list(panel = panel2, y = y[keep], X = X2, lags = L, W = W2, M = M2, D = D2,
       dropped = n - length(keep), prev = kept_at[prev[keep]])
}

# The period before each period (its index, 0 for none).  Periods are taken
# in the panel's order; when their labels are all numbers and not evenly
# spaced, a period whose label is not one step (the smallest difference)
# after another's has no previous period, so a period missing for every
# unit is a gap as a missing (unit, period) pair is.  Labels that are not
# multiples of one step apart are refused: which period precedes which is
# then not clear.
dynamic_previous_periods <- function(periods) {
  T <- length(periods)
  pp <- c(0L, seq_len(T - 1L))
  v <- suppressWarnings(as.numeric(as.character(periods)))
  if (T < 3L || anyNA(v)) return(pp)
  d <- diff(v)
  step <- min(d)
  if (all(abs(d - step) <= 1e-8 * abs(step))) return(pp)
  k <- d / step
  if (step <= 0 || any(abs(k - round(k)) > 1e-8 * k))
    stop(sprintf(paste0("the periods (%s) are numbers that are not whole multiples of one ",
                        "step apart, so the period before each is not clear; give periods ",
                        "as consecutive numbers (a missing period leaves a gap) or as ",
                        "labels in their order"), show_some(periods, 6L)), call. = FALSE)
  as.integer(ifelse(c(FALSE, round(k) == 1), pp, 0L))
}

# The note of print() and summary() on the rows a dynamic fit drops.
dynamic_note <- function(x) {
  d <- x$dynamic
  if (is.null(d) || identical(d$mode, "none")) return(NULL)
  line <- sprintf(paste0("dynamic: %s; rows dropped: %d without the previous period ",
                 "(initial conditions)"),
          if (d$mode == "full") "y[t-1] and its network lags" else "y[t-1]",
          d$rows_dropped)
  c(line, dynamic_bias_note(x))                      # R/dynamic-bias.R
}

# Stability of a dynamic fit: the spectral radius of
# A = S^-1 (tau I + sum_k eta_k W_k), S = I - sum_k rho_k W_k, at the
# estimate.  y_t = A y_{t-1} + S^-1 (...) is stable when it is below 1; the
# long-run multipliers (I - A)^-1 exist only then.  Networks of at most
# 2000 rows get all eigenvalues of solve(S, tau I + sum eta W) from LAPACK;
# larger networks are not judged (a note says so).  Networks that change
# over time are not judged either: the panel then follows
# y_t = S_t^-1 (tau I + sum eta_k W_k,t-1) y_t-1 + ..., a product of
# different matrices whose growth no single spectral radius gives (each
# period's radius below 1 is neither necessary nor sufficient).  NULL for a
# static fit.
dynamic_stability <- function(fit) {
  d <- fit$dynamic
  if (is.null(d) || identical(d$mode, "none")) return(NULL)
  if (!is.null(d$stability)) return(d$stability)
  fr <- fit$frame
  cf <- fit$coefficients
  W <- fr$W
  K <- length(W)
  rho <- if (K) cf[names(W)] else numeric(0)
  eta <- if (d$mode == "full") cf[sub("^rho", "eta", names(W))] else rep(0, K)
  tau <- cf[["tau"]]
  if (K && any(vapply(W, net_kind, "", N = fr$N) == "periodic"))
    return(list(radius = NA_real_, stable = NA,
                note = paste0("not judged: the networks change over time (or are restricted ",
                              "to the units of each period), and no single spectral radius ",
                              "gives the stability of such a panel")))
  sizes <- if (!K) 0L else max(vapply(W, nrow, 0L))
  if (K && (sizes > 2000L || any(vapply(W, net_kind, "", N = fr$N) == "stacked"))) {
    return(list(radius = NA_real_, stable = NA,
                note = sprintf(paste0("not judged: the networks have %d rows (the spectral ",
                                      "radius is computed for at most 2000)"), sizes)))
  }
  r <- if (!K) abs(tau) else dynamic_radius(W, rho = rho, tau = tau, eta = eta)
  stable <- r < 1
  list(radius = r, stable = stable,
       note = sprintf("spectral radius of S^-1 (tau I + sum eta W) %.4g (%s)", r,
                      if (stable) "stable" else "NOT stable: long-run impacts are undefined"))
}

# Long-run impacts of a dynamic fit: with x_r raised for ever, the stable
# panel settles where y = tau y + sum eta_k W_k y + sum rho_k W_k y +
# beta_r x + sum theta_kr W_k x, so that
#   dy/dx' = ((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1 (beta_r I + sum_k theta_kr W_k);
# direct = mean diagonal, total = mean row sum (dense inverse of N x N).
# With R, draws of all coefficients from the normal approximation (the fit's
# vcov); unstable draws are redrawn.
dynamic_long_impacts <- function(obj, R = NULL) {
  d <- obj$dynamic
  if (is.null(d) || identical(d$mode, "none"))
    stop(paste0("long-run impacts need a dynamic fit (pnam(..., dynamic = TRUE or \"time\")); ",
                "the impacts of a static fit are those of horizon = \"short\""), call. = FALSE)
  if (!is.null(R) && (!is.numeric(R) || length(R) != 1L || !is.finite(R) ||
                      R < 2 || R != round(R)))
    stop("'R' must be NULL or a whole number of draws, at least 2", call. = FALSE)
  fr <- obj$frame
  static <- function(nets) all(vapply(nets, net_kind, "", N = fr$N) == "static")
  if (!static(fr$W))
    stop(paste0("long-run impacts need networks that are the same in every period of a ",
                "balanced panel (N x N): with networks that change over time, or that are ",
                "restricted to the units present in each period of an unbalanced panel, the ",
                "panel settles at no fixed multiplier"), call. = FALSE)
  st <- dynamic_stability(obj)
  if (!isTRUE(st$stable))
    stop(if (is.na(st$stable))
           sprintf("long-run impacts are undefined: the fit's stability is %s", st$note)
         else sprintf(paste0("long-run impacts are undefined: the fit is not stable (spectral ",
                             "radius of S^-1 (tau I + sum eta W) %.4g, at or above 1)"), st$radius),
         call. = FALSE)
  setup <- impacts_setup(obj)
  if (!length(setup$regressors))
    stop("the model has no regressors (other than an intercept) whose impacts could be measured",
         call. = FALSE)
  Wd <- lapply(fr$W, as.matrix)
  K <- length(Wd)
  # Durbin networks other than the lag networks enter as B^-1 V
  Vd <- fr$durbin_W
  if (!static(Vd))
    stop(paste0("long-run impacts need Durbin networks 'durbin_W' that are the same in ",
                "every period of a balanced panel (N x N)"), call. = FALSE)
  Vd <- c(Wd, lapply(Vd, as.matrix))
  N <- fr$N
  rn <- names(fr$W)
  en <- if (d$mode == "full") sub("^rho", "eta", rn) else character(0)
  eta_of <- function(cf) if (length(en)) cf[en] else rep(0, K)
  long <- function(cf) {
    B <- net_filter(Wd, cf[rn] + eta_of(cf), N) - cf[["tau"]] * diag(N)
    Bi <- solve(B)
    mult <- list(d0 = mean(diag(Bi)), s0 = mean(rowSums(Bi)),
                 d = vapply(Vd, function(w) sum(Bi * t(w)) / N, 0),
                 s = vapply(Vd, function(w) mean(Bi %*% rowSums(w)), 0))
    impacts_values(mult, cf[setup$coef_names], setup)
  }
  cf <- obj$coefficients
  est <- long(cf)
  out <- list(direct = est$direct, indirect = est$indirect, total = est$total,
              method = "exact", probes = NULL, networks = setup$rho_names,
              regressors = setup$regressors, N = N, horizon = "long")
  if (!is.null(R)) {
    nm <- unique(c(rn, "tau", en, setup$coef_names))
    V <- obj$vcov[nm, nm, drop = FALSE]
    if (anyNA(V)) stop("simulated inference needs the fit's standard errors (se = TRUE)",
                       call. = FALSE)
    L <- t(chol(V + diag(1e-14 * max(diag(V)), length(nm)), pivot = FALSE))
    sims <- vector("list", R)
    rejected <- 0L
    i <- 0L
    while (i < R) {
      dr <- cf
      dr[nm] <- cf[nm] + drop(L %*% stats::rnorm(length(nm)))
      ok <- tryCatch(dynamic_radius(Wd, dr[rn], dr[["tau"]], eta_of(dr), N) < 1,
                     error = function(e) FALSE)
      if (!ok) {
        rejected <- rejected + 1L
        if (rejected > 50L * R)
          stop("too many draws of the coefficients are unstable: the long-run impacts are not estimable",
               call. = FALSE)
        next
      }
      i <- i + 1L
      sims[[i]] <- long(dr)
    }
    out$R <- as.integer(R)
    out$rejected <- rejected
    out$sres <- impacts_sres(sims, setup$regressors)
  }
  class(out) <- "pnam_impacts"
  out
}

# The response of a dynamic panel drawn period by period (pnam_simulate()):
# rhs is the stacked (period-major, balanced) rest of the model, and
# y_t = S^-1 (rhs_t + tau y_{t-1} + sum_k eta_k W_k y_{t-1}), y_0 = 0.
simulate_dynamic <- function(Wl, rho, tau, eta, rhs, N, T) {
  K <- length(Wl)
  if (is.null(tau)) tau <- 0
  if (!is.numeric(tau) || length(tau) != 1L || !is.finite(tau))
    stop("'tau' must be a finite number", call. = FALSE)
  if (is.null(eta)) eta <- rep(0, K)
  if (!is.numeric(eta) || length(eta) != K || !all(is.finite(eta)))
    stop(sprintf("'eta' must be %d finite number%s, one per lag network", K,
                 if (K == 1L) "" else "s"), call. = FALSE)
  if (K && any(vapply(Wl, net_kind, "", N = N) != "static"))
    stop("dynamic panels are drawn with networks that are the same in every period (N x N)",
         call. = FALSE)
  if (N <= 2000L) {
    r <- dynamic_radius(Wl, rho, tau, eta, N)
    if (r >= 1)
      stop(sprintf(paste0("the dynamic process is not stable: the spectral radius of ",
                          "S^-1 (tau I + sum eta W) is %.4g (it must be below 1)"), r),
           call. = FALSE)
  }
  y <- numeric(N * T)
  prev <- numeric(N)
  for (t in seq_len(T)) {
    rows <- (t - 1L) * N + seq_len(N)
    b <- rhs[rows] + tau * prev
    for (k in seq_len(K)) b <- b + eta[k] * drop(net_apply(Wl[[k]], prev, N, 1L))
    prev <- if (K) drop(net_solve(Wl, rho, b, N, 1L)) else b
    y[rows] <- prev
  }
  structure(y, tau = tau, eta = stats::setNames(eta, sub("^rho", "eta", names(Wl))))
}

# The spectral radius of S^-1 (tau I + sum_k eta_k W_k), S = I - sum_k
# rho_k W_k, for the matrices `ws` of one block of `n` rows (all eigenvalues,
# dense: blocks of at most a few thousand rows).  Below 1 the dynamic process
# y_t = S^-1 (tau I + sum_k eta_k W_k) y_{t-1} + ... is stable.
dynamic_radius <- function(ws, rho, tau, eta, n = nrow(ws[[1L]])) {
  ws <- lapply(ws, as.matrix)
  S <- net_filter(ws, rho, n)
  B <- net_filter(ws, -eta, n) - (1 - tau) * diag(n)      # tau I + sum_k eta_k W_k
  max(Mod(eigen(solve(S, B), only.values = TRUE)$values))
}

# ---- after the fit: draws, refits and forecasts of dynamic fits -------------
#
# New responses (drawn by simulate(), refitted by pnam_bootstrap(), forecast
# by predict()) have new lags: they run period by period, each period's
# responses feeding the lags of the next, from each unit's initial
# condition, which stays the observed response.  The frame records, for
# every row, the row holding its previous period (frame$dynamic$prev, 0
# where that period is an initial condition, whose lags are the observed
# columns of the frame).

# Whether a fit is dynamic.
dynamic_fit <- function(fit) !is.null(fit$dynamic) && !identical(fit$dynamic$mode, "none")

# The coefficients of the lags and of the lag networks: tau, eta (one per
# lag network, zeros for dynamic = "time") and rho.
dynamic_coefs <- function(fit, fr) {
  cf <- c(fit$theta, fit$beta)
  rn <- names(fr$W)
  list(tau = cf[["tau"]],
       eta = if (fr$dynamic$mode == "full") unname(cf[sub("^rho", "eta", rn)])
             else rep(0, length(rn)),
       rho = unname(cf[rn]))
}

# The lag columns (y[t-1], then W_k y[t-1] for dynamic = TRUE) of the rows
# of period j of a dynamic frame for the responses Y (a stacked matrix, one
# column per draw): a list with a matrix per lag term.  Rows whose previous
# period is an initial condition keep the frame's observed columns; the
# network lags of period j are W_{k,j-1} applied to the responses of period
# j - 1 (dynamic_check_path() has checked that this reproduces the frame's
# columns).
dynamic_period_lags <- function(fr, j, Y) {
  lay <- layout_of(fr)
  r <- lay$rows[[j]]
  p <- fr$dynamic$prev[r]
  out <- lapply(fr$dynamic$terms, function(nm)
    matrix(fr$X_raw[r, nm], length(r), ncol(Y)))
  own <- p > 0
  if (!any(own)) return(out)
  out[[1L]][own, ] <- Y[p[own], , drop = FALSE]
  if (length(out) > 1L) {
    q <- lay$rows[[j - 1L]]
    at <- match(p, q)
    for (k in seq_along(fr$W))
      out[[k + 1L]] <- net_apply(net_block(fr$W[[k]], j - 1L), Y[q, , drop = FALSE],
                                 length(q), 1L)[at, , drop = FALSE]
  }
  out
}

# The lags of new responses can be formed from the frame when every network
# lag W_{k,t-1} y[t-1] of a row is the frame's network of the previous
# period applied to rows of the frame: then the frame's own responses give
# back its lag columns.  Not so when some units of a previous period are
# initial conditions (they enter the panel, or return after a gap) while
# others are not, or when a unit observed in a single period enters the
# network lags of others: the network of that period over all of its units
# is not kept.  y[t-1] alone (dynamic = "time") is always formed.
dynamic_check_path <- function(fr) {
  d <- fr$dynamic
  if (is.null(d$prev))
    stop("the fit does not record the previous period of its rows: refit it with this version of sorvane",
         call. = FALSE)
  lay <- layout_of(fr)
  y <- matrix(fr$y_raw)
  refuse <- function(j)
    stop(sprintf(paste0("the network lags W y[t-1] of new responses cannot be formed for ",
                        "period '%s': in its previous period some units are initial ",
                        "conditions (they enter the panel or follow a gap) and the network ",
                        "over all units of that period is not kept.  Balance the panel, or ",
                        "fit dynamic = \"time\" (y[t-1] only)"), fr$periods[j]), call. = FALSE)
  for (j in seq_len(fr$T)) {
    r <- lay$rows[[j]]
    p <- d$prev[r]
    if (!any(p > 0)) next
    if (d$mode == "full" && !all(p > 0)) refuse(j)
    got <- do.call(cbind, dynamic_period_lags(fr, j, y))
    obs <- fr$X_raw[r, d$terms, drop = FALSE]
    if (max(abs(got - obs)) > 1e-8 * (1 + max(abs(obs)))) refuse(j)
  }
  invisible()
}

# Responses of a dynamic fit from the rest of the model B (the stacked
# X beta + effects + errors without the lag terms, one column per draw),
# period by period: y_j = S_j^-1 (B_j + tau y_{j-1} + sum_k eta_k W_k y_{j-1}).
dynamic_path <- function(fit, fr, B) {
  cf <- dynamic_coefs(fit, fr)
  g <- c(cf$tau, if (fr$dynamic$mode == "full") cf$eta)
  lay <- layout_of(fr)
  B <- as.matrix(B)
  Y <- B
  for (j in seq_len(fr$T)) {
    r <- lay$rows[[j]]
    if (!length(r)) next
    lags <- dynamic_period_lags(fr, j, Y)
    b <- B[r, , drop = FALSE]
    for (k in seq_along(lags)) b <- b + g[k] * lags[[k]]
    Y[r, ] <- net_solve(lapply(fr$W, net_block, t = j), cf$rho, b, length(r), 1L)
  }
  Y
}

# The frame of a dynamic fit with new responses y_raw: its lag columns
# formed from them (the rows after an initial condition keep the observed
# ones), raw and transformed as the constructor transforms them.
dynamic_with_lags <- function(fr, y_raw) {
  terms <- fr$dynamic$terms
  Y <- matrix(y_raw)
  L <- fr$X_raw[, terms, drop = FALSE]
  lay <- layout_of(fr)
  for (j in seq_len(fr$T))
    L[lay$rows[[j]], ] <- do.call(cbind, dynamic_period_lags(fr, j, Y))
  fr$X_raw[, terms] <- L
  fr$X[, terms] <- demean_panel(L, fr$effects, fr$N, fr$T, lay)
  fr
}

# Forecasts of a dynamic fit for H periods after its last one: Xb the
# stacked (period-major, N rows per period) X beta of those periods without
# the lag terms, eff the unit effects.  Each period's forecast feeds the
# lags of the next; `linear` gives the right-hand sides before the network
# feedback.  The last period must hold every unit, and the networks be the
# same in every period (checked by the caller).
dynamic_forecast <- function(fit, fr, Xb, eff, H, linear = FALSE) {
  cf <- dynamic_coefs(fit, fr)
  N <- fr$N
  y <- fr$y_raw[layout_of(fr)$rows[[fr$T]]]
  out <- numeric(N * H)
  for (h in seq_len(H)) {
    rows <- (h - 1L) * N + seq_len(N)
    b <- Xb[rows] + eff + cf$tau * y
    for (k in seq_along(fr$W)) b <- b + cf$eta[k] * drop(net_apply(fr$W[[k]], y, N, 1L))
    y <- net_solve(fr$W, cf$rho, b, N, 1L)
    out[rows] <- if (linear) b else y
  }
  out
}
