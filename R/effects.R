# The fixed effects of a fit, recovered from its residuals.

#' Estimated fixed effects of a panel network model
#'
#' Recovers the unit and period effects of a fit with fixed effects
#' (`effects = "fixed"`, `"time"` or `"twoways"`), as splm's `effects()`
#' reports them: an overall intercept and the effects as deviations from it.
#' With `ybar`, `(W y)bar` and `xbar` the means of the untransformed
#' response, of its network lags and of the regressors (Durbin terms
#' included), over the whole panel (`..`), a unit (`i.`) or a period (`.t`):
#' \deqn{a = ybar_.. - \sum_k \rho_k (W_k y)bar_.. - xbar_..' \beta}{a = ybar.. - sum_k rho_k (W_k y)bar.. - xbar..' beta}
#' \deqn{\mu_i = ybar_i. - \sum_k \rho_k (W_k y)bar_i. - xbar_i.' \beta - a}{mu_i = ybar_i. - sum_k rho_k (W_k y)bar_i. - xbar_i.' beta - a}
#' and \eqn{\tau_t}{tau_t} likewise with period means.  The unit effects sum
#' to zero, and so do the period effects.  With an error network `M` the
#' effects are their maximum-likelihood (GLS) values under the error filter
#' `I - lambda M`, which differ from these means unless the network is the
#' same in every period of a balanced panel with unit effects.
#'
#' Standard errors (element `se`) treat the effects as estimates of the
#' levels in the model `r_it = a + mu_i + tau_t + u_it`: the variance of
#' `mu_i` is that of the mean error of unit `i` less the overall mean,
#' `sigma2 (1/T - 1/(N T))` on a balanced panel (`sigma2 ((1 - 2/N)/T_i +
#' sum_j (1/T_j)/N^2)` on an unbalanced one; with a time-invariant error
#' network `sigma2/T` times the diagonal of `Q_N (A'A)^-1 Q_N`), plus the
#' delta-method part `(d_i - dbar)' V (d_i - dbar)`, where `d_i` holds the
#' unit means of the network lags of the response and of the regressors and
#' `V` the fit's covariance of the network coefficients and `beta` (of the
#' kind chosen by `pnam(vcov = )`).  `sigma2` is the innovation variance
#' (the direct approach's estimate rescaled by `n / (n - number of
#' effects)`).  Period effects and the intercept likewise.  The levels
#' `c_i = a + mu_i` (the unit means of the residuals `r`) have the
#' standard errors `se$unit_level`: `sigma2/T_i` plus `d_i' V d_i` (splm
#' reports this kind, without the part of the network coefficients, beside
#' its effects), and `se$period_level` likewise.  `se` is `NULL`
#' for two-way effects on an unbalanced panel and for error networks that
#' change over time.
#' On an unbalanced panel the effects are the least-squares fit of
#' `a + mu_i + tau_t` to the residuals `y - sum_k rho_k W_k y - x' beta` of
#' the observed rows, again with effects summing to zero (for a balanced
#' panel this is the formula above); two-way effects are refused when the
#' observed pairs split the units and periods into groups that share no
#' observation, as their levels are then not identified.
#'
#' @param object a [pnam()] fit with fixed effects of some kind.
#' @param ... ignored.
#' @return A list with `intercept` (a number), `unit` (the unit effects,
#'   named by unit, or `NULL` under period effects), `period` (the period
#'   effects, named by period, or `NULL` under unit effects) and `effects`
#'   (the kind of effects of the fit), and `se`: a list of the standard
#'   errors `intercept`, `unit`, `period`, `unit_level` and `period_level`
#'   (see Details), or `NULL`.
#' @seealso [pnam()]
#' @importFrom stats effects
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'             effects = "twoways")
#' e <- effects(fit)
#' e$intercept
#' head(e$unit)
#' e$period
effects.pnam <- function(object, ...) {
  fr <- object$frame
  if (!(object$effects %in% c("fixed", "time", "twoways")))
    stop(sprintf(paste0("effects() gives the estimated fixed effects, and this ",
                        "fit has %s"),
                 if (object$effects == "random") "random unit effects (only their variance, sigma2_mu, is estimated)"
                 else "no effects (pooled)"), call. = FALSE)
  N <- fr$N
  T <- fr$T
  layout <- layout_of(fr)
  r <- net_filter_apply(fr$W, object$theta[names(fr$W)], fr$y_raw, N, T, layout) -
    if (ncol(fr$X_raw)) drop(fr$X_raw %*% object$beta[colnames(fr$X_raw)]) else 0
  # with an error network the effects are the GLS fit D c of r, which the
  # concentrated residuals r - D c give (R/concentrate.R); D c is then split
  # below exactly as the least-squares fit of r would be
  if (fe_direct(fr) && !is.null(fr$M))
    r <- r - object$residuals[fr$order]
  if (!layout$balanced) {
    # an unbalanced panel: the least-squares fit of the residuals on the
    # dummies, the effects normalised to sum to zero (R/layout.R)
    dp <- dummy_projection(r, layout$row_unit, layout$row_period, N, T, object$effects)
    if (dp$components > 1L)
      stop(sprintf(paste0("the unit and period effects of this unbalanced panel are ",
                          "not identified: its units and periods fall into %d groups ",
                          "that share no observation, each with its own level"),
                   dp$components), call. = FALSE)
    mu <- dp$unit[, 1L]
    tau <- dp$period[, 1L]
    return(list(intercept = mean(mu) + mean(tau),
                unit = if (object$effects != "time") stats::setNames(mu - mean(mu), fr$units),
                period = if (object$effects != "fixed") stats::setNames(tau - mean(tau), fr$periods),
                effects = object$effects, se = effects_se(object)))
  }
  V <- matrix(r, N, T)
  a <- mean(V)
  unit <- if (object$effects != "time") stats::setNames(rowMeans(V) - a, fr$units)
  period <- if (object$effects != "fixed") stats::setNames(colMeans(V) - a, fr$periods)
  list(intercept = a, unit = unit, period = period, effects = object$effects,
       se = effects_se(object))
}
