# Profile likelihoods of the nonlinear parameters (network coefficients,
# phi, lambda) and the confidence intervals they give.
#
# The profile log-likelihood of parameter i at value v is the maximum of the
# log-likelihood over everything else with theta_i = v.  beta and sigma2
# are profiled out in closed form by the engine's objective, so only the
# other nonlinear parameters are re-maximised (nlminb inside the region,
# warm-started from the previous point).  A profile interval collects the v
# with 2 (ll_hat - pl(v)) <= qchisq(level, 1); each endpoint is bracketed by
# steps of growing size away from the estimate and refined by uniroot().

#' @importFrom stats confint profile
NULL

#' Confidence intervals for a panel network model fit
#'
#' Wald intervals (estimate plus or minus a normal quantile times the
#' standard error) for every coefficient, or profile-likelihood intervals
#' for the nonlinear parameters: the network coefficients, `phi` and
#' `lambda`, whose likelihoods are often asymmetric.  A profile endpoint is
#' where twice the drop of the profile log-likelihood (the other nonlinear
#' parameters re-maximised; `beta` and `sigma2` at their maximising
#' values) reaches the chi-squared quantile `qchisq(level, 1)`.
#'
#' With `method = "profile"` the regression coefficients still get Wald
#' intervals (the log-likelihood is quadratic in them for given network
#' coefficients); attribute `"method"` records the method of each row.  An
#' interval that reaches the edge of the admissible region (for `phi`: zero)
#' before the cut-off ends there, with a warning for network coefficients
#' and `lambda`.
#'
#' @param object a [pnam()] fit.
#' @param parm names or positions (in `coef(object)`) of the coefficients;
#'   all by default.
#' @param level the confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param vcov the kind of standard errors of the Wald intervals
#'   (`"observed"`, `"expected"` or `"robust"`); `NULL` takes the fit's own.
#' @param ... ignored.
#' @return A matrix with one row per coefficient and the lower and upper
#'   limits as columns, as [stats::confint()].
#' @seealso [profile.pnam()], [plot.pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' confint(fit)
#' confint(fit, "rho", method = "profile")
confint.pnam <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                         vcov = NULL, ...) {
  method <- choose_arg(method, c("wald", "profile"), "method")
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  est <- object$coefficients
  all <- names(est)
  if (missing(parm)) parm <- all
  parm <- resolve_parm(parm, all)
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, pct))
  se <- sqrt(pmax(diag(fit_vcov(object, vcov))[parm], 0))
  z <- stats::qnorm(1 - a)
  ci[, 1L] <- est[parm] - z * se
  ci[, 2L] <- est[parm] + z * se
  how <- rep("wald", length(parm))
  if (method == "profile") {
    for (p in intersect(parm, names(object$theta))) {
      ci[p, ] <- profile_limits(object, match(p, names(object$theta)), level)
      how[parm == p] <- "profile"
    }
  }
  attr(ci, "method") <- stats::setNames(how, parm)
  ci
}

resolve_parm <- function(parm, all) {
  if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(all) | parm != round(parm)))
      stop(sprintf("'parm' positions must lie between 1 and %d", length(all)), call. = FALSE)
    return(all[parm])
  }
  if (!is.character(parm) || anyNA(parm))
    stop("'parm' must give coefficient names or positions", call. = FALSE)
  bad <- setdiff(parm, all)
  if (length(bad))
    stop(sprintf("unknown coefficient%s %s (the fit has %s)", if (length(bad) > 1) "s" else "",
                 paste(bad, collapse = ", "), paste(all, collapse = ", ")), call. = FALSE)
  parm
}

