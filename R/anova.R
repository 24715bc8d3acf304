# Likelihood-ratio tests between nested fits.

#' @importFrom stats anova
NULL

#' Likelihood-ratio tests between nested panel network models
#'
#' Compares fits of the same panel by likelihood-ratio tests: each fit,
#' ordered by its number of parameters, is tested against the previous one
#' with `LR = 2 (ll_big - ll_small)`, chi-squared with the difference in
#' parameters as degrees of freedom.
#'
#' Fits are comparable only when their log-likelihoods are of the same data
#' under the same transformation: the same response values, units and
#' periods, and the same kind of unit effects (the fixed-effects
#' likelihood is that of the demeaned panel and cannot be set against a
#' random-effects one).  Fits that record the transformation of their
#' likelihood (element `likelihood`) are compared by it, so that a pooled
#' fit is nested in a random-effects one.  They must also be nested: every regressor,
#' network and error network of the smaller model appears in the larger
#' one.  Anything else is refused with an error: fixed against random
#' effects, the Lee-Yu transformation against the direct approach, unit
#' against period effects.  Fits with and without Durbin terms are nested
#' (the Durbin coefficients are zero in the smaller one).
#'
#' A pooled fit is nested in a random-effects fit of the same data at
#' `phi = 0`, which lies on the boundary of the parameter space: the LR
#' statistic then follows the 50:50 mixture of chi-squared(0) and
#' chi-squared(1) under the null (Self and Liang, 1987), and the
#' chi-squared(1) p value shown is conservative (twice the mixture's).  The
#' printed table says so.
#'
#' @param object a [pnam()] fit.
#' @param ... further fits.
#' @return An object of class `c("anova", "data.frame")` with one row per
#'   fit and columns `Df` (number of parameters), `logLik`, `AIC`, `BIC`,
#'   `Df diff`, `LR stat` and `Pr(>Chisq)`.
#' @seealso [pnam()], [AIC.pnam()], [stats::logLik()]
#' @export
#' @examples
#' f1 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' f2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
#' f3 <- pnam(y ~ x1 + x2, data = regions, W = region_networks, durbin = TRUE)
#' anova(f1, f2, f3)
#' # pooled against random effects (phi = 0 on the boundary)
#' p1 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'            effects = "pooled")
#' p2 <- update(p1, effects = "random")
#' anova(p1, p2)
anova.pnam <- function(object, ...) {
  fits <- c(list(object), list(...))
  args <- as.list(match.call())[-1L]
  nm <- vapply(seq_along(fits), function(i) {
    e <- if (i <= length(args)) args[[i]]
    if (is.name(e)) as.character(e) else sprintf("model %d", i)
  }, "")
  nm <- make.unique(nm)
  if (length(fits) < 2L)
    stop("anova() of pnam fits compares two or more nested fits: give at least two",
         call. = FALSE)
  bad <- !vapply(fits, inherits, NA, what = "pnam")
  if (any(bad))
    stop(sprintf("every argument of anova() must be a pnam fit (not %s)", nm[bad][1]),
         call. = FALSE)
  df <- vapply(fits, function(f) as.numeric(f$df), 0)
  ord <- order(df)
  fits <- fits[ord]
  nm <- nm[ord]
  df <- df[ord]
  for (i in seq_along(fits)[-1L]) anova_comparable(fits[[i - 1L]], fits[[i]], nm[i - 1L], nm[i])
  ll <- vapply(fits, function(f) f$loglik, 0)
  n <- vapply(fits, function(f) as.numeric(f$nobs), 0)
  ddf <- c(NA, diff(df))
  lr <- c(NA, 2 * diff(ll))
  p <- c(NA, stats::pchisq(pmax(lr[-1L], 0), ddf[-1L], lower.tail = FALSE))
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
                    `Df diff` = ddf, `LR stat` = lr, `Pr(>Chisq)` = p,
                    check.names = FALSE, row.names = nm)
  boundary <- vapply(seq_along(fits)[-1L], function(i)
    "phi" %in% names(fits[[i]]$theta) && !"phi" %in% names(fits[[i - 1L]]$theta), NA)
  note <- if (any(boundary))
    paste0("\n", paste(strwrap(paste0("phi = 0 (no random effects) lies on the boundary of its space: the null ",
           "distribution of that LR statistic is the 50:50 mixture of chi-squared(0) and ",
           "chi-squared(1), and the chi-squared p value shown is conservative (twice the ",
           "mixture's)"), width = 78), collapse = "\n"))
  structure(tab, heading = c("Likelihood-ratio tests of nested panel network models\n",
                             paste0(paste0(nm, ": ", vapply(fits, anova_label, ""),
                                           collapse = "\n"), note)),
            class = c("anova", "data.frame"))
}

