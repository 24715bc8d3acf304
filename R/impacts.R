# Direct, indirect and total impacts of the regressors of a lag model.
#
# In y = S^-1 (X beta + sum_k W_k X theta_k + ...), S = I - sum_k rho_k W_k,
# the effect of regressor r on the responses is the matrix
#   D_r = S^-1 (I beta_r + sum_k W_k theta_kr),
# with theta_kr the Durbin coefficient of r on network k (zero without
# Durbin terms).  Its average diagonal is the direct impact, its average row
# sum the total impact, and their difference the indirect one.  Writing
#   d_0 = tr(S^-1) / m,   d_k = tr(S^-1 W_k) / m,
#   s_0 = 1'S^-1 1 / m,   s_k = 1'S^-1 W_k 1 / m
# (m the size of the networks), direct_r = beta_r d_0 + sum_k theta_kr d_k
# and total_r = beta_r s_0 + sum_k theta_kr s_k.  The "multipliers" d and s
# depend on the network coefficients only, so simulated impacts cost one
# set of multipliers per draw.
#
# Time-invariant N x N networks act on the stacked panel as kron(I_T, w),
# whose averages equal those of w: the work is done at size N.  When any
# network is n x n every network is taken at size n.  Networks given per
# period (and every network of an unbalanced panel) make S block-diagonal by
# period: the traces and row sums are sums over the periods, each period's
# block of the size of the units present in it, and the averages are over
# all n observations.  The exact multipliers invert one block at a time;
# the trace estimator runs on the sparse block-diagonal matrices.
#
# Two ways to the multipliers:
#   exact  a dense LU of S, or of each of its blocks (up to a few thousand
#          rows each);
#   trace  the power series S^-1 = sum_j A^j, A = sum_k rho_k W_k, which
#          converges when c = sum_k |rho_k| ||W_k||_inf < 1 (always inside
#          the region of several networks, and for a row-normalised network
#          whenever |rho| < 1).  Row sums follow the series on the vectors
#          1 and W_k 1 exactly; traces are exact to second order
#          (tr A, tr A^2, tr A W_k from the stored entries) and estimated
#          beyond by Hutchinson's estimator z'A^j z with Rademacher probes z.
#          The series is cut when its tail, bounded by c^(J+1) / (1 - c),
#          falls below 1e-10; the Monte Carlo error is estimated from the
#          spread over probes and returned.  With one network the probe
#          moments z'W^j z are computed once and every draw costs O(J).

