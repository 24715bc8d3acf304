#' Simulate a panel from a network autoregressive model
#'
#' Draws `y = S^{-1} (intercept + X beta + sum_k W_k X theta_k + mu + tau + u)`,
#' `S = I - sum_k rho_k W_k`, for `N` units over `T` periods: the regressors
#' `x1, ..., xp` are standard normal, the unit effects `mu_i` and the period
#' effects `tau_t` are normal with variance `phi * sigma2`, and the errors `u`
#' are independent normal with variance `sigma2`, or follow
#' `u = lambda M u + eps` when `M` is given.  Which effects are drawn follows
#' `effects`: unit effects for `"fixed"` and `"random"`, period effects for
#' `"time"`, both for `"twoways"`, none for `"pooled"`.  Under fixed effects of
#' any kind the regressors are correlated with the effects
#' (`x = z + 0.5 (mu + tau)`), the situation in which only the
#' fixed-effects estimator is consistent; under `"random"` they are
#' independent of them.
#'
#' Time-invariant `N x N` networks (base or sparse Matrix matrices, or spdep
#' `listw` objects) are solved with the periods as right-hand sides of one
#' `N x N` system, per-period networks period by period, and `n x n`
#' networks for the stacked panel at once; sparse systems by a sparse
#' factorisation when its fill is small and by GMRES to a relative residual
#' of `1e-10` otherwise (see the section on solves), so large `N` is cheap
#' on any sparse network.
#'
#' @param N,T numbers of units (at least 2) and periods (at least 1).
#' @param W one network or a list of networks, `N x N` or `n x n`
#'   (`n = N*T`), as in [pnam()]; `NULL` for a model with network errors
#'   only (then `M` is needed).
#' @param rho the network coefficients, one per network (none when `W` is
#'   `NULL`), inside the admissible region that [pnam()] searches (see its
#'   Estimation section: where the filter stays invertible along the way
#'   from 0); coefficients outside it are refused.
#' @param beta the coefficients of the regressors `x1, ..., xp`
#'   (`p = length(beta)`, possibly zero).
#' @param effects `"fixed"`, `"random"`, `"twoways"`, `"time"` or
#'   `"pooled"`, see Details.
#' @param phi the ratio of the variance of the unit (and period) effects to
#'   `sigma2`.
#' @param M `NULL` or the error network (`N x N` or `n x n`).
#' @param lambda the error-network coefficient, inside the admissible
#'   interval of `M` (as for `rho`).
#' @param sigma2 the innovation variance.
#' @param intercept a constant added to every observation.
#' @param durbin `NULL`, or the coefficients `theta` of the Durbin terms
#'   `W_k x_j`: `p * K` numbers, network by network (those of `W_1 x_1, ...,
#'   W_1 x_p`, then of `W_2 x_1, ...`), the order of the coefficients of
#'   `pnam(..., durbin = TRUE)`.
#' @param drop the share of (unit, period) pairs left out at random, for an
#'   unbalanced design (every unit keeps at least one period and every
#'   period at least one unit); or an `N x T` logical matrix of the pairs
#'   to keep.  The model is drawn on the observed pairs only, with every
#'   network restricted to the units present in each period (see
#'   [pnam_frame()]).
#'
#' @param tau,eta `NULL` (a static panel), or the coefficients of a dynamic
#'   panel (see [pnam()], Dynamic panels): `tau` of `y[t-1]` and `eta` of
#'   `W_k y[t-1]`, one per lag network (zeros when `NULL`).  The panel is then
#'   drawn period by period, `y_t = S^-1 (tau y_{t-1} + sum_k eta_k W_k
#'   y_{t-1} + ...)` from `y_0 = 0`, and the first `burn` periods are
#'   discarded, so that the first period returned, the initial condition of
#'   a fit, is drawn from (close to) the stationary process.  Dynamic panels
#'   need balanced designs and networks that are the same in every period
#'   (`N x N`), and coefficients of a stable process (spectral radius of
#'   `S^-1 (tau I + sum_k eta_k W_k)` below 1, checked for `N <= 2000`).
#' @param burn the number of periods drawn and discarded before the `T`
#'   returned (dynamic panels only): a whole number from 0 to `1e6` (the
#'   burn-in is drawn in full, and a few hundred periods make a stable panel
#'   forget its start).
#'
#' @section Networks that change over time:
#' `W` and `M` may be given per period (see [pnam_network()]); the filter is
#' then solved period by period.  Per-period networks, like every network of
#' an unbalanced design, link units within periods only.
#' @inheritSection predict.pnam Solves with the network filter
#' @return A data.frame with columns `unit`, `period`, `y` and `x1, ..., xp`,
#'   sorted by unit then period (ready for `pnam(y ~ x1 + ..., data)`).
#'   Units are the row names of an `N x N` `W` when it has them, else
#'   `1:N`.  The attribute `"parameters"` records the values used.
#' @seealso [pnam()]
#' @export
#' @examples
#' set.seed(1)
#' N <- 6
#' w <- matrix(1, N, N); diag(w) <- 0; w <- w / rowSums(w)
#' d <- pnam_simulate(N, T = 3, W = w, rho = 0.3, beta = c(1, -1),
#'                    effects = "random", phi = 0.5, M = w, lambda = 0.2)
#' head(d)
#' # two-way effects and Durbin terms
#' d2 <- pnam_simulate(N, T = 4, W = w, rho = 0.3, beta = c(1, -1),
#'                     effects = "twoways", durbin = c(0.5, 0))
#' # network errors only
#' d3 <- pnam_simulate(N, T = 4, W = NULL, beta = 1, M = w, lambda = 0.4)
pnam_simulate <- function(N, T, W = NULL, rho = numeric(0), beta,
                          effects = c("fixed", "random", "twoways", "time", "pooled"),
                          phi = 1, M = NULL, lambda = 0, sigma2 = 1,
                          intercept = 0, durbin = NULL, drop = 0,
                          tau = NULL, eta = NULL, burn = 50L) {
  effects <- choose_arg(effects, pnam_effects, "effects")
  count <- function(x, nm, min) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min)
      stop(sprintf("'%s' must be a whole number of at least %d", nm, min), call. = FALSE)
    if (x > .Machine$integer.max)
      stop(sprintf("'%s' (%g) is too large: at most %d", nm, x, .Machine$integer.max),
           call. = FALSE)
    as.integer(x)
  }
  N <- count(N, "N", 2L)
  T <- count(T, "T", 1L)
  dynamic <- !is.null(tau) || !is.null(eta)
  if (dynamic) {
    # the panel drawn with `burn` periods before the T returned (R/dynamic.R);
    # they are drawn in full, and a stable panel forgets its start
    # geometrically, so a million periods is more than any burn-in needs
    if (is.numeric(burn) && length(burn) == 1L && is.finite(burn) && burn > 1e6)
      stop(sprintf(paste0("'burn' (%g) must be at most 1e6: the burn-in periods are drawn in ",
                          "full (N values each) before they are discarded, and a stable panel ",
                          "forgets its start y_0 = 0 geometrically, within a few hundred ",
                          "periods unless tau and eta bring it close to the edge of stability"),
                   burn), call. = FALSE)
    burn <- count(burn, "burn", 0L)
    if (!identical(drop, 0) && !identical(drop, 0L))
      stop("dynamic panels are drawn balanced: 'drop' must be 0 with 'tau' or 'eta'",
           call. = FALSE)
    T_out <- T
    T <- T + burn
  }
  if (as.numeric(N) * T > .Machine$integer.max)
    stop(sprintf(paste0("the panel of N x T = %g rows%s is too large: at most %d rows ",
                        "(R's integer index) are drawn"),
                 as.numeric(N) * T, if (dynamic && burn) " (burn-in included)" else "",
                 .Machine$integer.max), call. = FALSE)
  n <- N * T
  num <- function(x, nm, len = 1L) {
    if (!is.numeric(x) || (!is.na(len) && length(x) != len) || !all(is.finite(x)))
      stop(sprintf("'%s' must be %s", nm,
                   if (is.na(len)) "a numeric vector of finite values"
                   else if (len == 1L) "a finite number"
                   else sprintf("%d finite numbers", len)), call. = FALSE)
    as.numeric(x)
  }
  if (is.null(W) && is.null(M))
    stop("give a lag network 'W', an error network 'M', or both", call. = FALSE)
  units <- as.character(seq_len(N))
  nets <- if (is.null(W)) list() else if (is_single_network(W)) list(W) else W
  for (w in c(nets, list(M)))      # unit names from the first named N x N network
    if (!is.null(nm <- net_unit_names(w, N))) {
      units <- nm
      break
    }
  periods <- as.character(seq_len(T))
  Wl <- if (is.null(W)) list() else
    normalise_networks(W, N, T, units, what = "W", periods = periods)
  K <- length(Wl)
  if (K && is.numeric(rho) && length(rho) != K)
    stop(sprintf(paste0("'rho' has %d value%s, but 'W' has %d network%s: give one ",
                        "coefficient per network (%s)"),
                 length(rho), if (length(rho) == 1L) "" else "s", K, if (K == 1L) "" else "s",
                 paste(names(Wl), collapse = ", ")), call. = FALSE)
  rho <- if (K) num(rho, "rho", K) else {
    if (length(rho)) stop("'rho' must be empty without a lag network 'W'", call. = FALSE)
    numeric(0)
  }
  beta <- num(beta, "beta", NA)
  phi <- num(phi, "phi")
  lambda <- num(lambda, "lambda")
  sigma2 <- num(sigma2, "sigma2")
  intercept <- num(intercept, "intercept")
  if (phi < 0) stop("'phi' must be non-negative", call. = FALSE)
  if (sigma2 <= 0) stop("'sigma2' must be positive", call. = FALSE)
  Ml <- if (!is.null(M)) normalise_networks(M, N, T, units, what = "M",
                                            periods = periods)[[1L]]
  present <- simulate_present(drop, N, T)
  nets <- periodic_networks(Wl, Ml, N, T, present)
  Wl <- nets$W
  Ml <- nets$M
  simulate_check_region(Wl, Ml, rho, lambda, N, T)
  n <- sum(present)
  row_unit <- row(present)[present]                  # period-major stacking
  row_period <- col(present)[present]

  p <- length(beta)
  if (!is.null(durbin)) {
    if (!K) stop("Durbin terms need a lag network 'W'", call. = FALSE)
    durbin <- num(durbin, "durbin", p * K)
  }
  sd_eff <- sqrt(phi * sigma2)
  mu <- if (effects %in% c("fixed", "random", "twoways")) stats::rnorm(N, sd = sd_eff) else numeric(N)
  pe <- if (effects %in% c("time", "twoways")) stats::rnorm(T, sd = sd_eff) else numeric(T)
  eff <- mu[row_unit] + pe[row_period]                   # stacked period-major
  Z <- matrix(stats::rnorm(n * p), n, p)
  if (effects %in% c("fixed", "time", "twoways") && p) Z <- Z + 0.5 * eff
  lay <- list(row_unit = row_unit, row_period = row_period)
  mean <- intercept + as.numeric(Z %*% beta) + eff
  if (!is.null(durbin) && p)
    for (k in seq_len(K))
      mean <- mean + drop(net_apply(Wl[[k]], Z, N, T, lay) %*% durbin[(k - 1L) * p + seq_len(p)])
  y <- panel_draw(mean, 1L, sigma2, Wl, rho, Ml, lambda, N, T, lay,
                  solve = if (dynamic) function(b) simulate_dynamic(Wl, rho, tau, eta, b, N, T))
  if (!dynamic) y <- as.numeric(y)
  if (dynamic) {                                     # the periods after the burn-in
    dyn_par <- attributes(y)
    y <- as.numeric(y)
    keep <- row_period > burn
    y <- y[keep]; Z <- Z[keep, , drop = FALSE]
    row_unit <- row_unit[keep]; row_period <- row_period[keep] - burn
  }

  ord <- order(row_unit, row_period)                 # unit-major
  unit <- if (identical(units, as.character(seq_len(N)))) seq_len(N) else units
  out <- data.frame(unit = unit[row_unit][ord], period = row_period[ord],
                    y = y[ord])
  if (p) out <- cbind(out, stats::setNames(as.data.frame(Z[ord, , drop = FALSE]),
                                           paste0("x", seq_len(p))))
  attr(out, "parameters") <- list(rho = stats::setNames(rho, names(Wl)), beta = beta,
                                  effects = effects, phi = phi, lambda = lambda,
                                  sigma2 = sigma2, intercept = intercept,
                                  durbin = durbin,
                                  tau = if (dynamic) dyn_par$tau,
                                  eta = if (dynamic) dyn_par$eta,
                                  burn = if (dynamic) burn)
  out
}