anova_label <- function(f) {
  paste0(paste(deparse(f$formula), collapse = ""), "; ",
         if (length(f$networks)) paste(f$networks, collapse = ", ") else "no lag network",
         "; ", pnam_variant(f),
         if (dynamic_fit(f)) paste0("; dynamic: ", paste(f$dynamic$terms, collapse = ", ")))
}

# The refusal of a dynamic and a static fit of the same data, whose
# likelihoods are of different rows: the dynamic fit's are those with a
# previous period (each unit's first period is its initial condition), all
# of them rows of the static fit with the same response.  NULL when the
# fits are not such a pair.
anova_rows_differ <- function(a, b, na, nb) {
  if (dynamic_fit(a) == dynamic_fit(b)) return(NULL)
  fa <- a$frame
  fb <- b$frame
  if (is.null(fa$y_raw) || is.null(fb$y_raw)) return(NULL)
  key <- function(fr) {
    lay <- layout_of(fr)
    paste(fr$units[lay$row_unit], fr$periods[lay$row_period], sep = "\r")
  }
  # the dynamic fit's rows (with their response) among those of the static one
  dyn <- if (dynamic_fit(a)) list(fr = fa, nm = na) else list(fr = fb, nm = nb)
  sta <- if (dynamic_fit(a)) list(fr = fb, nm = nb) else list(fr = fa, nm = na)
  kd <- key(dyn$fr)
  ks <- key(sta$fr)
  at <- match(kd, ks)
  if (length(kd) >= length(ks) || anyNA(at) ||
      !isTRUE(all.equal(dyn$fr$y_raw, sta$fr$y_raw[at], tolerance = 1e-12)))
    return(NULL)
  sprintf(paste0("%s and %s are not fits of the same rows: the dynamic fit %s uses the rows ",
                 "with a previous period (each unit's first period is its initial ",
                 "condition), %d of the %d rows of %s; compare it with a static fit of ",
                 "those rows (e.g. without each unit's first period), whose likelihood is ",
                 "that of the dynamic model at tau = eta = 0"),
          na, nb, dyn$nm, length(kd), length(ks), sta$nm)
}

# The transformation of the data a likelihood record is of: pooled and
# random effects share the untransformed panel; each kind of fixed effects
# (direct or Lee-Yu) has its own.
likelihood_transformation <- function(l) {
  if (!is.null(l$transformation)) return(l$transformation)
  if (is.null(l$effects) || l$effects %in% c("random", "pooled")) return("none")
  paste0(switch(l$effects, fixed = "individual", l$effects),
         if (isTRUE(l$lee_yu)) " (Lee-Yu)" else "")
}

# The one rule for setting log-likelihoods side by side (AIC(), BIC(),
# anova()): those of two fits are comparable when they are likelihoods of
# the same data under the same transformation, that is when
#   - both fits record their likelihood or neither does (fits of older
#     versions, judged by their effects);
#   - the transformation of the panel agrees;
#   - the response values are the same on the same rows: the same units,
#     periods and observed unit-period pairs, and the same untransformed
#     response (up to rounding);
#   - the likelihoods count the same number of observations.
# Returns "" for comparable fits, else what differs ("record",
# "transformation" or "data"), for the caller to word its refusal.
likelihood_mismatch <- function(a, b) {
  if (xor(is.null(a$likelihood), is.null(b$likelihood))) return("record")
  la <- fit_likelihood(a)
  lb <- fit_likelihood(b)
  if (!identical(likelihood_transformation(la), likelihood_transformation(lb)))
    return("transformation")
  fa <- a$frame
  fb <- b$frame
  same <- !is.null(fa$y_raw) && !is.null(fb$y_raw) &&
    identical(fa$units, fb$units) &&
    identical(as.character(fa$periods), as.character(fb$periods)) &&
    identical(as.vector(fa$present), as.vector(fb$present)) &&
    length(fa$y_raw) == length(fb$y_raw) &&
    isTRUE(all.equal(fa$y_raw, fb$y_raw, tolerance = 1e-12))
  if (!same) return("data")
  # (the same transformation of the same rows counts the same observations,
  # unless a record says otherwise)
  if (!identical(as.numeric(la$n_obs), as.numeric(lb$n_obs))) return("transformation")
  ""
}