# The profile log-likelihood of nonlinear parameter i as a function of its
# value, warm-starting the re-maximisation from the last solution.
profile_fun <- function(fit, i) {
  theta_hat <- unname(fit$theta)
  q <- length(theta_hat)
  b <- fit$bounds
  eng <- fit$engine
  others <- setdiff(seq_len(q), i)
  safe <- function(th) {
    if (!isTRUE(b$feasible(th))) return(Inf)
    val <- tryCatch(eng$objective(th), error = function(e) NA_real_)
    if (is.finite(val)) val else Inf
  }
  last <- theta_hat[others]
  function(v) {
    th <- theta_hat
    th[i] <- v
    if (!length(others)) return(-safe(th))
    f <- function(o) {
      th[others] <- o
      safe(th)
    }
    start <- last
    k <- 0L
    while (!is.finite(f(start)) && k < 60L) {       # pull inside the region
      start <- start * 0.5
      k <- k + 1L
    }
    if (!is.finite(f(start))) return(-Inf)
    opt <- stats::nlminb(start, f, lower = b$lower[others], upper = b$upper[others],
                         control = list(rel.tol = 1e-12, eval.max = 400L, iter.max = 300L))
    if (is.finite(opt$objective)) last <<- opt$par
    -opt$objective
  }
}

# Lower and upper profile limits of nonlinear parameter i.
profile_limits <- function(fit, i, level) {
  nm <- names(fit$theta)[i]
  est <- fit$theta[[i]]
  ll_hat <- fit$loglik
  cut <- stats::qchisq(level, 1)
  lo_b <- fit$bounds$lower[[i]]
  up_b <- fit$bounds$upper[[i]]
  se <- sqrt(fit$vcov[nm, nm])
  width <- min(up_b - lo_b, 10)
  step0 <- if (is.finite(se) && se > 0) min(se, width / 4) else width / 20
  side <- function(dir) {
    pl <- profile_fun(fit, i)
    g <- function(v) 2 * (ll_hat - pl(v)) - cut
    bound <- if (dir < 0) lo_b else up_b
    if (abs(bound - est) < 1e-12) return(list(value = bound, edge = TRUE))
    a <- est
    step <- step0
    for (k in seq_len(60L)) {
      nxt <- est + dir * step
      if ((nxt - bound) * dir >= 0) nxt <- bound
      gv <- g(nxt)
      if (is.finite(gv) && gv > 0) {
        r <- stats::uniroot(g, sort(c(a, nxt)), tol = 1e-9 * max(1, abs(est)))
        return(list(value = r$root, edge = FALSE))
      }
      if (nxt == bound) return(list(value = bound, edge = TRUE))
      if (is.finite(gv)) a <- nxt
      step <- step * 2
    }
    list(value = NA_real_, edge = FALSE)
  }
  lo <- side(-1)
  up <- side(1)
  edges <- c(lower = lo$edge, upper = up$edge)
  if (nm == "phi") edges["lower"] <- FALSE            # phi = 0 is a true boundary
  if (any(edges))
    warning(sprintf(paste0("the profile interval of %s reaches the edge of the admissible ",
                           "region (%s side) before the cut-off; it is truncated there"),
                    nm, paste(names(edges)[edges], collapse = " and ")), call. = FALSE)
  c(lo$value, up$value)
}