# The coefficients of a simulation must lie in the region that pnam()
# searches (pnam_bounds(): the interval of one network, the combined region
# of several, the interval of M), where the filters are invertible along
# the whole segment from 0; elsewhere the draws come from another model
# (or from none, at a singular filter) than the one a fit would estimate.
simulate_check_region <- function(Wl, Ml, rho, lambda, N, T) {
  K <- length(Wl)
  # one network: its region itself, not the optimiser's search box (a
  # coefficient beyond the box of an unbounded side is admissible); a finite
  # bound is computed from an eigenvalue, so a coefficient within rounding
  # of it is refused
  one <- function(value, w, name) {
    iv <- network_interval(w)
    edge <- 1 - 1e-8
    list(outside = value <= iv$lower * edge || value >= iv$upper * edge,
         rule = interval_rule(name, iv, search_interval(iv)))
  }
  if (K == 1L) {
    ck <- one(rho, Wl[[1L]], names(Wl))
  } else if (K > 1L) {
    bd <- pnam_bounds(list(W = Wl, M = NULL, effects = "pooled", N = N, T = T))
    ck <- list(outside = !isTRUE(bd$feasible(rho)), rule = bd$rule[1L])
  }
  if (K && ck$outside)
    stop(sprintf(paste0("'rho' (%s) is outside the admissible region of the networks, ",
                        "where S = I - sum_k rho_k W_k stays invertible: %s"),
                 paste(sprintf("%s = %g", names(Wl), rho), collapse = ", "),
                 ck$rule), call. = FALSE)
  if (!is.null(Ml)) {
    cm <- one(lambda, Ml, "lambda")
    if (cm$outside)
      stop(sprintf(paste0("'lambda' (%g) is outside the admissible interval of the error ",
                          "network, where I - lambda M stays invertible: %s"),
                   lambda, cm$rule), call. = FALSE)
  }
  invisible()
}

