# Methods of "pnam" fits.

# The generics are imported so that the S3 methods register when the
# namespace loads without stats or graphics attached.
#' @importFrom stats coef vcov logLik nobs fitted residuals sigma
#' @importFrom stats model.matrix model.frame formula terms update
#' @importFrom graphics plot
NULL

# Rows of the panel that the fit used (the likelihood may count fewer, as
# under the Lee-Yu transformation).
panel_rows <- function(x) if (!is.null(x$frame)) length(x$frame$y) else x$N * x$T

#' @export
print.pnam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Panel network autoregressive model (", pnam_variant(x), ")\n", sep = "")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d units x %d periods = %d observations\n", x$N, x$T, panel_rows(x)))
  for (note in c(panel_note(x$present), x$normalisation, rows_note(x$rows_dropped),
                 dynamic_note(x))) cat(note, "\n")
  cat("\n")
  cat("Coefficients:\n")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  cat(sprintf("\nsigma2 = %s%s, log-likelihood = %s (%d observations counted)\n",
              format(x$sigma2, digits = digits),
              if (!is.null(x$sigma2_mu))
                sprintf(", sigma2_mu = %s", format(x$sigma2_mu[[1L]], digits = digits)) else "",
              format(x$loglik, digits = digits + 3L), x$nobs))
  if (!isTRUE(x$optim$converged))
    cat("Warning: the optimiser did not converge:", x$optim$message, "\n")
  invisible(x)
}

#' Summarise a panel network model fit
#'
#' `summary()` of a [pnam()] fit: the coefficient table (estimates,
#' standard errors from the Hessian of the log-likelihood, z values and
#' normal p values) of the network coefficients, `phi`, `lambda` and the
#' regression coefficients (Durbin terms included), the innovation
#' variance, for random effects the unit-effect variance
#' `sigma2_mu = phi * sigma2` with its delta-method standard error, the
#' log-likelihood with the number of observations it counts, AIC and BIC,
#' R-squared (under fixed effects the within R-squared `1 - RSS/TSS` of the
#' demeaned response, as plm and splm print it; for pooled and random-effects
#' fits the squared correlation of the response and the fitted values
#' `sum_k rho_k W_k y + X beta`), the kind of standard errors,
#' the model (effects, direct or Lee-Yu transformation, network errors,
#' Durbin terms), the panel dimensions, the engine and the optimiser's
#' report.
#'
#' @param object a `"pnam"` fit.
#' @param vcov the kind of standard errors: `"observed"`, `"expected"` or
#'   `"robust"` (see the section Standard errors of [pnam()]); `NULL` (the
#'   default) takes the fit's own, chosen by `pnam(vcov = )`.  `vcov(fit,
#'   vcov = )` returns the covariance matrix of that kind.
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
summary.pnam <- function(object, vcov = NULL, ...) {
  est <- object$coefficients
  type <- if (is.null(vcov)) fit_vcov_type(object) else choose_arg(vcov, vcov_types, "vcov")
  V <- fit_vcov(object, vcov)
  se <- sqrt(pmax(diag(V)[names(est)], 0))
  se[!is.finite(diag(V)[names(est)]) | diag(V)[names(est)] < 0] <- NA
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  s2_se <- sqrt(V["sigma2", "sigma2"])
  ll <- stats::logLik(object)
  structure(list(
    call = object$call, variant = pnam_variant(object), coefficients = tab,
    nonlinear = names(object$theta),
    sigma2 = c(Estimate = object$sigma2, `Std. Error` = s2_se),
    sigma2_mu = sigma2_mu_of(object$theta, object$sigma2, V),
    vcov_type = type, r_squared = pnam_r_squared(object),
    lee_yu = isTRUE(object$lee_yu),
    effects = object$effects,
    loglik = object$loglik, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    df = object$df, N = object$N, T = object$T, nobs = object$nobs,
    rows = panel_rows(object),
    engine = object$engine$name, optim = object$optim,
    logdet = if (length(object$networks) || isTRUE(object$error_network))
      pnam_logdet_note(object),                 # (SLX: no network filter)
    bounds = object$bounds$rule,
    hessian_ok = if (type == "observed") object$hessian_ok else NA,
    dropped = object$dropped, present = object$present,
    normalisation = object$normalisation,
    rows_dropped = object$rows_dropped,
    dynamic = object$dynamic, stability = dynamic_stability(object),
    impacts = summary_dynamic_impacts(object)
  ), class = "summary.pnam")
}