#' Profile log-likelihoods of a panel network model fit
#'
#' Evaluates the profile log-likelihood of each nonlinear parameter (network
#' coefficients, `phi`, `lambda`) on a grid around the estimate, the other
#' nonlinear parameters re-maximised at each point, `beta` and `sigma2` at
#' their maximising values.  [plot.pnam()] with `profile = TRUE` draws them.
#'
#' @param fitted a [pnam()] fit.
#' @param which names of the nonlinear parameters (all by default).
#' @param level the confidence level whose cut-off and profile interval
#'   frame the grid.
#' @param npoints number of grid points per parameter.
#' @param ... ignored.
#' @return An object of class `"profile.pnam"`: a named list of data.frames
#'   with columns `value`, `loglik` (the profile log-likelihood) and `drop`
#'   (`2 (ll_hat - loglik)`), with attributes `cutoff` (`qchisq(level, 1)`),
#'   `estimate`, `loglik` and `intervals` (the profile intervals).
#' @seealso [confint.pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
#' pr <- profile(fit, npoints = 9)
#' head(pr$rho_contig)
profile.pnam <- function(fitted, which = names(fitted$theta), level = 0.95,
                         npoints = 21L, ...) {
  if (!is.character(which) || !length(which) || !all(which %in% names(fitted$theta)))
    stop(sprintf("'which' must name nonlinear parameters among %s",
                 paste(names(fitted$theta), collapse = ", ")), call. = FALSE)
  if (!is.numeric(npoints) || length(npoints) != 1L || !is.finite(npoints) || npoints < 3)
    stop("'npoints' must be a number of at least 3", call. = FALSE)
  ci <- suppressWarnings(confint.pnam(fitted, which, level = level, method = "profile"))
  out <- lapply(which, function(p) {
    i <- match(p, names(fitted$theta))
    est <- fitted$theta[[i]]
    lim <- ci[p, ]
    half <- max(abs(lim - est), na.rm = TRUE) * 1.3
    if (!is.finite(half) || half <= 0) half <- 0.1
    lo <- max(est - half, fitted$bounds$lower[[i]])
    hi <- min(est + half, fitted$bounds$upper[[i]])
    grid <- sort(unique(c(seq(lo, hi, length.out = npoints), est)))
    # evaluate outwards from the estimate so the warm starts follow the ridge
    ll <- rep(NA_real_, length(grid))
    k <- match(est, grid)
    for (idx in list(rev(seq_len(k)), seq.int(k, length(grid)))) {
      pl <- profile_fun(fitted, i)
      for (j in idx) ll[j] <- pl(grid[j])
    }
    ll[!is.finite(ll)] <- NA_real_
    data.frame(value = grid, loglik = ll, drop = 2 * (fitted$loglik - ll))
  })
  names(out) <- which
  structure(out, cutoff = stats::qchisq(level, 1), level = level,
            estimate = fitted$theta[which], loglik = fitted$loglik, intervals = ci,
            class = "profile.pnam")
}

# The drawing of plot(fit, profile = TRUE): twice the drop of each profile
# log-likelihood with the chi-squared cut-off and the interval it gives.
plot_profiles <- function(x, which, level, npoints, ...) {
  which <- if (is.null(which)) names(x$theta)
           else if (is.numeric(which)) names(x$theta)[which] else which
  if (anyNA(which) || !all(which %in% names(x$theta)))
    stop(sprintf("'which' must name parameters among %s", paste(names(x$theta), collapse = ", ")),
         call. = FALSE)
  pr <- profile.pnam(x, which = which, level = level, npoints = npoints)
  cut <- attr(pr, "cutoff")
  ci <- attr(pr, "intervals")
  nc <- ceiling(sqrt(length(which)))
  nr <- ceiling(length(which) / nc)
  op <- graphics::par(mfrow = c(nr, nc), mar = c(4.2, 4.2, 2.2, 1))
  on.exit(graphics::par(op))
  for (p in which) {
    d <- pr[[p]]
    graphics::plot(d$value, d$drop, type = "l", lwd = 2, col = "steelblue4", xlab = p,
                   ylab = "2 (max log-lik - profile log-lik)",
                   ylim = c(0, max(c(cut * 1.2, d$drop), na.rm = TRUE)),
                   main = sprintf("profile of %s", p), ...)
    graphics::abline(h = cut, lty = 2, col = "firebrick")
    graphics::abline(v = ci[p, ], lty = 3, col = "firebrick")
    graphics::points(x$theta[[p]], 0, pch = 19, col = "firebrick")
  }
  invisible(pr)
}

# The `profile` argument of plot.pnam(): TRUE or FALSE.
profile_flag <- function(profile) {
  if (!is.logical(profile) || length(profile) != 1L || is.na(profile))
    stop("'profile' must be TRUE or FALSE", call. = FALSE)
  profile
}
