# Methods of "pnam" fits.

# The generics are imported so that the S3 methods register when the
# namespace loads without stats or graphics attached.
#' @importFrom stats coef vcov logLik nobs fitted residuals
#' @importFrom graphics plot
NULL

pnam_variant <- function(x) {
  paste0(if (x$effects == "fixed") "fixed effects" else "random effects",
         if (x$error_network) ", network errors" else "")
}

#' @export
print.pnam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Panel network autoregressive model (", pnam_variant(x), ")\n", sep = "")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d units x %d periods = %d observations\n\n", x$N, x$T, x$nobs))
  cat("Coefficients:\n")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  cat(sprintf("\nsigma2 = %s, log-likelihood = %s\n",
              format(x$sigma2, digits = digits), format(x$loglik, digits = digits + 3L)))
  if (!isTRUE(x$optim$converged))
    cat("Warning: the optimiser did not converge:", x$optim$message, "\n")
  invisible(x)
}

#' Summarise a panel network model fit
#'
#' `summary()` of a [pnam()] fit: the coefficient table (estimates,
#' standard errors from the Hessian of the log-likelihood, z values and
#' normal p values) of the network coefficients, `phi`, `lambda` and the
#' regression coefficients, the innovation variance, the log-likelihood,
#' AIC and BIC, the panel dimensions, the engine and the optimiser's report.
#'
#' @param object a `"pnam"` fit.
#' @param x a `"summary.pnam"` object.
#' @param digits number of significant digits to print.
#' @param signif.stars logical: show significance stars?
#' @param ... ignored.
#' @return `summary()` returns an object of class `"summary.pnam"`, a list
#'   whose `coefficients` element is the coefficient table (a matrix).
#' @seealso [pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' s <- summary(fit)
#' s
#' s$coefficients[, "Std. Error"]
summary.pnam <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(pmax(diag(object$vcov)[names(est)], 0))
  se[!is.finite(diag(object$vcov)[names(est)]) | diag(object$vcov)[names(est)] < 0] <- NA
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  s2_se <- sqrt(object$vcov["sigma2", "sigma2"])
  ll <- stats::logLik(object)
  structure(list(
    call = object$call, variant = pnam_variant(object), coefficients = tab,
    nonlinear = names(object$theta),
    sigma2 = c(Estimate = object$sigma2, `Std. Error` = s2_se),
    loglik = object$loglik, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    df = object$df, N = object$N, T = object$T, nobs = object$nobs,
    engine = object$engine$name, optim = object$optim, logdet = pnam_logdet_note(object),
    bounds = object$bounds$rule, hessian_ok = object$hessian_ok,
    dropped = object$dropped
  ), class = "summary.pnam")
}

