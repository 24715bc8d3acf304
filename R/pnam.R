# pnam(): the fitting pipeline
#   formula + data -> pnam_frame() -> engine -> pnam_optimize() -> results
# Each stage is a function of its own; the optimiser, the standard errors
# and the methods only use the engine's closures.

#' Fit a panel network autoregressive model
#'
#' Fits by maximum likelihood the model
#' \deqn{y = \sum_k \rho_k W_k y + X\beta + u}{y = sum_k rho_k W_k y + X beta + u}
#' for `N` units observed over `T` periods, with unit effects that are
#' fixed (removed by the within transformation) or random (variance ratio
#' `phi` to the idiosyncratic variance), and optionally network-autocorrelated
#' errors `u = lambda M u + eps`.
#'
#' @section Estimation:
#' The network coefficients, `phi` and `lambda` maximise the profile
#' log-likelihood, in which `beta` and `sigma2` are replaced by their GLS
#' estimates.  With a single such parameter [optimize()] searches its
#' interval; otherwise [nlminb()] (a bounded quasi-Newton method) starts from
#' zero network coefficients, a rough `phi` from pooled OLS residuals and
#' `lambda = 0`.  The search stays inside the region where the network filter
#' `S = I - sum_k rho_k W_k` (and `I - lambda M`) is invertible:
#' \itemize{
#'   \item one network: `rho` in `(1/e_min, 1/e_max)`, the extreme real
#'     eigenvalues of `W` (of the `N x N` matrix for a time-invariant
#'     network);
#'     networks of more than 600 rows avoid the eigen-decomposition and use
#'     `(-1, 1)` when non-negative and row-normalised and `(-1/r, 1/r)`
#'     otherwise, `r` an upper bound of the spectral radius;
#'   \item several networks: `sum_k |rho_k| * m_k < 1`, `m_k` the largest
#'     absolute row sum of `W_k` (for row-normalised networks simply
#'     `sum_k |rho_k| < 1`), which guarantees an invertible filter and a stable
#'     autoregression;
#'   \item `phi >= 0`; `lambda` in the one-network interval of `M`.
#' }
#' An optimiser that stops without convergence, or an estimate on the edge
#' of the region, gives a warning and is recorded in the result
#' (`fit$optim$converged`).
#'
#' Standard errors come from the Hessian of the full log-likelihood in all
#' parameters (network coefficients, `phi`, `lambda`, `beta`, `sigma2`),
#' computed with Richardson-extrapolated differences (numDeriv); a Hessian
#' that is not negative definite is reported with a warning.
#'
#' The log-likelihood counts `n = N*T` observations.  Under fixed effects it
#' is that of the within-transformed panel, as for a spatial lag model
#' fitted to the demeaned data: the unit effects are not counted as
#' parameters, and `sigma2 = e'e / (N T)` estimates the variance of the
#' demeaned errors, `sigma2 (T - 1) / T` (multiply by `T / (T - 1)` for the
#' innovation variance; the network coefficients and `beta` are unaffected).
#' Fitted values include the estimated unit effects, so that
#' `fitted(fit) + residuals(fit)` is the response; residuals are
#' `S y - X beta` (for fixed effects, of the demeaned panel).
#'
#' @section Engines:
#' `engine = "dense"` evaluates the likelihood with `n x n` matrices
#' ([engine_dense()]); `"structured"` uses the block structure of
#' time-invariant `N x N` networks and is meant for large `N`; `"auto"`
#' takes the structured engine when it is available and every network is
#' `N x N`, the dense one otherwise.  Both give the same estimates.
#'
#' @section Log-determinants:
#' The structured engine needs `ln|S_N|` (and `ln|A_N|`, and with random
#' effects and network errors `ln|I + T phi A_N A_N'|`) at every
#' evaluation.  `logdet = "exact"` factorises the `N x N` sparse matrices
#' (sparse LU or Cholesky).  `"approximate"` estimates them by stochastic
#' Lanczos quadrature: a fixed set of Rademacher probe vectors, drawn once
#' per fit from a locally seeded generator (your random number stream is
#' left alone), so that the objective is a smooth, deterministic function of
#' the parameters; networks that are symmetric, or symmetric after a
#' diagonal similarity (row-normalised contiguities and lattices), need one
#' Lanczos run per probe for the whole fit, others use the Gram matrix
#' `S_N' S_N` through products with `S_N` only.  Nothing `n x n` nor dense
#' `N x N` is formed.  `summary()` reports the route and a bound on the
#' error it puts into the log-likelihood at the estimate: the Monte-Carlo
#' standard error over the probes plus a truncation bound of the quadrature
#' (see the comments of R/logdet.R).  `"auto"` (the default) is exact unless
#' the fill of the Cholesky factor, predicted before any numeric
#' factorisation (from the symbolic analysis for `N <= 2000`, otherwise from
#' two breadth-first samples of the network), exceeds `1e8` entries or `1e9`
#' predicted flops (options `sorvane.logdet_nnz_max` and
#' `sorvane.logdet_flops_max`): typically geographic networks up to a few
#' hundred thousand units stay exact, random or social graphs of more than
#' a few thousand units go approximate.  Dense networks and the dense
#' engine are always exact.
#'
#' @inheritParams pnam_frame
#' @param engine `"auto"`, `"dense"` or `"structured"` (see Engines).
#' @param logdet `"auto"`, `"exact"` or `"approximate"` log-determinants
#'   (see Log-determinants); `"approximate"` needs the structured engine.
#' @param start optional start values of the nonlinear parameters, named
#'   (any subset of `rho...`, `phi`, `lambda`) or a full unnamed vector.
#' @param se logical: compute the Hessian and standard errors?  `FALSE`
#'   skips it (the costliest step after the search on large panels).
#' @param control a list of tuning values: `tol` (optimiser tolerance,
#'   default `1e-10`), `eval.max`, `iter.max` (for [nlminb()]) and
#'   `hessian_r` (Richardson steps of the Hessian, default 2); for
#'   approximate log-determinants `logdet_probes` (default 30, fewer for
#'   `N > 100000`, down to 10), `logdet_steps` (most Lanczos steps, default
#'   50) and `logdet_seed` (seed of the probes).
#' @return An object of class `"pnam"`; see [summary.pnam()] and the other
#'   methods: [coef()], [vcov()], [logLik()] (and so [AIC()], [BIC()]),
#'   [nobs()], [fitted()], [residuals()], [plot()].  Its elements include
#'   `coefficients` (network coefficients, `phi`, `lambda`, `beta`),
#'   `sigma2`, `vcov` (of all estimates including `sigma2`), `loglik`,
#'   `optim` (method, convergence, message, number of objective
#'   evaluations), `bounds`, `engine` (the engine's closures) and `N`, `T`.
#' @seealso [pnam_frame()], [engine_dense()], [pnam_simulate()],
#'   [regions] for an example data set.
#' @export
#' @examples
#' # a small simulated panel: 20 units on a ring, 4 periods
#' set.seed(3)
#' N <- 20
#' w <- matrix(0, N, N)
#' w[cbind(1:N, c(2:N, 1))] <- 0.5
#' w[cbind(1:N, c(N, 1:(N - 1)))] <- 0.5
#' d <- pnam_simulate(N, T = 4, W = w, rho = 0.5, beta = c(1, -1))
#' fit <- pnam(y ~ x1 + x2, data = d, W = w)
#' summary(fit)
#' AIC(fit)
#'
#' # random effects on the shipped panel, two networks
#' fit2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks,
#'              effects = "random")
#' coef(fit2)
#'
#' # approximate log-determinants (meant for very large panels), with the
#' # route and its error bound in the summary
#' fit3 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$trade,
#'              logdet = "approximate")
#' rbind(approximate = coef(fit3),
#'       exact = coef(pnam(y ~ x1 + x2, data = regions, W = region_networks$trade)))
pnam <- function(formula, data, index = NULL, W, effects = c("fixed", "random"),
                 M = NULL, engine = c("auto", "dense", "structured"),
                 logdet = c("auto", "exact", "approximate"),
                 start = NULL, se = TRUE, control = list()) {
  cl <- match.call()
  effects <- choose_arg(effects, c("fixed", "random"), "effects")
  engine <- choose_arg(engine, c("auto", "dense", "structured"), "engine")
  logdet <- choose_arg(logdet, c("auto", "exact", "approximate"), "logdet")
  control <- check_control(control)
  if (!is.logical(se) || length(se) != 1L || is.na(se))
    stop("'se' must be TRUE or FALSE", call. = FALSE)

  frame <- pnam_frame(formula, data, index = index, W = W, effects = effects, M = M)
  eng <- pnam_engine(frame, engine, logdet = logdet,
                     logdet_control = list(probes = control$logdet_probes,
                                           steps = control$logdet_steps,
                                           seed = control$logdet_seed))
  bounds <- pnam_bounds(frame)
  theta0 <- pnam_start(frame, eng, bounds, start)
  opt <- pnam_optimize(eng, bounds, theta0, control)
  pnam_results(frame, eng, bounds, opt, se = se, control = control, call = cl)
}