#' Direct, indirect and total impacts of a network lag model
#'
#' In a model with network lags a regressor changes the responses of all
#' units: the effect of regressor `r` is the matrix
#' \deqn{S^{-1} (I \beta_r + \sum_k W_k \theta_{kr})}{S^-1 (I beta_r + sum_k W_k theta_kr)}
#' with `S = I - sum_k rho_k W_k` and `theta_kr` the coefficient of the
#' Durbin term `W_k x_r` (zero without Durbin terms).  The **direct** impact
#' is the average of its diagonal (the effect of a unit's own regressor on
#' its own response, feedback included), the **total** impact the average
#' row sum, the **indirect** impact their difference.  These are the
#' measures of LeSage and Pace, computed here for any number of networks.
#' Error-network coefficients and `phi` do not enter them: in a model with
#' network errors only (`W = NULL`) `S = I`, so the direct impacts are the
#' regression coefficients and the indirect impacts are zero.  Durbin terms
#' without a lag network (the SLX model, `durbin_W`, and the spatial Durbin
#' error model, whose Durbin terms lag with `M`) have the effect matrix
#' `I beta_r + sum_j V_j theta_jr` of their Durbin networks `V_j`: the
#' direct impact is `beta_r + sum_j theta_jr tr(V_j) / n` (`beta_r` for
#' networks without self-loops), the total impact `beta_r + sum_j theta_jr
#' rbar_j`, with `rbar_j` the mean row sum of `V_j` over the observed rows
#' (1 for a row-normalised network, so that the indirect impact is then
#' `theta_jr` itself); the error network does not propagate them.  Beside
#' lag networks, Durbin networks `V_j` given by `durbin_W` make the effect
#' matrix `S^-1 (I beta_r + sum_j V_j theta_jr)`, whose averages need
#' `tr(S^-1 V_j)` and `1'S^-1 V_j 1`: computed with the inverse of `S` by
#' the exact method; by the trace method the row sums come exactly from a
#' solve of `S x = V_j 1` and the traces from `tr(V_j) + tr(A V_j)` exactly
#' plus Hutchinson's estimator of `tr(S^-1 A^2 V_j)` (one solve with the
#' probes; simulated draws then cost these solves each).  The effects of the fit
#' (unit, period, two-way, random or none) do not enter either, so every
#' variant of [pnam()] has impacts; with Durbin terms the coefficients
#' `theta_kr` are those named `<network>:<regressor>` in the fit.
#'
#' @section Computation:
#' `method = "exact"` inverts `S` (an LU factorisation of the `N x N`
#' filter for time-invariant networks, of the `n x n` one for networks that
#' link periods).  Networks that change over time (one per period) and the
#' networks of an unbalanced panel make `S` block-diagonal by period: the
#' impacts are then averages over all `n` observations, the traces and row
#' sums the sums of those of the periods, and the exact method inverts one
#' period's filter at a time (of the size of the units present in it),
#' never the `n x n` filter.
#' `method = "trace"` expands `S^-1 = sum_j A^j`, `A = sum_k rho_k W_k`:
#' row sums are summed exactly from sparse products, traces are exact to
#' second order and estimated beyond by Hutchinson's estimator with
#' `probes` Rademacher vectors; the series is truncated when its tail is
#' below `1e-10`.  The Monte Carlo standard errors of the estimated
#' direct impacts are returned in attribute `"trace_se"`: on sparse
#' networks of thousands of units they are of the order of `1e-5` relative
#' (the script `bench/impacts.R` checks the estimator against the exact
#' values on a 10,000-unit network).  The series needs
#' `sum_k |rho_k| max_i sum_j |W_k[i, j]| < 1`, which holds inside the
#' parameter region of several networks and for a row-normalised network.
#' `"auto"` is `"exact"` up to 1000 units (per period, for networks that
#' change over time) and `"trace"` beyond; the trace estimator runs on the
#' sparse block-diagonal networks.  The probes
#' come from a fixed seed, so results are reproducible and the random
#' number stream of the session is left untouched.
#'
#' @section Simulated inference:
#' With `R` draws, the network coefficients and the regression (and
#' Durbin) coefficients are drawn from the normal distribution with the
#' fit's estimates and covariance (from [vcov()]); draws outside the
#' admissible region of the network coefficients are redrawn.  The
#' impacts of every draw give standard errors (their standard deviation),
#' z values (estimate over standard error) and quantile intervals, shown
#' by `summary()`.  Draws use the session's random numbers: call
#' [set.seed()] first for reproducible results.  Exact impacts of one
#' network take the traces of the draws from the eigenvalues of the network,
#' computed once, and their row sums in closed form for a network with equal
#' row sums (one linear solve per draw otherwise); with several networks
#' every draw costs an inverse of `S`.  With the trace estimator
#' and one network the series moments are computed once and each draw costs
#' a few operations.  With several networks each pass of the series costs
#' sparse products, so the draws use a second-order expansion of the
#' stochastic parts of the traces (terms of order 3 and up of
#' `tr(S^-1)/N` and `tr(S^-1 W_k)/N`) in the network coefficients around
#' the estimate, from central differences of the series, while the exact
#' parts and the row sums are computed for every draw; the error of the
#' expansion at the draw farthest from the estimate is measured and
#' returned as `expansion_error`.
#'
#' @section spatialreg:
#' spatialreg has its own generic `impacts()`; sorvane registers its method
#' for it as well, so `impacts(fit)` works whichever of the two packages is
#' attached last.  The result, like spatialreg's, carries numeric vectors
#' `$direct`, `$indirect` and `$total` named by regressor.
#'
#' @param obj a fitted model: a [pnam()] fit.
#' @param R `NULL` (no simulation) or the number of draws for simulated
#'   inference.
#' @param method `"auto"`, `"exact"` or `"trace"` (see Computation).
#' @param probes number of Hutchinson probes of the trace estimator.
#' @param horizon `"short"`, `"long"` or both, `c("short", "long")`, the
#'   default for a dynamic fit ([pnam()] with `dynamic`); a static fit has
#'   the short run only.  `"short"`: the impacts above, which for a dynamic
#'   fit are the short-run impacts of the period of the change,
#'   `S^-1 (beta_r I + sum_k theta_kr W_k)`; `"long"`: the long-run impacts
#'   of a dynamic fit, from `((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1
#'   (beta_r I + sum_k theta_kr W_k)` (the change kept for ever, once the
#'   panel has settled), computed with a dense inverse of the `N x N`
#'   matrix; they exist only for a stable fit (see the summary's stability
#'   line) with networks that are the same in every period.  Both horizons
#'   give the short-run impacts with the long-run ones as element `long`
#'   (each with the same fields, and with `R` their own draws), which
#'   `print()`, `summary()`, `tidy()` (a column `horizon`) and `plot()`
#'   show together.  By default, where the long run is undefined the short
#'   run comes with the reason as `horizon_note`; asked for explicitly, it is
#'   an error.
#' @param ... for code written for spatialreg: its arguments `listw`, `tr`,
#'   `evalues` and `tol` are accepted and not used (the networks come from
#'   the fit, the traces from `method`); other arguments are refused.
#' @return An object of class `"pnam_impacts"`: a list with `direct`,
#'   `indirect` and `total` (named numeric vectors), `method`, `probes`,
#'   `networks`, and with `R`: `R`, `rejected` (draws outside the region,
#'   redrawn), `sres`, a list of `R x p` matrices of the simulated `direct`,
#'   `indirect` and `total` impacts, and for the trace estimator with several
#'   networks `expansion_error` (see Simulated inference).
#' @seealso [summary.pnam_impacts()], [pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
#' im <- impacts(fit)
#' im$direct
#' set.seed(1)
#' summary(impacts(fit, R = 200))
impacts <- function(obj, ...) UseMethod("impacts")

#' @rdname impacts
#' @export
impacts.pnam <- function(obj, R = NULL, method = c("auto", "exact", "trace"),
                         probes = 64L, horizon = c("short", "long"), ...) {
  method <- choose_arg(method, c("auto", "exact", "trace"), "method")
  dyn <- dynamic_fit(obj)
  asked <- !missing(horizon)
  if (!asked) horizon <- if (dyn) c("short", "long") else "short"
  if (!is.character(horizon) || !length(horizon) || anyNA(horizon) ||
      !all(horizon %in% c("short", "long")) || anyDuplicated(horizon))
    stop("'horizon' must be \"short\", \"long\" or both, c(\"short\", \"long\")",
         call. = FALSE)
  if (identical(horizon, "long")) return(dynamic_long_impacts(obj, R))   # R/dynamic.R
  out <- impacts_short(obj, R, method, probes, ...)
  if (!"long" %in% horizon) return(out)
  # both horizons: the short run, with the long run as its element `long`;
  # by default a fit whose long run is undefined (not stable, networks that
  # change over time) gives the short run with a note of why
  long <- if (asked) dynamic_long_impacts(obj, R)
          else tryCatch(dynamic_long_impacts(obj, R), error = function(e) conditionMessage(e))
  out$horizon <- "short"
  if (is.character(long)) out$horizon_note <- long else out$long <- long
  out
}