#' @rdname summary.pnam
#' @export
print.summary.pnam <- function(x, digits = max(3L, getOption("digits") - 3L),
                               signif.stars = getOption("show.signif.stars"), ...) {
  cat("Panel network autoregressive model (", x$variant, ")\n", sep = "")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("Panel: %d units x %d periods = %d observations\n", x$N, x$T, x$rows))
  for (note in c(panel_note(x$present), x$normalisation, rows_note(x$rows_dropped),
                 dynamic_note(x)))
    cat(toupper(substring(note, 1, 1)), substring(note, 2), "\n", sep = "")
  if (length(x$dropped))
    cat("Dropped (absorbed by the fixed effects):", paste(x$dropped, collapse = ", "), "\n")
  tab <- x$coefficients
  nl <- rownames(tab) %in% x$nonlinear
  if (any(nl)) {
    cat("\nNetwork and variance parameters:\n")
    stats::printCoefmat(tab[nl, , drop = FALSE], digits = digits,
                        signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  } else {
    cat("\nNo network coefficient: least squares with the effects concentrated out\n")
  }
  dy <- rownames(tab) %in% x$dynamic$terms
  if (any(dy)) {
    cat("\nDynamic terms (previous period's response and its network lags):\n")
    stats::printCoefmat(tab[dy, , drop = FALSE], digits = digits,
                        signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  }
  if (any(!nl & !dy)) {
    cat("\nRegression coefficients:\n")
    stats::printCoefmat(tab[!nl & !dy, , drop = FALSE], digits = digits,
                        signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  }
  if (isTRUE(signif.stars) && any(tab[, 4L] < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  cat(sprintf("\nsigma2: %s (s.e. %s)\n", format(x$sigma2[1], digits = digits),
              format(x$sigma2[2], digits = digits)))
  if (!is.null(x$sigma2_mu))
    cat(sprintf("sigma2_mu (unit-effect variance, phi * sigma2): %s (s.e. %s)\n",
                format(x$sigma2_mu[1], digits = digits), format(x$sigma2_mu[2], digits = digits)))
  cat(sprintf("Likelihood of %d observations%s\n", x$nobs,
              if (isTRUE(x$lee_yu)) switch(x$effects,
                fixed = ", N(T - 1), after the Lee-Yu transformation; sigma2 is the innovation variance",
                time = ", (N - 1)T, after the Lee-Yu transformation",
                twoways = ", (N - 1)(T - 1), after the Lee-Yu transformation")
              else if (x$effects %in% c("fixed", "time", "twoways"))
                " of the demeaned panel (direct approach)" else ""))
  if (!is.null(x$r_squared))
    cat(sprintf("R-squared: %s (%s)\n", format(x$r_squared[["value"]], digits = digits),
                attr(x$r_squared, "definition")))
  if (!is.null(x$vcov_type))
    cat("Standard errors: ", vcov_phrase[[x$vcov_type]], "\n", sep = "")
  cat(sprintf("Log-likelihood: %s on %d df;  AIC: %s;  BIC: %s\n",
              format(x$loglik, nsmall = 3, digits = 10), x$df,
              format(x$AIC, nsmall = 2, digits = 8), format(x$BIC, nsmall = 2, digits = 8)))
  cat(sprintf("Engine: %s;  optimiser: %s, %s;  %d objective evaluations\n",
              x$engine, x$optim$method,
              if (isTRUE(x$optim$converged)) "converged" else paste("NOT converged:", x$optim$message),
              x$optim$evaluations))
  if (length(x$bounds)) cat("Region: ", paste(x$bounds, collapse = "; "), "\n", sep = "")
  if (!is.null(x$stability)) cat("Stability: ", x$stability$note, "\n", sep = "")
  if (!is.null(x$logdet)) cat("Log-determinants: ", x$logdet, "\n", sep = "")
  if (identical(x$hessian_ok, FALSE))
    cat("Note: the Hessian is not negative definite; standard errors are unreliable.\n")
  if ("phi" %in% x$nonlinear && x$coefficients["phi", 1L] < 1e-8)
    cat("Note: phi is on its lower bound 0 (no unit-effect variance found); its standard\n",
        "error and z test assume an estimate inside the parameter space.\n", sep = "")
  summary_print_impacts(x$impacts, digits)
  invisible(x)
}

#' @export
coef.pnam <- function(object, ...) object$coefficients

#' @rdname summary.pnam
#' @export
vcov.pnam <- function(object, vcov = NULL, ...) {
  nm <- names(object$coefficients)
  fit_vcov(object, vcov)[nm, nm, drop = FALSE]
}

#' @export
logLik.pnam <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @export
nobs.pnam <- function(object, ...) object$nobs

#' Information criteria of panel network model fits
#'
#' `AIC()` and `BIC()` of one [pnam()] fit are `-2 logLik + k df` as usual.
#' Given several fits they are put side by side only when their
#' log-likelihoods are comparable: the same response and panel, the same
#' effects and the same transformation (direct or Lee-Yu), so that the
#' likelihoods count the same observations; random effects and pooled fits
#' (both likelihoods of the untransformed panel) may be compared with each
#' other.  The likelihood of unit fixed effects (of the demeaned panel) and
#' that of random effects, say, are not comparable, and such a comparison
#' is refused.
#'
#' @param object,... `"pnam"` fits.
#' @param k the penalty per parameter (`AIC()` only; 2 by default).
#' @return A number for one fit; a data.frame with columns `df` and `AIC`
#'   (or `BIC`) for several.
#' @seealso [pnam()], [logLik()]
#' @name AIC.pnam
#' @importFrom stats AIC BIC
#' @examples
#' f1 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'            effects = "twoways")
#' f2 <- update(f1, durbin = TRUE)
#' AIC(f1, f2)
#' BIC(f1, f2)
NULL

#' @rdname AIC.pnam
#' @export
AIC.pnam <- function(object, ..., k = 2) {
  if (...length()) check_comparable(list(object, ...), "AIC")
  NextMethod()
}

#' @rdname AIC.pnam
#' @export
BIC.pnam <- function(object, ...) {
  if (...length()) check_comparable(list(object, ...), "BIC")
  NextMethod()
}

# Refuses to put side by side log-likelihoods of fits that are not
# comparable (likelihood_mismatch(), the rule of anova() too): each fit is
# judged against the first.
check_comparable <- function(fits, what) {
  if (!all(vapply(fits, inherits, NA, "pnam")))
    stop(sprintf("%s(): every fit must be a pnam() fit to be compared with one", what),
         call. = FALSE)
  why <- vapply(fits[-1L], likelihood_mismatch, "", b = fits[[1L]])
  if (any(why == "record"))
    stop(sprintf(paste0("%s(): fit%s %s and fit 1 come from different versions of sorvane ",
                        "(only some record the transformation of their likelihood): refit ",
                        "them with this version"), what,
                 if (sum(why == "record") > 1) "s" else "",
                 paste(which(why == "record") + 1L, collapse = ", ")), call. = FALSE)
  key <- vapply(fits, function(f) {
    l <- fit_likelihood(f)
    # random effects and none are both likelihoods of the untransformed
    # panel (pooled is random with phi = 0)
    if (l$effects %in% c("random", "pooled"))
      sprintf("random or no effects, untransformed panel, %d observations",
              as.integer(l$n_obs))
    else sprintf("%s effects, %s, %d observations", l$effects,
                 if (isTRUE(l$lee_yu)) "Lee-Yu transformation" else "direct approach",
                 as.integer(l$n_obs))
  }, "")
  if (any(why == "transformation"))
    stop(sprintf(paste0("%s(): the log-likelihoods of these fits are not comparable ",
                        "(%s): compare only fits with the same effects and ",
                        "transformation"), what,
                 paste(sprintf("fit %d: %s", seq_along(key), key), collapse = "; ")),
         call. = FALSE)
  bad <- which(why == "data") + 1L
  if (length(bad))
    stop(sprintf(paste0("%s(): fit%s %s %s not of the same response and panel as ",
                        "fit 1, so their log-likelihoods are not comparable"), what,
                 if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "),
                 if (length(bad) > 1) "are" else "is"), call. = FALSE)
  invisible(TRUE)
}

#' @export
fitted.pnam <- function(object, ...) object$fitted.values

#' @export
residuals.pnam <- function(object, ...) object$residuals

#' Model components of a panel network model fit
#'
#' The usual extractors of a [pnam()] fit, as for [lm()] fits.
#'
#' `sigma()` is the residual standard deviation, `sqrt(sigma2)`; under
#' fixed effects it is that of the within-transformed (demeaned) panel (see
#' [pnam()] for its relation to the innovation variance).
#'
#' `model.matrix()` is the regressor matrix of the fit as [lm()] would
#' build it from the data: untransformed (not demeaned), one row per row of
#' the data in the data's order (named by its row names), and one column per
#' regression coefficient, in the order of `coef()`.  Under fixed effects it
#' therefore has no intercept column and no column for a regressor dropped
#' as time-invariant; the fit itself uses the demeaned columns.
#'
#' `model.frame()` is the data frame of the formula's variables in the rows
#' of the data (with a `"terms"` attribute); `formula()` and `terms()` are
#' those of the fit (with `.` expanded).
#'
#' `update()` refits with a changed formula (`update(fit, . ~ . - x2)`) or
#' changed arguments (`update(fit, effects = "random")`).  The fit keeps the
#' arguments it was given (`fit$args`), so `update()` works wherever it is
#' called, also on a fit made inside a function from local variables; new
#' arguments are evaluated where `update()` is called.
#'
#' @param object,x,formula a `"pnam"` fit.
#' @param formula. changes to the formula, as in [update.formula()].
#' @param ... for `update()`, arguments of [pnam()] to change; otherwise
#'   ignored.
#' @param evaluate logical: refit (`TRUE`, the default) or return the
#'   updated call?
#' @return `sigma()` a number; `model.matrix()` a numeric matrix;
#'   `model.frame()` a data.frame; `formula()` a formula; `terms()` a terms
#'   object; `update()` a new `"pnam"` fit (or a call).
#' @seealso [pnam()]
#' @name sigma.pnam
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' sigma(fit)
#' head(model.matrix(fit))
#' formula(fit)
#' fit2 <- update(fit, . ~ . - x2, effects = "random")
#' coef(fit2)
NULL

#' @rdname sigma.pnam
#' @export
sigma.pnam <- function(object, ...) sqrt(object$sigma2)

#' @rdname sigma.pnam
#' @export
formula.pnam <- function(x, ...) x$formula

#' @rdname sigma.pnam
#' @export
terms.pnam <- function(x, ...) x$terms

#' @rdname sigma.pnam
#' @export
model.frame.pnam <- function(formula, ...) {
  mf <- formula$frame$model
  if (is.null(mf))
    stop("this fit holds no model frame (it was made by an older version): refit it with pnam()",
         call. = FALSE)
  mf
}

#' @rdname sigma.pnam
#' @export
model.matrix.pnam <- function(object, ...) {
  fr <- object$frame
  X <- stats::model.matrix(fr$terms, model.frame.pnam(object), contrasts.arg = fr$contrasts)
  cols <- names(object$beta)
  # Durbin terms (network lags of regressors) are not columns of the
  # formula's design: they come from the frame, in the user's row order
  lags <- intersect(setdiff(cols, colnames(X)), colnames(fr$X_raw))
  if (length(lags)) {
    L <- matrix(NA_real_, nrow(X), length(lags), dimnames = list(rownames(X), lags))
    L[fr$order, ] <- fr$X_raw[, lags, drop = FALSE]
    X <- cbind(X, L)
  }
  miss <- setdiff(cols, colnames(X))
  if (length(miss))
    stop(sprintf("the regressor%s %s of the fit cannot be rebuilt from the model frame",
                 if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  X <- X[, cols, drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

#' @rdname sigma.pnam
#' @export
update.pnam <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call))
    stop("the fit has no call to update: refit it with pnam()", call. = FALSE)
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    nm <- names(extras)
    if (is.null(nm) || any(nm == ""))
      stop("the arguments to change in update() must be named, as in update(fit, effects = \"random\")",
           call. = FALSE)
    known <- setdiff(names(formals(pnam)), "formula")
    bad <- setdiff(nm, known)
    if (length(bad))
      stop(sprintf("update(): %s %s not %s of pnam() (they are %s)",
                   paste0("'", bad, "'", collapse = ", "),
                   if (length(bad) > 1) "are" else "is",
                   if (length(bad) > 1) "arguments" else "an argument",
                   paste(known, collapse = ", ")), call. = FALSE)
  }
  f <- stats::formula(object)
  if (!missing(formula.)) {
    if (!inherits(formula., "formula"))
      stop(paste0("the formula of update() must be a formula such as . ~ . - x2; ",
                  "name the other arguments to change, as in update(fit, effects = \"random\")"),
           call. = FALSE)
    f <- stats::update(f, formula.)
    call$formula <- f
  }
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (!isTRUE(evaluate)) return(call)
  if (is.null(object$args)) return(eval(call, parent.frame()))
  # the stored arguments, with the new ones evaluated here
  args <- object$args
  new <- list(...)
  args[names(new)] <- new
  args <- c(list(formula = f), args)
  env <- list2env(args, parent = baseenv())
  refit <- as.call(c(list(pnam), sapply(names(args), as.name, simplify = FALSE)))
  fit <- eval(refit, env)
  fit$call <- call
  fit
}

#' Slices of the objective through the estimate of a panel network model fit
#'
#' Draws the objective, minus the log-likelihood with `beta` and `sigma2`
#' at their GLS values, against each nonlinear parameter (network
#' coefficients, `phi`, `lambda`) around the estimate, the other nonlinear
#' parameters held at their estimates: slices through the optimum, not
#' profiles (a profile would re-maximise over the other parameters at each
#' point, and is flatter wherever the parameters are correlated).  The
#' estimate is marked with a point and a dashed line.  With one nonlinear
#' parameter the slice is the profile objective itself.
#'
#' @param x a `"pnam"` fit.
#' @param which names or positions of the parameters to draw (default all).
#' @param width half-width of each range in standard errors (default 4),
#'   at least 0.05 on the parameter's scale, clipped to the admissible
#'   region.
#' @param npoints number of points per curve.
#' @param caption an overall title above the panels; `NULL` for none.  The
#'   default names the model and, with several nonlinear parameters, calls
#'   the curves slices with the other parameters held at their estimates.
#' @param profile logical: draw instead the true profile likelihoods, the
#'   other nonlinear parameters re-maximised at each point, as twice the
#'   drop of the log-likelihood with the chi-squared cut-off of `level` and
#'   the profile interval (see [profile.pnam()], [confint.pnam()])?
#' @param level the confidence level of the cut-off line (`profile = TRUE`).
#' @param ... graphical parameters passed to [plot.default()].
#' @return Invisibly, a list of data.frames (`value`, `objective`), one per
#'   parameter; with `profile = TRUE` the [profile.pnam()] object.
#' @seealso [pnam()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' plot(fit)
#' plot(fit, profile = TRUE, npoints = 15)
plot.pnam <- function(x, which = NULL, width = 4, npoints = 41L,
                      caption = default_caption(x), profile = FALSE, level = 0.95, ...) {
  if (profile_flag(profile)) return(plot_profiles(x, which, level, npoints, ...))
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
  # a caption wider than the device is broken into lines at word boundaries
  cap_lines <- 0
  if (!is.null(caption)) {
    caption <- wrap_caption(caption)
    cap_lines <- length(strsplit(caption, "\n", fixed = TRUE)[[1L]])
  }
  op <- graphics::par(mfrow = c(nr, nc), mar = c(4.2, 4.2, 2.2, 1),
                      oma = c(0, 0, if (is.null(caption)) 0 else 1 + 1.2 * cap_lines, 0))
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
                   main = if (q > 1L) sprintf("slice through %s = %.4g", nm, theta[i])
                          else sprintf("%s = %.4g", nm, theta[i]), ...)
    graphics::abline(v = theta[i], lty = 2, col = "firebrick")
    graphics::points(theta[i], -x$loglik, pch = 19, col = "firebrick")
    out[[nm]] <- data.frame(value = grid, objective = obj)
  }
  if (!is.null(caption))
    graphics::mtext(caption, side = 3, outer = TRUE, line = 0.6, font = 2)
  invisible(out)
}

# Breaks a caption into lines no wider than the device (in bold text).
wrap_caption <- function(caption) {
  width <- graphics::par("din")[1L] * 0.95
  words <- strsplit(caption, " ", fixed = TRUE)[[1L]]
  fits <- function(txt) graphics::strwidth(txt, units = "inches", font = 2, cex = 1) <= width
  if (!length(words) || fits(caption)) return(caption)
  lines <- character(0)
  cur <- words[1L]
  for (w in words[-1L]) {
    nxt <- paste(cur, w)
    if (fits(nxt)) cur <- nxt else { lines <- c(lines, cur); cur <- w }
  }
  paste(c(lines, cur), collapse = "\n")
}

default_caption <- function(x) {
  if (length(x$theta) > 1L)
    paste0("Slices of the objective, other parameters held at their estimates (",
           pnam_variant(x), ")")
  else paste0("Profile objective (", pnam_variant(x), ")")
}

# The impacts a summary of a dynamic fit shows: point estimates of the
# short and the long run (impacts() with both horizons), or the reason
# they are not available.
summary_dynamic_impacts <- function(fit) {
  if (!dynamic_fit(fit)) return(NULL)
  tryCatch(impacts.pnam(fit), error = function(e) conditionMessage(e))
}

summary_print_impacts <- function(im, digits) {
  if (is.null(im)) return(invisible())
  if (is.character(im)) {
    cat("Impacts: not available (", im, ")\n", sep = "")
    return(invisible())
  }
  tab <- function(x) cbind(Direct = x$direct, Indirect = x$indirect, Total = x$total)
  cat("\nShort-run impacts:\n")
  print(tab(im), digits = digits)
  if (!is.null(im[["long"]])) {
    cat("Long-run impacts:\n")
    print(tab(im[["long"]]), digits = digits)
  } else if (!is.null(im$horizon_note)) {
    cat("Long-run impacts: not available (", im$horizon_note, ")\n", sep = "")
  }
  invisible()
}