# The likelihood record of a fit (for a fit without one, from its effects).
fit_likelihood <- function(f) {
  if (!is.null(f$likelihood)) return(f$likelihood)
  list(effects = f$effects, lee_yu = isTRUE(f$lee_yu), n_obs = f$nobs)
}

anova_kind <- function(l) {
  if (is.null(l$transformation) && !is.null(l$lee_yu))
    l$transformation <- likelihood_transformation(l)
  paste0(l$effects, " effects",
         if (!is.null(l$transformation))
           paste0(", ", if (l$transformation == "none") "untransformed data"
                        else paste(l$transformation, "transformation")))
}

anova_comparable <- function(a, b, na, nb) {
  why <- likelihood_mismatch(a, b)
  if (why == "record")
    stop(sprintf(paste0("%s and %s come from different versions of sorvane (only one records ",
                        "the transformation of its likelihood): refit both with this version"),
                 na, nb), call. = FALSE)
  if (why == "transformation")
    stop(sprintf(paste0("%s (%s) and %s (%s) have log-likelihoods of ",
                        "differently transformed data, which cannot be compared; fit both ",
                        "with the same effects and the same lee_yu"), na,
                 anova_kind(fit_likelihood(a)), nb, anova_kind(fit_likelihood(b))),
         call. = FALSE)
  if (why == "data") {
    if (!is.null(rows <- anova_rows_differ(a, b, na, nb))) stop(rows, call. = FALSE)
    stop(sprintf("%s and %s are not fits of the same data (response, units and periods must agree)",
                 na, nb), call. = FALSE)
  }
  fa <- a$frame
  fb <- b$frame
  if (a$df == b$df)
    stop(sprintf("%s and %s have the same number of parameters: they are not nested", na, nb),
         call. = FALSE)
  why <- character(0)
  xa <- names(a$beta)
  xb <- names(b$beta)
  if (!all(xa %in% xb))
    why <- c(why, sprintf("regressors %s", paste(setdiff(xa, xb), collapse = ", ")))
  # (networks compared as matrices of the stacked panel; an N x N network
  # matches only another N x N one)
  N <- fa$N
  T <- fa$T
  net_in <- function(w, nets) any(vapply(nets, function(v) {
    if ((net_kind(v, N) == "static") != (net_kind(w, N) == "static")) return(FALSE)
    v <- net_stacked(v, N, T)
    w <- net_stacked(w, N, T)
    identical(dim(v), dim(w)) && max(abs(v - w)) <= 1e-12 * max(1, max(abs(w)))
  }, NA))
  for (k in seq_along(fa$W)) if (!net_in(fa$W[[k]], fb$W))
    why <- c(why, sprintf("network %s", names(fa$W)[k]))
  if (!is.null(fa$M) && (is.null(fb$M) || !net_in(fa$M, list(fb$M))))
    why <- c(why, "the error network")
  # Durbin terms of the same name may lag with other networks (SLX, SDEM)
  for (j in seq_len(NROW(a$durbin))) {
    da <- durbin_network(fa, a$durbin$network[j])
    jb <- match(a$durbin$coef[j], b$durbin$coef)
    if (!is.na(jb) && !net_in(da, list(durbin_network(fb, b$durbin$network[jb]))))
      why <- c(why, sprintf("the network of the Durbin term %s", a$durbin$coef[j]))
  }
  if ("phi" %in% names(a$theta) && !"phi" %in% names(b$theta))
    why <- c(why, "the random effects")
  if (length(why))
    stop(sprintf("%s is not nested in %s: %s of the smaller model %s missing from the larger",
                 na, nb, paste(why, collapse = "; "), if (length(why) > 1) "are" else "is"),
         call. = FALSE)
  invisible(TRUE)
}