# The impacts of the period of the change (the impacts of a static fit).
impacts_short <- function(obj, R, method, probes, ...) {
  extra <- names(list(...))
  if (length(list(...)) && (is.null(extra) || any(extra == "")))
    stop("impacts() of a pnam fit takes named arguments only (R, method, probes)", call. = FALSE)
  bad <- setdiff(extra, c("listw", "tr", "evalues", "tol"))
  if (length(bad))
    stop(sprintf("impacts() of a pnam fit does not support the argument%s %s",
                 if (length(bad) > 1) "s" else "", paste(bad, collapse = ", ")), call. = FALSE)
  if (!is.null(R) && (!is.numeric(R) || length(R) != 1L || !is.finite(R) ||
                      R < 2 || R != round(R)))
    stop("'R' must be NULL or a whole number of draws, at least 2", call. = FALSE)
  if (!is.numeric(probes) || length(probes) != 1L || !is.finite(probes) ||
      probes < 2 || probes != round(probes))
    stop("'probes' must be a whole number, at least 2", call. = FALSE)
  setup <- impacts_setup(obj)
  if (!length(setup$regressors))
    stop("the model has no regressors (other than an intercept) whose impacts could be measured",
         call. = FALSE)
  K <- length(setup$nets)
  if (method == "auto" || K == 0L)        # (no lag network: S = I, nothing to estimate)
    method <- if (K == 0L || impacts_block_size(setup) <= 1000L) "exact" else "trace"
  rho_hat <- unname(obj$theta[setup$rho_names])
  coef_hat <- impacts_coefs(obj$beta, setup)

  draws <- NULL
  if (!is.null(R)) draws <- impacts_draws(obj, setup, as.integer(R))
  rho_all <- rbind(rho_hat, draws$rho)
  mult <- impacts_multiplier_fun(setup, method, as.integer(probes), rho_all)
  m0 <- mult(rho_hat)
  est <- impacts_values(m0, coef_hat, setup)
  out <- list(direct = est$direct, indirect = est$indirect, total = est$total,
              method = method, probes = if (method == "trace") as.integer(probes),
              networks = setup$rho_names, regressors = setup$regressors,
              N = setup$m)
  if (method == "trace") {
    # the Monte Carlo error of the direct impacts: their spread over probes
    per_probe <- vapply(seq_len(m0$probes), function(i) {
      impacts_values(list(d0 = m0$d0p[i], d = m0$dkp[i, ], s0 = m0$s0, s = m0$s),
                     coef_hat, setup)$direct
    }, numeric(length(setup$regressors)))
    per_probe <- matrix(per_probe, nrow = length(setup$regressors))
    attr(out, "trace_se") <- stats::setNames(apply(per_probe, 1L, stats::sd) /
                                               sqrt(m0$probes), setup$regressors)
  }
  if (!is.null(R)) {
    # several networks with the trace estimator: every direct evaluation
    # costs a pass of the series, so the draws use its quadratic expansion
    mdraw <- mult
    if (method == "exact" && K == 1L && !length(setup$vnets) && setup$m > 50L) {
      # the eigenvalues of the network's blocks, as the region has them
      w <- obj$frame$W[[1L]]
      lam <- tryCatch(if (is.null(setup$blocks)) net_spectrum(w, 1L, Inf) else {
        rows <- vapply(net_blocks(w, obj$frame$T), nrow, 0)
        unlist(lapply(which(rows > 0), function(t) net_spectrum(w, t, Inf)))
      }, error = function(e) NULL)
      em <- eigen_multipliers(if (is.null(setup$blocks)) setup$nets[[1L]]
                              else lapply(setup$blocks, `[[`, 1L), rho_hat, m0, lam)
      if (!is.null(em)) mdraw <- em
    }
    if (method == "trace" && K > 1L && !length(setup$vnets)) {
      mdraw <- quadratic_multipliers(mult, rho_hat, draws$rho)
      out$expansion_error <- attr(mdraw, "error")
    }
    sims <- lapply(seq_len(R), function(i) {
      impacts_values(mdraw(draws$rho[i, ]), draws$coef[i, , drop = TRUE], setup)
    })
    out$R <- as.integer(R)
    out$rejected <- draws$rejected
    out$sres <- impacts_sres(sims, setup$regressors)
  }
  class(out) <- "pnam_impacts"
  out
}