# ---- simulation -------------------------------------------------------------

# The observed pairs of a simulated design: a share `drop` of the N x T pairs
# left out at random (every unit keeps a period, every period a unit), or a
# given N x T logical matrix.
simulate_present <- function(drop, N, T) {
  if (is.matrix(drop) && is.logical(drop)) {
    if (!identical(dim(drop), c(as.integer(N), as.integer(T))) || anyNA(drop))
      stop(sprintf("'drop' as a matrix must be an N x T (%d x %d) logical matrix of the pairs to keep, without NA",
                   N, T), call. = FALSE)
    if (any(rowSums(drop) == 0) || any(colSums(drop) == 0))
      stop("'drop' leaves a unit or a period without observations", call. = FALSE)
    return(drop)
  }
  if (!is.numeric(drop) || length(drop) != 1L || !is.finite(drop) || drop < 0 || drop >= 1)
    stop("'drop' must be a share in [0, 1) of (unit, period) pairs to leave out, or an N x T logical matrix",
         call. = FALSE)
  present <- matrix(TRUE, N, T)
  if (drop > 0) {
    present[] <- stats::runif(N * T) >= drop
    for (i in which(rowSums(present) == 0)) present[i, sample.int(T, 1L)] <- TRUE
    for (t in which(colSums(present) == 0)) present[sample.int(N, 1L), t] <- TRUE
  }
  present
}

