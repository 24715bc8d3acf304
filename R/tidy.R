# Regression tables: methods for the tidy() and glance() generics of the
# generics package, which broom, modelsummary and other table packages use.

#' @importFrom generics tidy glance
#' @export
generics::tidy

#' @export
generics::glance

#' Tidy summaries of a panel network model fit
#'
#' `tidy()` gives one row per coefficient (network coefficients, `phi`,
#' `lambda`, regression coefficients) with its estimate, standard error, z
#' statistic and normal p value, optionally with Wald or profile-likelihood
#' confidence intervals; `glance()` gives one row of fit statistics.  They
#' are the methods that table packages such as modelsummary use.
#'
#' @param x a [pnam()] fit, or for `tidy()` also an [impacts()] result
#'   (one row per regressor and kind of impact; standard errors, z values,
#'   p values and quantile intervals of the simulation when it has draws).
#' @param conf.int logical: add confidence intervals (`conf.low`,
#'   `conf.high`)?
#' @param conf.level their level.
#' @param conf.method `"wald"` or `"profile"` intervals (see
#'   [confint.pnam()]).
#' @param vcov the kind of standard errors (`"observed"`, `"expected"` or
#'   `"robust"`, see [pnam()]); `NULL` takes the fit's own.
#' @param ... ignored.
#' @return `tidy()`: a data.frame with columns `term`, `estimate`,
#'   `std.error`, `statistic`, `p.value` and `type`: `"network"` for the
#'   coefficients of the lag networks and of the error network (`rho...`,
#'   `lambda`), `"variance"` for the variance ratio `phi` of random effects,
#'   `"dynamic"` for `tau` and `eta...` of a dynamic fit,
#'   `"regression"` for the regression coefficients.  `glance()`: a one-row data.frame with
#'   `r.squared` (see [summary.pnam()]), `logLik`, `AIC`, `BIC`, `nobs` (the observations the likelihood
#'   counts), `df`, `sigma2`, `sigma2_mu` (the unit-effect variance of a
#'   random-effects fit, `NA` otherwise), `N`, `T`, `effects` (`"fixed"`, `"random"`,
#'   `"twoways"`, `"time"` or `"pooled"`), `lee_yu` (the Lee-Yu
#'   transformation), `durbin` (Durbin terms), `error_network`, `engine`
#'   and `converged`; of impacts, `draws` (`NA` without simulation),
#'   `method` (`"exact"` or `"trace"`) and `units` (the size of the
#'   networks the impacts average over).  modelsummary tabulates impacts
#'   with `shape = term + effect ~ model`.
#' @seealso [summary.pnam()], [confint.pnam()]
#' @method tidy pnam
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
#' tidy(fit)
#' glance(fit)
#' set.seed(1)
#' tidy(impacts(fit, R = 100))
tidy.pnam <- function(x, conf.int = FALSE, conf.level = 0.95,
                      conf.method = c("wald", "profile"), vcov = NULL, ...) {
  conf.method <- choose_arg(conf.method, c("wald", "profile"), "conf.method")
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int))
    stop("'conf.int' must be TRUE or FALSE", call. = FALSE)
  tab <- summary.pnam(x, vcov = vcov)$coefficients
  nl <- names(x$theta)
  out <- data.frame(term = rownames(tab), estimate = unname(tab[, 1L]),
                    std.error = unname(tab[, 2L]), statistic = unname(tab[, 3L]),
                    p.value = unname(tab[, 4L]),
                    type = ifelse(rownames(tab) %in% nl,
                                  ifelse(rownames(tab) == "phi", "variance", "network"),
                                  ifelse(rownames(tab) %in% x$dynamic$terms, "dynamic",
                                         "regression")),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint.pnam(x, level = conf.level, method = conf.method, vcov = vcov)
    out$conf.low <- unname(ci[out$term, 1L])
    out$conf.high <- unname(ci[out$term, 2L])
  }
  out
}

#' @rdname tidy.pnam
#' @method glance pnam
#' @export
glance.pnam <- function(x, ...) {
  ll <- stats::logLik(x)
  r2 <- pnam_r_squared(x)
  data.frame(r.squared = if (is.null(r2)) NA_real_ else r2[["value"]],
             logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             nobs = as.integer(x$nobs), df = as.integer(x$df), sigma2 = x$sigma2,
             sigma2_mu = if (is.null(x$sigma2_mu)) NA_real_ else unname(x$sigma2_mu[1L]),
             N = as.integer(x$N), T = as.integer(x$T), effects = x$effects,
             lee_yu = isTRUE(x$lee_yu), durbin = !is.null(x$durbin) && NROW(x$durbin) > 0L,
             error_network = isTRUE(x$error_network),
             engine = if (is.null(x$engine$name)) NA_character_ else x$engine$name,
             converged = isTRUE(x$optim$converged), stringsAsFactors = FALSE)
}

#' @rdname tidy.pnam
#' @method tidy pnam_impacts
#' @export
tidy.pnam_impacts <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  s <- summary.pnam_impacts(x, level = conf.level)
  out <- do.call(rbind, lapply(c("direct", "indirect", "total"), function(w) {
    tab <- s[[w]]
    sim <- ncol(tab) > 1L
    d <- data.frame(term = rownames(tab), effect = w, estimate = unname(tab[, "Estimate"]),
                    std.error = if (sim) unname(tab[, "Std. Error"]) else NA_real_,
                    statistic = if (sim) unname(tab[, "z value"]) else NA_real_,
                    p.value = if (sim) unname(tab[, "Pr(>|z|)"]) else NA_real_,
                    stringsAsFactors = FALSE)
    if (conf.int) {
      d$conf.low <- if (sim) unname(tab[, 5L]) else NA_real_
      d$conf.high <- if (sim) unname(tab[, 6L]) else NA_real_
    }
    d
  }))
  # both horizons of a dynamic fit: the short run, then the long run
  if (!is.null(x[["long"]]))
    out <- rbind(cbind(out, horizon = "short", stringsAsFactors = FALSE),
                 cbind(tidy.pnam_impacts(x[["long"]], conf.int, conf.level), horizon = "long",
                       stringsAsFactors = FALSE))
  rownames(out) <- NULL
  out
}

#' @rdname tidy.pnam
#' @method glance pnam_impacts
#' @export
glance.pnam_impacts <- function(x, ...) {
  data.frame(draws = if (is.null(x$R)) NA_integer_ else as.integer(x$R),
             method = x$method, units = as.integer(x$N), stringsAsFactors = FALSE)
}