# What the impacts need from a fit: the networks at a common size, the
# names of the network coefficients, the regressors and, for each, the
# columns of its own coefficient and its Durbin terms.
impacts_setup <- function(fit) {
  fr <- fit$frame
  if (is.null(fr)) stop("the fit does not hold its model frame", call. = FALSE)
  K <- length(fr$W)
  N <- fr$N
  T <- fr$T
  DV <- fr$durbin_W
  # Durbin networks V_j beside lag networks enter through S^-1 V_j: they are
  # carried with the lag networks (after them) at the same size and blocks
  allW <- if (K) c(fr$W, DV) else fr$W
  kinds <- vapply(allW, net_kind, "", N = N)
  blocks <- NULL
  if (K && any(kinds == "periodic")) {
    # networks that change over time (or an unbalanced panel): S is
    # block-diagonal by period, so the traces and row sums are sums over the
    # periods, each over the units present in it
    if (any(kinds == "stacked") || (T == 1L && any(kinds == "static")))
      stop(paste0("the impacts of a fit with networks given per period beside networks ",
                  "that link periods (n x n, among 'W' and 'durbin_W') are not available: ",
                  "give every network per period or as an N x N network"), call. = FALSE)
    allW <- lapply(allW, net_per_period, T = T)
    blocks <- lapply(seq_len(T), function(t) lapply(allW, net_block, t = t))
    blocks <- blocks[vapply(blocks, function(b) nrow(b[[1L]]), 0) > 0]
    m <- sum(vapply(blocks, function(b) nrow(b[[1L]]), 0))
    nets <- lapply(allW, net_stacked, N = N, T = T)
  } else {
    # at size N, or every network at the stacked size n when one links periods
    m <- if (K && any(kinds == "stacked")) N * T else N
    nets <- lapply(allW, function(w) {
      if (m != N) w <- net_stacked(w, N, T, dense = !inherits(w, "Matrix"))
      if (inherits(w, "Matrix")) .st_as_sparse(w) else w
    })
  }
  names(nets) <- names(allW)
  J <- length(nets) - K
  vnets <- nets[K + seq_len(J)]
  nets <- nets[seq_len(K)]
  rho_names <- names(fr$W)
  bnames <- names(fit$beta)
  dur <- fit$durbin
  if (is.null(dur) || !NROW(dur))
    dur <- data.frame(coef = character(0), network = character(0),
                      regressor = character(0), stringsAsFactors = FALSE)
  dur <- as.data.frame(dur, stringsAsFactors = FALSE)
  for (v in c("coef", "network", "regressor")) dur[[v]] <- as.character(dur[[v]])
  bad <- setdiff(dur$coef, bnames)
  if (length(bad))
    stop(sprintf("the fit's Durbin terms name coefficients it does not have: %s",
                 paste(bad, collapse = ", ")), call. = FALSE)
  # Durbin networks that are not lag networks: without a lag network (SLX,
  # SDEM; S = I) a Durbin term theta V x adds theta tr(V) / m to the direct
  # impact and theta 1'V 1 / m (the mean row sum of V over the observed rows)
  # to the total one; beside lag networks the multipliers of V are
  # tr(S^-1 V) / m and 1'S^-1 V 1 / m, computed with those of the W_k
  SV <- if (!K) DV
  dv <- vapply(SV, function(v) net_means(v)[["diag"]], 0)
  sv <- vapply(SV, function(v) net_means(v)[["rowsum"]], 0)
  bad <- setdiff(dur$network, c(rho_names, names(DV)))
  if (length(bad))
    stop(sprintf("the fit's Durbin terms name networks it does not have: %s",
                 paste(bad, collapse = ", ")), call. = FALSE)
  # the dynamic terms tau, eta are not regressors whose impacts are measured
  own <- setdiff(bnames, c("(Intercept)", dur$coef, fit$dynamic$terms))
  regressors <- unique(c(own, setdiff(dur$regressor, "(Intercept)")))
  terms <- lapply(regressors, function(r) {
    rows <- dur[dur$regressor == r, , drop = FALSE]
    list(own = if (r %in% bnames) r else NA_character_,
         durbin = rows$coef,
         network = ifelse(rows$network %in% rho_names, match(rows$network, rho_names),
                          K + match(rows$network, names(DV))))
  })
  names(terms) <- regressors
  coef_names <- unique(c(intersect(regressors, bnames), dur$coef))
  list(nets = nets, vnets = vnets, blocks = blocks, m = as.integer(m), rho_names = rho_names,
       regressors = regressors, terms = terms, coef_names = coef_names,
       durbin_d = unname(dv), durbin_s = unname(sv))
}

# The size of the largest block of the filter (its order without blocks).
impacts_block_size <- function(setup) {
  if (is.null(setup$blocks)) setup$m
  else max(vapply(setup$blocks, function(b) nrow(b[[1L]]), 0))
}

impacts_coefs <- function(beta, setup) beta[setup$coef_names]

# direct, indirect, total from the multipliers and the coefficients.
impacts_values <- function(mult, coefs, setup) {
  dir <- tot <- numeric(length(setup$regressors))
  for (i in seq_along(setup$terms)) {
    tm <- setup$terms[[i]]
    b <- if (is.na(tm$own)) 0 else coefs[[tm$own]]
    dir[i] <- b * mult$d0
    tot[i] <- b * mult$s0
    for (j in seq_along(tm$durbin)) {
      th <- coefs[[tm$durbin[j]]]
      dir[i] <- dir[i] + th * mult$d[tm$network[j]]
      tot[i] <- tot[i] + th * mult$s[tm$network[j]]
    }
  }
  names(dir) <- names(tot) <- setup$regressors
  list(direct = dir, indirect = tot - dir, total = tot)
}

# The impacts of the draws (a list of impacts_values() results) as R x p
# matrices of the direct, indirect and total impacts.
impacts_sres <- function(sims, regressors) {
  grab <- function(what) {
    x <- do.call(rbind, lapply(sims, `[[`, what))
    colnames(x) <- regressors
    x
  }
  list(direct = grab("direct"), indirect = grab("indirect"), total = grab("total"))
}