# `nsim` draws of the responses y = S^-1 (mean + mu + u) of a panel whose
# rows are stacked as in `layout` (row_unit, row_period), as an n x nsim
# matrix.  Each draw takes, in this order, new random unit effects mu ~
# N(0, unit_sd^2) (one per unit, shared by the periods it is observed in;
# none when unit_sd is NULL) and innovations eps ~ N(0, s2); u = eps, or
# u = A^-1 eps with A = I - lambda M for an error network M; S = I - sum_k
# rho_k W_k (I without lag networks).  `solve`, when given, replaces the
# solve with S (a dynamic panel drawn period by period).
panel_draw <- function(mean, nsim, s2, W, rho, M, lambda, N, T, layout,
                       unit_sd = NULL, solve = NULL) {
  n <- length(layout$row_period)
  mu <- matrix(0, n, nsim)
  U <- matrix(0, n, nsim)
  for (i in seq_len(nsim)) {
    if (!is.null(unit_sd)) mu[, i] <- stats::rnorm(N, sd = unit_sd)[layout$row_unit]
    U[, i] <- stats::rnorm(n, sd = sqrt(s2))
  }
  if (!is.null(M)) U <- net_solve(list(M), lambda, U, N, T, layout)
  Y <- mean + mu + U
  if (!is.null(solve)) solve(Y)
  else if (length(W)) net_solve(W, rho, Y, N, T, layout) else Y
}
