# Parametric bootstrap: refits on responses simulated from the fit.
#
# Each replicate simulates a response (simulate_stacked(), the same draws
# as simulate()), makes it the response of the fit's model frame
# (frame_with_response(), which transforms it as the frame constructor
# does) and runs the fitting stages engine_refit() -> pnam_bounds() ->
# pnam_start() -> pnam_optimize() without the Hessian; the engine is built
# with the options recorded by the fit's (the same engine, log-determinant
# route, probes and seed).  Replicates run through future.apply with
# future.seed = TRUE: every replicate gets its own L'Ecuyer-CMRG stream
# derived from the session's seed, so the draws do not depend on the
# backend or the number of workers.

#' Parametric bootstrap of a panel network model fit
#'
#' Simulates `R` responses from the fitted model (as [simulate.pnam()]),
#' refits the model to each and returns the replicated estimates with
#' bootstrap standard errors and percentile intervals.
#'
#' A dynamic fit ([pnam()] with `dynamic`) is drawn period by period from
#' the observed initial condition (see [simulate.pnam()]) and each refit
#' takes the lags `y[t-1]`, `W_k y[t-1]` of its simulated response.  The
#' refits of a bias-corrected dynamic fit are corrected as the fit was (at
#' the cost of a numerical Hessian per replicate), so the replicates are
#' draws of the corrected estimator.
#'
#' @section Parallel and distributed runs:
#' Replicates are evaluated by [future.apply::future_lapply()] with
#' parallel-safe random numbers (`future.seed = TRUE`): the same call runs
#' sequentially, on local workers (`future::plan("multisession")`), on a
#' cluster or on a batch scheduler through any future backend set with
#' [future::plan()], and gives the same draws on each for the same
#' [set.seed()].  Workers must be able to load sorvane (it must be
#' installed in a library they see).  Progress is reported through
#' progressr: wrap the call in `progressr::with_progress()` or enable
#' `progressr::handlers(global = TRUE)` to see it.
#'
#' @param fit a [pnam()] fit.
#' @param R the number of bootstrap replicates.
#' @param level the coverage of the percentile intervals.
#' @param control tuning values of the refits, as in [pnam()] (the Hessian
#'   is not computed).  The refits use the engine and log-determinant
#'   settings of the fit (`engine`, `logdet` and the `logdet_*` values of
#'   its `control`); `logdet_probes`, `logdet_steps` or `logdet_seed` given
#'   here replace the fit's.
#' @return An object of class `"pnam_bootstrap"`: a list with `t0` (the
#'   estimates of the fit: nonlinear parameters, regression coefficients,
#'   `sigma2`), `t` (an `R x p` matrix of the replicated estimates; rows of
#'   failed refits are `NA`), `se` (bootstrap standard errors), `bias`
#'   (mean of the replicates minus `t0`), `ci` (percentile intervals),
#'   `converged` (per replicate), `R`, `level` and `workers` (the number of
#'   workers of the future plan it ran on).
#' @seealso [simulate.pnam()], [confint.pnam()]
#' @export
#' @examples
#' \donttest{
#' fit <- pnam(y ~ x1, data = regions, W = region_networks$contig)
#' set.seed(1)
#' bt <- pnam_bootstrap(fit, R = 20)
#' bt
#' # in parallel, with the same draws:
#' # future::plan("multisession", workers = 2); set.seed(1); pnam_bootstrap(fit, R = 20)
#' }
pnam_bootstrap <- function(fit, R = 199L, level = 0.95, control = list()) {
  if (!inherits(fit, "pnam")) stop("'fit' must be a pnam fit", call. = FALSE)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 2 || R != round(R))
    stop("'R' must be a whole number of replicates, at least 2", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  control <- check_control(control)
  fr <- predict_frame(fit)
  opts <- engine_options(fit$engine)
  given <- Filter(Negate(is.null), logdet_control_of(control))
  if (length(given))
    opts$logdet_control <- utils::modifyList(as.list(opts$logdet_control), given)
  # a lean copy of what the replicates need (no engine closures)
  lean <- list(frame = fr, theta = fit$theta, beta = fit$beta, sigma2 = fit$sigma2,
               effects = fit$effects, nobs = fit$nobs, dynamic = fit$dynamic,
               eff = if (fit$effects != "random")
                 stacked_effects(fit_effects(fit, fr), fr$N, fr$T, layout_of(fr)),
               engine = opts,
               bounds = fit$bounds)        # the region: the networks are the fit's
  t0 <- c(fit$theta, fit$beta, sigma2 = fit$sigma2)
  R <- as.integer(R)
  p <- progressr::progressor(steps = R)
  reps <- future.apply::future_lapply(seq_len(R), function(r) {
    out <- bootstrap_replicate(lean, control)
    p(sprintf("bootstrap: replicate %d of %d", r, R))
    out
  }, future.seed = TRUE)
  tt <- do.call(rbind, lapply(reps, `[[`, "estimate"))
  colnames(tt) <- names(t0)
  conv <- vapply(reps, `[[`, NA, "converged")
  a <- (1 - level) / 2
  ok <- stats::complete.cases(tt)
  ci <- t(apply(tt[ok, , drop = FALSE], 2L, stats::quantile, probs = c(a, 1 - a),
                names = FALSE, type = 6))
  colnames(ci) <- paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%")
  if (!all(ok))
    warning(sprintf("pnam_bootstrap: %d of %d refits failed and are left out", sum(!ok), R),
            call. = FALSE)
  structure(list(t0 = t0, t = tt,
                 se = apply(tt[ok, , drop = FALSE], 2L, stats::sd),
                 bias = colMeans(tt[ok, , drop = FALSE]) - t0,
                 ci = ci, converged = conv, R = R, level = level,
                 workers = future::nbrOfWorkers()),
            class = "pnam_bootstrap")
}