#' @rdname summary.pnam
#' @export
print.summary.pnam <- function(x, digits = max(3L, getOption("digits") - 3L),
                               signif.stars = getOption("show.signif.stars"), ...) {
  cat("Panel network autoregressive model (", x$variant, ")\n", sep = "")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("Panel: %d units x %d periods = %d observations\n", x$N, x$T, x$nobs))
  if (length(x$dropped))
    cat("Dropped (time-invariant under fixed effects):", paste(x$dropped, collapse = ", "), "\n")
  tab <- x$coefficients
  nl <- rownames(tab) %in% x$nonlinear
  cat("\nNetwork and variance parameters:\n")
  stats::printCoefmat(tab[nl, , drop = FALSE], digits = digits,
                      signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  if (any(!nl)) {
    cat("\nRegression coefficients:\n")
    stats::printCoefmat(tab[!nl, , drop = FALSE], digits = digits,
                        signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  }
  if (isTRUE(signif.stars) && any(tab[, 4L] < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  cat(sprintf("\nsigma2: %s (s.e. %s)\n", format(x$sigma2[1], digits = digits),
              format(x$sigma2[2], digits = digits)))
  cat(sprintf("Log-likelihood: %s on %d df;  AIC: %s;  BIC: %s\n",
              format(x$loglik, nsmall = 3, digits = 10), x$df,
              format(x$AIC, nsmall = 2, digits = 8), format(x$BIC, nsmall = 2, digits = 8)))
  cat(sprintf("Engine: %s;  optimiser: %s, %s;  %d objective evaluations\n",
              x$engine, x$optim$method,
              if (isTRUE(x$optim$converged)) "converged" else paste("NOT converged:", x$optim$message),
              x$optim$evaluations))
  cat("Region:", paste(x$bounds, collapse = "; "), "\n")
  if (!is.null(x$logdet)) cat("Log-determinants:", x$logdet, "\n")
  if (identical(x$hessian_ok, FALSE))
    cat("Note: the Hessian is not negative definite; standard errors are unreliable.\n")
  if ("phi" %in% x$nonlinear && x$coefficients["phi", 1L] < 1e-8)
    cat("Note: phi is on its lower bound 0 (no unit-effect variance found); its standard\n",
        "error and z test assume an estimate inside the parameter space.\n", sep = "")
  invisible(x)
}

#' @export
coef.pnam <- function(object, ...) object$coefficients

#' @export
vcov.pnam <- function(object, ...) {
  nm <- names(object$coefficients)
  object$vcov[nm, nm, drop = FALSE]
}

#' @export
logLik.pnam <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @export
nobs.pnam <- function(object, ...) object$nobs

#' @export
fitted.pnam <- function(object, ...) object$fitted.values

#' @export
residuals.pnam <- function(object, ...) object$residuals

#' Profile plot of a panel network model fit
#'
#' Draws the objective, minus the log-likelihood with `beta` and `sigma2`
#' at their GLS values, against each nonlinear parameter (network
#' coefficients, `phi`, `lambda`) around the estimate, the other nonlinear
#' parameters held at their estimates.  The estimate is marked with a point
#' and a dashed line.  With one nonlinear parameter this is the profile
#' objective itself.
#'
#' @param x a `"pnam"` fit.
#' @param which names or positions of the parameters to draw (default all).
#' @param width half-width of each range in standard errors (default 4),
#'   at least 0.05 on the parameter's scale, clipped to the admissible
#'   region.
#' @param npoints number of points per curve.
#' @param caption an overall title above the panels; `NULL` for none.  The
#'   default names the model and, with several nonlinear parameters, says
#'   that the others are held at their estimates.
#' @param ... graphical parameters passed to [plot.default()].
#' @return Invisibly, a list of data.frames (`value`, `objective`), one per
#'   parameter.
#' @seealso [pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' plot(fit)
plot.pnam <- function(x, which = NULL, width = 4, npoints = 41L,
                      caption = default_caption(x), ...) {
  theta <- x$theta
  q <- length(theta)
  if (!is.numeric(width) || length(width) != 1L || !is.finite(width) || width <= 0)
    stop("'width' must be a positive number", call. = FALSE)
  if (!is.numeric(npoints) || length(npoints) != 1L || !is.finite(npoints) || npoints < 3)
    stop("'npoints' must be a number of at least 3", call. = FALSE)
  if (!is.null(which) && !is.numeric(which) && !is.character(which))
    stop("'which' must give parameter names or positions", call. = FALSE)
  idx <- if (is.null(which)) seq_len(q)
         else if (is.character(which)) match(which, names(theta)) else which
  if (anyNA(idx) || any(idx < 1 | idx > q))
    stop(sprintf("'which' must name parameters among %s", paste(names(theta), collapse = ", ")),
         call. = FALSE)
  se <- sqrt(pmax(diag(x$vcov)[names(theta)], 0))
  se[!is.finite(se)] <- 0
  nc <- ceiling(sqrt(length(idx)))
  nr <- ceiling(length(idx) / nc)
  op <- graphics::par(mfrow = c(nr, nc), mar = c(4.2, 4.2, 2.2, 1),
                      oma = c(0, 0, if (is.null(caption)) 0 else 2.2, 0))
  on.exit(graphics::par(op))
  out <- list()
  for (i in idx) {
    h <- max(width * se[i], 0.05)
    lo <- max(theta[i] - h, x$bounds$lower[i])
    hi <- min(theta[i] + h, x$bounds$upper[i])
    grid <- sort(unique(c(seq(lo, hi, length.out = npoints), theta[i])))
    obj <- vapply(grid, function(v) {
      th <- unname(theta)
      th[i] <- v
      if (!x$bounds$feasible(th)) return(NA_real_)
      val <- tryCatch(x$engine$objective(th), error = function(e) NA_real_)
      if (is.finite(val)) val else NA_real_
    }, 0)
    nm <- names(theta)[i]
    graphics::plot(grid, obj, type = "l", lwd = 2, col = "steelblue4",
                   xlab = nm, ylab = "- log-likelihood",
                   main = sprintf("%s = %.4g", nm, theta[i]), ...)
    graphics::abline(v = theta[i], lty = 2, col = "firebrick")
    graphics::points(theta[i], -x$loglik, pch = 19, col = "firebrick")
    out[[nm]] <- data.frame(value = grid, objective = obj)
  }
  if (!is.null(caption))
    graphics::mtext(caption, side = 3, outer = TRUE, line = 0.6, font = 2)
  invisible(out)
}

default_caption <- function(x) {
  paste0("Profile objective, ", pnam_variant(x),
         if (length(x$theta) > 1L) " (other parameters at their estimates)" else "")
}