# Draws of the network and regression coefficients from their estimated
# normal distribution; draws outside the admissible region are redrawn.
impacts_draws <- function(fit, setup, R) {
  pn <- c(setup$rho_names, setup$coef_names)
  V <- fit$vcov
  if (is.null(V) || !all(pn %in% rownames(V)))
    stop("the fit has no covariance matrix of its coefficients", call. = FALSE)
  V <- V[pn, pn, drop = FALSE]
  if (anyNA(V))
    stop("the fit has no standard errors (fitted with se = FALSE, or a failed Hessian): refit with se = TRUE for simulated impacts",
         call. = FALSE)
  mu <- c(fit$theta[setup$rho_names], fit$beta[setup$coef_names])
  ev <- eigen((V + t(V)) / 2, symmetric = TRUE)
  if (min(ev$values) < -1e-8 * max(abs(ev$values)))
    stop("the covariance of the coefficients is not positive semi-definite: simulated impacts are not available",
         call. = FALSE)
  A <- ev$vectors %*% diag(sqrt(pmax(ev$values, 0)), length(mu))
  K <- length(setup$rho_names)
  b <- fit$bounds
  ok <- function(r) {
    if (!K) return(TRUE)
    all(r > b$lower[seq_len(K)] & r < b$upper[seq_len(K)]) &&
      isTRUE(b$feasible(c(r, rep(0, length(b$lower) - K))))
  }
  out <- matrix(NA_real_, R, length(mu))
  got <- 0L
  rejected <- 0L
  while (got < R) {
    z <- matrix(stats::rnorm((R - got) * length(mu)), length(mu))
    d <- t(mu + A %*% z)
    keep <- apply(d[, seq_len(K), drop = FALSE], 1L, ok)
    rejected <- rejected + sum(!keep)
    if (rejected > 10L * R)
      stop("most draws of the network coefficients fall outside the admissible region: their standard errors are too large for simulated impacts",
           call. = FALSE)
    d <- d[keep, , drop = FALSE]
    if (nrow(d)) {
      out[got + seq_len(nrow(d)), ] <- d
      got <- got + nrow(d)
    }
  }
  colnames(out) <- pn
  list(rho = out[, seq_len(K), drop = FALSE],
       coef = out[, K + seq_along(setup$coef_names), drop = FALSE],
       rejected = rejected)
}

# A function rho -> multipliers list(d0, d, s0, s) (and per-probe values for the trace estimator).
impacts_multiplier_fun <- function(setup, method, probes, rho_all) {
  nets <- setup$nets
  K <- length(nets)
  m <- setup$m
  if (!K)      # S = I; Durbin networks V_j that are not lag networks: see impacts_setup()
    return(function(rho) list(d0 = 1, d = setup$durbin_d, s0 = 1, s = setup$durbin_s))
  if (method == "exact")
    return(exact_multipliers(if (is.null(setup$blocks)) list(c(nets, setup$vnets))
                             else setup$blocks, m, K))
  if (length(setup$vnets))
    return(trace_durbin_multipliers(nets, setup$vnets, m, probes, rho_all))
  trace_multipliers(nets, m, probes, rho_all)
}

# Exact multipliers from an LU inverse of each diagonal block of S (one
# block of every network per period; a single block when S is not split).
# Traces and row sums add up over the blocks; m is the total size.  The
# dense blocks are kept between calls when they are small together.  The
# first K networks of a block make S; the others (Durbin networks V that
# are not lag networks) get their multipliers tr(S^-1 V), 1'S^-1 V 1 too.
exact_multipliers <- function(blocks, m, K = length(blocks[[1L]])) {
  L <- length(blocks[[1L]])
  keep <- L * sum(vapply(blocks, function(b) as.numeric(nrow(b[[1L]]))^2, 0)) <= 4e6
  dense <- if (keep) lapply(blocks, function(b) lapply(b, as.matrix))
  function(rho) {
    d0 <- 0
    d <- numeric(L)
    rs <- numeric(L + 1L)
    for (t in seq_along(blocks)) {
      ws <- if (keep) dense[[t]] else lapply(blocks[[t]], as.matrix)
      mt <- nrow(ws[[1L]])
      S <- net_filter(ws[seq_len(K)], rho, mt)
      Si <- tryCatch(solve(S), error = function(e)
        stop("the network filter is singular at these coefficients: ", conditionMessage(e),
             call. = FALSE))
      ones_w <- matrix(vapply(ws, rowSums, numeric(mt)), mt, L)
      d0 <- d0 + sum(diag(Si))
      d <- d + vapply(ws, function(w) sum(Si * t(w)), 0)
      rs <- rs + colSums(Si %*% cbind(1, ones_w))
    }
    list(d0 = d0 / m, d = d / m, s0 = rs[1L] / m, s = rs[-1L] / m)
  }
}