# One replicate: simulate, refit, return the estimates.
bootstrap_replicate <- function(lean, control) {
  y <- as.numeric(simulate_stacked(lean, lean$frame, 1L, lean$eff))
  # the stages of a refit report no progress of their own: the replicate is
  # the bootstrap's unit of progress
  res <- tryCatch(withCallingHandlers({
    fr <- frame_with_response(lean$frame, y)
    eng <- engine_refit(fr, lean$engine)
    bounds <- if (is.null(lean$bounds)) pnam_bounds(fr) else lean$bounds
    start <- pnam_start(fr, eng, bounds)
    conv <- TRUE
    opt <- withCallingHandlers(pnam_optimize(eng, bounds, start, control),
                               warning = function(w) {
                                 conv <<- FALSE
                                 invokeRestart("muffleWarning")
                               })
    g <- eng$gls(unname(opt$par))
    est <- c(opt$par, g$beta, sigma2 = g$sigma2)
    if (isTRUE(lean$dynamic$bias_correction))
      est <- dynamic_bias_refit(eng, fr, bounds, est, names(lean$theta), lean$dynamic$mode)
    list(estimate = est, converged = conv && opt$converged)
  }, progression = function(p) invokeRestart("muffleProgression")), error = function(e) NULL)
  if (is.null(res))
    res <- list(estimate = rep(NA_real_, length(lean$theta) + length(lean$beta) + 1L),
                converged = FALSE)
  res
}

#' @export
print.pnam_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Parametric bootstrap of a panel network model: %d replicates%s%s\n", x$R,
              if (any(!x$converged)) sprintf(" (%d did not converge)", sum(!x$converged)) else "",
              if (is.null(x$workers)) "" else sprintf(", %s worker%s", format(x$workers),
                                                      if (isTRUE(x$workers == 1)) "" else "s")))
  tab <- cbind(Estimate = x$t0, Bias = x$bias, `Std. Error` = x$se, x$ci)
  print(tab, digits = digits)
  invisible(x)
}

#' Percentile intervals from a parametric bootstrap
#'
#' @param object a [pnam_bootstrap()] result.
#' @param parm names or positions of the parameters (all by default).
#' @param level the coverage of the intervals.
#' @param ... ignored.
#' @return A matrix of lower and upper percentile limits, one row per
#'   parameter (replicates of failed refits left out).
#' @seealso [pnam_bootstrap()], [confint.pnam()]
#' @export
#' @examples
#' \donttest{
#' fit <- pnam(y ~ x1, data = regions, W = region_networks$contig)
#' set.seed(1)
#' confint(pnam_bootstrap(fit, R = 20), level = 0.9)
#' }
confint.pnam_bootstrap <- function(object, parm, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  all <- colnames(object$t)
  parm <- if (missing(parm)) all else resolve_parm(parm, all)
  a <- (1 - level) / 2
  tt <- object$t[stats::complete.cases(object$t), parm, drop = FALSE]
  ci <- t(apply(tt, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE, type = 6))
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%"))
  ci
}