# Checks the tuning values of pnam() and fills in the defaults.
check_control <- function(control) {
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  known <- c("tol", "eval.max", "iter.max", "hessian_r", "logdet_probes",
             "logdet_steps", "logdet_seed")
  bad <- setdiff(names(control), known)
  if (length(control) && (is.null(names(control)) || any(names(control) == "")))
    stop("the elements of 'control' must be named", call. = FALSE)
  if (length(bad))
    stop(sprintf("unknown element%s of 'control': %s (known: %s)",
                 if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  out <- list(tol = 1e-10, eval.max = 400L, iter.max = 300L, hessian_r = 2L)
  for (nm in names(control)) {
    v <- control[[nm]]
    whole <- nm != "tol"
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0 ||
        (whole && v != round(v)))
      stop(sprintf("control$%s must be a positive %s", nm, if (whole) "whole number" else "number"),
           call. = FALSE)
    out[[nm]] <- if (whole) as.integer(v) else v
  }
  out
}

# From the optimum to the results object.
pnam_results <- function(frame, engine, bounds, opt, se = TRUE, control = list(),
                         call = NULL) {
  theta <- opt$par
  g <- engine$gls(unname(theta))
  beta <- g$beta
  sigma2 <- g$sigma2
  loglik <- -opt$value
  est <- c(theta, beta, sigma2 = sigma2)
  H <- NULL
  hessian_ok <- NA
  V <- matrix(NA_real_, length(est), length(est), dimnames = list(names(est), names(est)))
  if (se) {
    r <- if (is.null(control$hessian_r)) 2L else control$hessian_r
    sc <- hessian_scale(frame, bounds, unname(theta), unname(beta), sigma2)
    H <- tryCatch(pnam_hessian(engine, unname(theta), unname(beta), sigma2,
                               scale = sc, r = r),
                  error = function(e) {
                    warning("pnam: the Hessian could not be computed: ",
                            conditionMessage(e), call. = FALSE)
                    NULL
                  })
    if (!is.null(H)) {
      dimnames(H) <- list(names(est), names(est))
      vv <- pnam_vcov(H)
      V <- vv$vcov
      hessian_ok <- vv$ok
      if (!vv$ok)
        warning(paste0("pnam: the Hessian of the log-likelihood is not negative ",
                       "definite at the estimate",
                       if ("phi" %in% names(theta) && theta[["phi"]] < 1e-6)
                         " (phi is on its bound 0)" else "",
                       "; standard errors are unreliable"), call. = FALSE)
    }
  }
  # results in the user's row order
  res_user <- fit_user <- rep(NA_real_, frame$nrow_data)
  res_user[frame$order] <- g$residuals
  fit_user[frame$order] <- frame$y_raw - g$residuals
  names(res_user) <- names(fit_user) <- frame$rownames

  structure(list(
    call = call,
    formula = stats::formula(frame$terms),
    terms = frame$terms,
    effects = frame$effects,
    coefficients = c(theta, beta),
    theta = theta,
    beta = beta,
    sigma2 = sigma2,
    vcov = V,
    hessian = H,
    hessian_ok = hessian_ok,
    loglik = loglik,
    df = length(est),
    nobs = frame$N * frame$T,
    N = frame$N, T = frame$T,
    units = frame$units, periods = frame$periods,
    residuals = res_user,
    fitted.values = fit_user,
    networks = names(frame$W),
    error_network = !is.null(frame$M),
    dropped = frame$dropped,
    optim = opt,
    bounds = bounds,
    engine = engine,
    frame = frame
  ), class = "pnam")
}