# The trace estimator (see the top of this file).
trace_multipliers <- function(nets, m, probes, rho_all) {
  K <- length(nets)
  nets <- lapply(nets, function(w) if (inherits(w, "Matrix")) w else .st_as_sparse(w))
  norms <- vapply(nets, net_norm_inf, 0)
  tau <- vapply(nets, function(w) sum(Matrix::diag(w)), 0)            # tr W_k
  P <- matrix(0, K, K)                                                # tr W_k W_l
  for (k in seq_len(K)) for (l in seq_len(K))
    P[k, l] <- sum(nets[[k]] * Matrix::t(nets[[l]]))
  contraction <- function(rho) sum(abs(rho) * norms)
  cmax <- max(apply(rbind(rho_all), 1L, contraction))
  if (cmax >= 1 - 1e-6)
    stop(sprintf(paste0("the trace series needs sum_k |rho_k| * maxrowsum(W_k) < 1, ",
                        "but it reaches %.4g at these coefficients; use method = \"exact\""),
                 cmax), call. = FALSE)
  nterms <- function(c) max(3L, as.integer(ceiling(log(1e-10 * (1 - c)) / log(max(c, 1e-300)))))
  Jmax <- min(nterms(cmax), 5000L)
  Z <- with_seed(20240611L, matrix(sample(c(-1, 1), m * probes, replace = TRUE), m, probes))
  onesW <- cbind(1, vapply(nets, function(w) as.numeric(Matrix::rowSums(w)), numeric(m)))

  if (K == 1L) {
    # moments of one network, computed once: per-probe z'W^j z (j >= 3) and
    # the means of W^j 1 and W^j W 1 = W^(j+1) 1.
    w <- nets[[1L]]
    wt <- Matrix::t(w)
    tz <- matrix(0, probes, Jmax + 2L)        # column j + 1 holds z'W^j z
    G <- Z
    for (j in seq_len(Jmax + 1L)) {
      G <- as.matrix(wt %*% G)
      tz[, j + 1L] <- colSums(G * Z)
    }
    r <- numeric(Jmax + 2L)                   # r[j + 1] = mean(W^j 1)
    v <- rep(1, m)
    r[1L] <- 1
    for (j in seq_len(Jmax + 1L)) {
      v <- as.numeric(w %*% v)
      r[j + 1L] <- mean(v)
    }
    return(structure(function(rho) {
      J <- nterms(abs(rho) * norms)
      pw <- rho^(0:J)
      t0 <- tz[, 1:(J + 1L), drop = FALSE]
      t0[, 1:3] <- matrix(c(m, tau, P[1, 1]), probes, 3, byrow = TRUE)
      t1 <- tz[, 2:(J + 2L), drop = FALSE]
      t1[, 1:2] <- matrix(c(tau, P[1, 1]), probes, 2, byrow = TRUE)
      d0p <- as.numeric(t0 %*% pw) / m
      d1p <- as.numeric(t1 %*% pw) / m
      trace_result(d0p, matrix(d1p, ncol = 1L), sum(pw * r[1:(J + 1L)]),
                   sum(pw * r[2:(J + 2L)]))
    }, probes = Z))
  }
  WZ <- lapply(nets, function(w) as.matrix(w %*% Z))
  # The row sums 1'A^j v (v = 1, W_k 1) as polynomials in rho: with
  # U_a = sum_k W_k' U_(a - e_k), U_0 = 1, over the exponent vectors a of
  # degree up to Jmax, 1'A^j v = sum_(|a| = j) rho^a U_a'v.  Built once when
  # there are draws and the monomials are few; each draw is then a sum.
  rowpoly <- NULL
  if (NROW(rho_all) > 1L && choose(Jmax + K, K) <= 20000) {
    wts <- lapply(nets, Matrix::t)
    expo <- matrix(0L, 1L, K)
    U <- matrix(1, m, 1L)
    coef <- crossprod(U, onesW) / m
    cur_e <- expo
    for (dgr in seq_len(Jmax)) {
      nxt <- unique(do.call(rbind, lapply(seq_len(K), function(k) {
        e <- cur_e
        e[, k] <- e[, k] + 1L
        e
      })))
      key_cur <- apply(cur_e, 1L, paste, collapse = ",")
      Unext <- matrix(0, m, nrow(nxt))
      for (k in seq_len(K)) {
        WU <- as.matrix(wts[[k]] %*% U)
        from <- nxt
        from[, k] <- from[, k] - 1L
        ok <- from[, k] >= 0L
        idx <- match(apply(from[ok, , drop = FALSE], 1L, paste, collapse = ","), key_cur)
        Unext[, ok] <- Unext[, ok] + WU[, idx]
      }
      U <- Unext
      cur_e <- nxt
      expo <- rbind(expo, nxt)
      coef <- rbind(coef, crossprod(U, onesW) / m)
    }
    rowpoly <- list(expo = expo, coef = coef)
  }
  row_sums <- function(rho) {
    pw <- outer(rho, 0:Jmax, `^`)                        # K x (Jmax + 1)
    mono <- rep(1, nrow(rowpoly$expo))
    for (k in seq_len(K)) mono <- mono * pw[k, rowpoly$expo[, k] + 1L]
    as.numeric(crossprod(mono, rowpoly$coef))
  }
  # `rem`: the stochastic parts of the traces (orders 3+ of tr S^-1, 2+ of
  # tr S^-1 W_k, over m), when known; then only the exact parts and the row
  # sums are computed (from the polynomial when there is one).  The probes
  # go with the function, for the traces of other matrices on the same ones.
  structure(function(rho, rem = NULL) {
    c <- contraction(rho)
    J <- nterms(c)
    if (!is.null(rem) && !is.null(rowpoly)) {
      rs <- row_sums(rho)
      return(list(d0 = (m + sum(rho * tau) + as.numeric(rho %*% P %*% rho)) / m + rem[1L],
                  d = (tau + as.numeric(rho %*% P)) / m + rem[-1L],
                  s0 = rs[1L], s = rs[-1L]))
    }
    A <- nets[[1L]] * rho[1L]
    for (k in 2:K) A <- A + nets[[k]] * rho[k]
    trA <- sum(rho * tau)
    trA2 <- as.numeric(rho %*% P %*% rho)
    trAW <- as.numeric(rho %*% P)              # tr(A W_k)
    exact0 <- (m + trA + trA2) / m
    exactk <- (tau + trAW) / m
    H <- onesW
    rs <- colSums(H)
    if (is.null(rem)) {
      At <- Matrix::t(A)
      G <- Z
      r0 <- numeric(probes)
      rk <- matrix(0, probes, K)
    }
    for (j in seq_len(J)) {
      H <- as.matrix(A %*% H)                  # A^j [1, W_k 1]
      rs <- rs + colSums(H)
      if (is.null(rem)) {
        G <- as.matrix(At %*% G)               # A'^j Z
        if (j >= 3L) r0 <- r0 + colSums(G * Z)
        if (j >= 2L) for (k in seq_len(K)) rk[, k] <- rk[, k] + colSums(G * WZ[[k]])
      }
    }
    if (!is.null(rem))
      return(list(d0 = exact0 + rem[1L], d = exactk + rem[-1L], s0 = rs[1L] / m,
                  s = rs[-1L] / m))
    out <- trace_result(exact0 + r0 / m, sweep(rk / m, 2L, exactk, `+`), rs[1L] / m, rs[-1L] / m)
    out$rem <- c(mean(r0), colMeans(rk)) / m
    out
  }, probes = Z)
}

# Exact multipliers of one network for many draws; `w` is a matrix or a list
# of the diagonal blocks of a block-diagonal one (one per period), whose
# eigenvalues are those of the blocks together.  The traces come from
# the eigenvalues lambda_i (computed once): tr f(W) = sum_i f(lambda_i) for
# any square matrix (`lam`, computed here when NULL), so
# d0 = mean(1 / (1 - rho lambda)) and
# d1 = mean(lambda / (1 - rho lambda)).  The row sums are 1 / (1 - rho r)
# and r / (1 - rho r) when every row of W sums to r, and otherwise come
# from one solve of S (block by block) with two right-hand sides (a third of
# the cost of the inverse).  The traces are checked against the LU values at the estimate
# (m0); NULL when they differ by more than 1e-9 relative (ill-conditioned
# eigenvalues), and the draws then use the LU inverse.
eigen_multipliers <- function(w, rho0, m0, lam = NULL) {
  blocks <- if (is.list(w) && !inherits(w, "Matrix")) w else list(w)
  blocks <- lapply(blocks, as.matrix)
  m <- sum(vapply(blocks, nrow, 0L))
  if (is.null(lam))
    lam <- tryCatch(unlist(lapply(blocks, function(b) eigen(b, only.values = TRUE)$values)),
                    error = function(e) NULL)
  if (is.null(lam) || !all(is.finite(lam))) return(NULL)
  rsl <- lapply(blocks, function(b) unname(rowSums(b)))
  rs <- unlist(rsl)
  const <- max(abs(rs - rs[1L])) <= 1e-12 * max(1, abs(rs[1L]))
  f <- function(rho) {
    g <- 1 / (1 - rho * lam)
    if (const) {
      s0 <- 1 / (1 - rho * rs[1L])
      s1 <- rs[1L] * s0
    } else {
      tot <- 0
      for (t in seq_along(blocks))
        tot <- tot + colSums(solve(net_filter(blocks[t], rho, nrow(blocks[[t]])),
                                   cbind(1, rsl[[t]])))
      s0 <- tot[1L] / m
      s1 <- tot[2L] / m
    }
    list(d0 = Re(sum(g)) / m, d = Re(sum(lam * g)) / m, s0 = s0, s = s1)
  }
  chk <- f(rho0)
  got <- unlist(chk)
  ref <- unlist(m0[c("d0", "d", "s0", "s")])
  if (max(abs(got - ref) / pmax(abs(ref), 1e-3)) > 1e-9) return(NULL)
  f
}

# Simulated impacts with several networks and the trace estimator.  The
# exact parts of the multipliers (orders 0-2 of the traces, and the row sums
# by their polynomial in rho or the series on K + 1 vectors) are computed for
# every draw; only the
# stochastic parts of the traces (orders 3 and up, probe averages) are taken
# from a second-order expansion in the network coefficients around rho0,
# built from central differences with steps of the spread of the draws
# (1 + 2K + 2K(K-1) passes of the series).  The remainder is of third order
# in the distance from rho0; it is measured at the draw farthest from rho0
# (in steps) and returned as attribute "error" (the largest absolute
# difference of d0, d_k there).
quadratic_multipliers <- function(mult, rho0, draws) {
  K <- length(rho0)
  vec <- function(r) mult(r)$rem
  h <- pmax(apply(draws, 2L, stats::sd), 1e-4)
  h <- pmin(h, 0.25 * pmax(abs(rho0), 0.05))
  v0 <- vec(rho0)
  Hm <- array(0, c(length(v0), K, K))
  G <- matrix(0, length(v0), K)
  step <- function(k, a) {
    r <- rho0
    r[k] <- r[k] + a * h[k]
    r
  }
  for (k in seq_len(K)) {
    vp <- vec(step(k, 1))
    vm <- vec(step(k, -1))
    G[, k] <- (vp - vm) / (2 * h[k])
    Hm[, k, k] <- (vp - 2 * v0 + vm) / h[k]^2
  }
  for (k in seq_len(K - 1L)) for (l in seq.int(k + 1L, K)) {
    at <- function(a, b) {
      r <- rho0
      r[k] <- r[k] + a * h[k]
      r[l] <- r[l] + b * h[l]
      vec(r)
    }
    Hm[, k, l] <- Hm[, l, k] <- (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h[k] * h[l])
  }
  rem <- function(r) {
    dr <- r - rho0
    v <- v0 + as.numeric(G %*% dr)
    for (k in seq_len(K)) for (l in seq_len(K)) v <- v + 0.5 * Hm[, k, l] * dr[k] * dr[l]
    v
  }
  approx <- function(r) mult(r, rem = rem(r))
  far <- draws[which.max(colSums((t(draws) - rho0)^2 / h^2)), ]
  a <- approx(far)
  b <- mult(far)
  attr(approx, "error") <- max(abs(c(a$d0 - b$d0, a$d - b$d)))
  approx
}

# The trace estimator with Durbin networks V_j that are not lag networks:
# the multipliers of the W_k come from trace_multipliers(); those of V_j are
#   1'S^-1 V_j 1 / m   exact, from one solve S x = V_j 1,
#   tr(S^-1 V_j) / m   = (tr V_j + tr(A V_j) + tr(S^-1 A^2 V_j)) / m, the
#                        first two exact from the stored entries and the
#                        last by Hutchinson's estimator on the same probes,
#                        z'S^-1 A^2 V_j z (one solve with the probes as
#                        right-hand sides).
trace_durbin_multipliers <- function(nets, vnets, m, probes, rho_all) {
  base <- trace_multipliers(nets, m, probes, rho_all)
  vnets <- lapply(vnets, .st_as_sparse)
  Z <- attr(base, "probes")
  tv <- vapply(vnets, function(v) sum(Matrix::diag(v)), 0)                      # tr V_j
  twv <- vapply(vnets, function(v) vapply(nets, function(w) sum(w * Matrix::t(v)), 0),
                numeric(length(nets)))                                         # tr W_k V_j
  twv <- matrix(twv, length(nets))
  ones_v <- vapply(vnets, function(v) as.numeric(Matrix::rowSums(v)), numeric(m))
  ones_v <- matrix(ones_v, m)
  VZ <- lapply(vnets, function(v) as.matrix(v %*% Z))
  function(rho) {
    out <- base(rho)
    A <- Reduce(`+`, Map(function(w, r) r * w, nets, rho))
    solve_S <- function(B) net_solve(nets, rho, B, m, 1L)
    s_v <- colSums(matrix(solve_S(ones_v), m)) / m
    dvp <- vapply(seq_along(vnets), function(j) {
      X <- solve_S(as.matrix(A %*% (A %*% VZ[[j]])))
      (tv[j] + sum(rho * twv[, j]) + colSums(Z * X)) / m
    }, numeric(probes))
    dvp <- matrix(dvp, probes)
    if (is.null(out$dkp)) {
      out$d <- c(out$d, colMeans(dvp))
    } else {
      out$dkp <- cbind(out$dkp, dvp)
      out$d <- colMeans(out$dkp)
    }
    out$s <- c(out$s, s_v)
    out
  }
}

# Multipliers from per-probe estimates of the diagonal averages (each an
# unbiased estimate); the standard error of a direct impact is the spread
# of its per-probe values over sqrt(probes).
trace_result <- function(d0p, dkp, s0, s) {
  probes <- length(d0p)
  list(d0 = mean(d0p), d = colMeans(dkp), s0 = s0, s = s,
       d0p = d0p, dkp = dkp, probes = probes)
}

# Runs expr with a fixed seed and restores the session's random numbers.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}

#' @export
print.pnam_impacts <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%smpact measures (%s, %s):\n", impacts_horizon_label(x$horizon),
              if (length(x$networks)) paste(x$networks, collapse = ", ") else "no lag network",
              if (identical(x$method, "trace"))
                sprintf("trace estimator, %d probes", x$probes) else "exact"))
  tab <- cbind(Direct = x$direct, Indirect = x$indirect, Total = x$total)
  print(tab, digits = digits)
  if (!is.null(x$R)) cat(sprintf("Simulated from %d draws; see summary()\n", x$R))
  if (!is.null(x[["long"]])) {
    cat("\n")
    print(x[["long"]], digits = digits)
  }
  if (!is.null(x$horizon_note))
    cat("\nLong-run impacts: not available (", x$horizon_note, ")\n", sep = "")
  invisible(x)
}

# The start of the title of impacts of a horizon: "I" (static fits, and a
# dynamic fit's short run alone), "Short-run i", "Long-run i".
impacts_horizon_label <- function(horizon) {
  if (identical(horizon, "long")) "Long-run i"
  else if (identical(horizon, "short")) "Short-run i" else "I"
}

#' Summarise impact measures
#'
#' The impact estimates with, when [impacts()] was called with `R` draws,
#' simulated standard errors (standard deviations over the draws), z values
#' (estimate over standard error), normal p values and quantile intervals.
#'
#' @param object a `"pnam_impacts"` object from [impacts()].
#' @param level the coverage of the quantile intervals of the draws.
#' @param x a `"summary.pnam_impacts"` object.
#' @param digits number of significant digits.
#' @param ... ignored.
#' @return An object of class `"summary.pnam_impacts"`: a list with the
#'   tables `direct`, `indirect` and `total` (one row per regressor;
#'   columns `Estimate`, and with draws `Std. Error`, `z value`,
#'   `Pr(>|z|)` and the two quantiles).
#' @seealso [impacts()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' set.seed(2)
#' s <- summary(impacts(fit, R = 200))
#' s$total
summary.pnam_impacts <- function(object, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  a <- (1 - level) / 2
  tabs <- lapply(c(direct = "direct", indirect = "indirect", total = "total"), function(w) {
    est <- object[[w]]
    if (is.null(object$sres)) return(cbind(Estimate = est))
    d <- object$sres[[w]]
    se <- apply(d, 2L, stats::sd)
    z <- est / se
    q <- t(apply(d, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE))
    tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)), q)
    colnames(tab)[5:6] <- sprintf("%s%%", format(100 * c(a, 1 - a), trim = TRUE))
    tab
  })
  structure(c(tabs, list(R = object$R, method = object$method, networks = object$networks,
                             horizon = object$horizon,
                             long = if (!is.null(object[["long"]]))
                               summary.pnam_impacts(object[["long"]], level),
                             horizon_note = object$horizon_note)),
            class = "summary.pnam_impacts")
}

#' @rdname summary.pnam_impacts
#' @export
print.summary.pnam_impacts <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%smpact measures (%s)%s\n", impacts_horizon_label(x$horizon),
              if (length(x$networks)) paste(x$networks, collapse = ", ") else "no lag network",
              if (is.null(x$R)) "" else sprintf(", simulated inference from %d draws", x$R)))
  for (w in c("direct", "indirect", "total")) {
    cat(sprintf("\n%s%s:\n", toupper(substring(w, 1, 1)), substring(w, 2)))
    tab <- x[[w]]
    shown <- format(as.data.frame(signif(tab, digits)), digits = digits)
    if ("Pr(>|z|)" %in% colnames(tab))
      shown[["Pr(>|z|)"]] <- format.pval(tab[, "Pr(>|z|)"], digits = max(1L, digits - 3L))
    print(shown)
  }
  if (is.null(x$R)) cat("\n(standard errors: call impacts() with R draws)\n")
  if (!is.null(x[["long"]])) {
    cat("\n")
    print(x[["long"]], digits = digits)
  }
  if (!is.null(x$horizon_note))
    cat("\nLong-run impacts: not available (", x$horizon_note, ")\n", sep = "")
  invisible(x)
}
