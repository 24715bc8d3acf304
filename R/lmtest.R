# Lagrange multiplier tests for network terms at the fit without them.

#' Lagrange multiplier tests for network lag and network error terms
#'
#' Tests, at the least-squares fit of the panel without network terms,
#' whether a network lag (`rho W y`) or a network error (`lambda W u`)
#' should be added, and for random effects whether unit effects and network
#' errors are present.  Only the model without network terms is fitted, so
#' the tests are cheap and motivate (or not) the full [pnam()] fit.
#'
#' @section Fixed effects and pooled panels:
#' With `e` the residuals of the (within-transformed for fixed effects, raw
#' for pooled) regression, `s2 = e'e / n`, `W` the network on the stacked
#' panel and `TW = tr(W W + W'W)`:
#' \itemize{
#'   \item `lml`: `(e'W y / s2)^2 / J`, `J = (W X b)' M (W X b) / s2 + TW`,
#'     `M` the residual maker of `X`: an omitted network lag;
#'   \item `lme`: `(e'W e / s2)^2 / TW`: an omitted network error;
#'   \item `rlml`: `(e'W y / s2 - e'W e / s2)^2 / (J - TW)`: lag, robust to a
#'     local network error;
#'   \item `rlme`: `(e'W e / s2 - TW / J * e'W y / s2)^2 / (TW (1 - TW / J))`:
#'     error, robust to a local lag,
#' }
#' each chi-squared with one degree of freedom.  These are the statistics of
#' Anselin's tests on the stacked panel, as computed by splm's `slmtest()`
#' (`model = "within"` or `"pooling"`).
#'
#' @section Random effects:
#' The tests of Baltagi, Song and Koh (2003) at the pooled OLS residuals
#' (regressors with an intercept), for a time-invariant `N x N` network:
#' \itemize{
#'   \item `LM1`: `sqrt(N T / (2 (T - 1))) * (e'(J_T x I_N) e / e'e - 1)`,
#'     standard normal under no unit effects; one-sided p value
#'     `P(Z > LM1)`;
#'   \item `LM2`: `sqrt(N^2 T / b) * e'(I_T x (W + W')/2) e / e'e`,
#'     `b = tr(W W + W'W)`, standard normal under no network error;
#'     two-sided p value;
#'   \item `LMH`: the one-sided joint test, `LM1^2 + LM2^2` counting only
#'     positive parts, with the mixed chi-squared p value
#'     `1/2 (1 - F_1) + 1/4 (1 - F_2)` (zero statistic: p value 1).
#' }
#' and the conditional tests, at maximum-likelihood fits of the restricted
#' models (computed by the engines of [pnam()] with the other parameters
#' fixed at zero):
#' \itemize{
#'   \item `CLMlambda`: a network error given random effects, at the
#'     random-effects fit without network terms;
#'   \item `CLMmu`: random effects given a network error, at the pooled fit
#'     with a network error `u = lambda W u + eps`,
#' }
#' each reported as the square root of its chi-squared(1) statistic with
#' the corresponding p value.  The statistics equal those of splm's
#' `bsktest()` (up to the optimisers' tolerance for the conditional tests).
#'
#' @param formula,data,index as in [pnam()].
#' @param W one network (`N x N` or `n x n`, any form accepted by [pnam()]).
#' @param effects `"fixed"` (within transformation), `"pooled"` (no unit
#'   effects) or `"random"` (the Baltagi-Song-Koh tests).
#' @param test the tests to compute: among `"lml"`, `"lme"`, `"rlml"`,
#'   `"rlme"` for fixed effects and pooled panels (all by default), among
#'   `"LMH"`, `"LM1"`, `"LM2"`, `"CLMlambda"`, `"CLMmu"` for random effects
#'   (the first three by default).
#' @return An object of class `"pnam_lmtest"`: a named list of `"htest"`
#'   objects (statistic, parameter, p value, method), printed as a table.
#' @seealso [pnam()], [anova.pnam()]
#' @export
#' @examples
#' pnam_lmtest(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' pnam_lmtest(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'             effects = "random")
pnam_lmtest <- function(formula, data, index = NULL, W, effects = c("fixed", "pooled", "random"),
                        test = NULL) {
  effects <- choose_arg(effects, c("fixed", "pooled", "random"), "effects")
  known <- if (effects == "random") c("LMH", "LM1", "LM2", "CLMlambda", "CLMmu")
           else c("lml", "lme", "rlml", "rlme")
  if (is.null(test)) test <- if (effects == "random") c("LMH", "LM1", "LM2") else known
  if (!is.character(test) || !length(test) || anyNA(test) || !all(test %in% known))
    stop(sprintf("'test' must be among %s for effects = \"%s\"",
                 paste0("\"", known, "\"", collapse = ", "), effects), call. = FALSE)
  if (missing(W) || is.null(W))
    stop("'W' is missing: give the network whose terms are tested", call. = FALSE)
  if (!is_single_network(W)) {
    if (length(W) != 1L)
      stop("'W' must be a single network: the tests are for one network at a time",
           call. = FALSE)
    W <- W[[1L]]
  }
  fr <- pnam_frame(formula, data, index = index, W = W,
                   effects = if (effects == "fixed") "fixed" else "random")
  w <- fr$W[[1L]]
  N <- fr$N
  T <- fr$T
  n <- length(fr$y)                          # the observed rows (unbalanced panels)
  y <- fr$y
  X <- fr$X
  dname <- paste(deparse(formula), collapse = "")
  if (!ncol(X)) stop("the model has no regressors left to fit", call. = FALSE)
  q <- qr(X)
  e <- as.numeric(qr.resid(q, y))
  wmul <- function(x) drop(net_apply(w, x, N, T, layout_of(fr)))
  out <- if (effects == "random") {
    if (net_kind(w, N) != "static" || n != N * T)
      stop(paste0("the random-effects tests need a time-invariant N x N network and a ",
                  "balanced panel (every unit in every period)"), call. = FALSE)
    # the pooled model with the network as error network, for CLMmu (the
    # warnings about the data were given for `fr` already)
    error_frame <- function() suppressWarnings(
      pnam_frame(formula, data, index = index, W = W, M = W, effects = "random"))
    c(bsk_tests(e, w, N, T, intersect(test, c("LMH", "LM1", "LM2")), dname),
      bsk_conditional(fr, intersect(test, c("CLMlambda", "CLMmu")), dname,
                      error_frame))[test]
  } else {
    s2 <- sum(e^2) / n
    We <- wmul(e)
    # under unit effects the lags of the untransformed response and fitted
    # values, demeaned, as the likelihood has them (R/concentrate.R); with one
    # network in every period of a balanced panel the same as the lags of
    # the demeaned ones
    y_raw <- if (effects == "fixed") fr$y_raw else y
    Wy <- wmul(y_raw)
    WXb <- wmul(as.numeric(y_raw - e))
    if (effects == "fixed")
      WXb <- drop(demean_panel(WXb, "fixed", N, T, layout_of(fr)))
    # tr(W W + W'W) of the stacked network
    tw <- trace_ww(net_stacked(w, N, T))
    J <- sum(qr.resid(q, WXb)^2) / s2 + tw
    ey <- sum(e * Wy) / s2
    ee <- sum(e * We) / s2
    stat <- list(lml = ey^2 / J, lme = ee^2 / tw,
                 rlml = (ey - ee)^2 / (J - tw),
                 rlme = (ee - tw / J * ey)^2 / (tw * (1 - tw / J)))
    what <- c(lml = "LM test for a network lag", lme = "LM test for a network error",
              rlml = "Locally robust LM test for a network lag (under a network error)",
              rlme = "Locally robust LM test for a network error (under a network lag)")
    alt <- c(lml = "network lag", lme = "network error", rlml = "network lag",
             rlme = "network error")
    sapply(test, function(t) structure(list(
      statistic = c(LM = stat[[t]]), parameter = c(df = 1),
      p.value = stats::pchisq(stat[[t]], 1, lower.tail = FALSE),
      method = paste0(what[[t]], " (", if (effects == "fixed") "within transformation" else "pooled", ")"),
      alternative = alt[[t]], data.name = dname), class = "htest"), simplify = FALSE)
  }
  structure(out, effects = effects, class = "pnam_lmtest")
}

# tr(w w + w'w) = sum(w * t(w)) + sum(w^2) of a base or Matrix-package matrix.
trace_ww <- function(w) {
  if (inherits(w, "Matrix")) sum(w * Matrix::t(w)) + sum(w^2)
  else sum(w * t(w)) + sum(w^2)
}

bsk_tests <- function(e, w, N, T, test, dname) {
  n <- N * T
  ee <- sum(e^2)
  unit_sums <- rowSums(matrix(e, N, T))
  G <- sum(unit_sums^2) / ee - 1
  lm1 <- sqrt(n / (2 * (T - 1))) * G
  ws <- (w + (if (inherits(w, "Matrix")) Matrix::t(w) else t(w))) / 2
  H <- sum(e * net_apply(ws, e, N, T)) / ee
  b <- trace_ww(w)
  lm2 <- sqrt(N^2 * T / b) * H
  joint <- max(lm1, 0)^2 + max(lm2, 0)^2
  p_joint <- if (joint <= 0) 1
             else 0.5 * stats::pchisq(joint, 1, lower.tail = FALSE) +
               0.25 * stats::pchisq(joint, 2, lower.tail = FALSE)
  all <- list(
    LMH = list(statistic = c(`LM-H` = joint), p.value = p_joint,
               method = "Baltagi, Song and Koh one-sided joint LM test",
               alternative = "random unit effects or a network error"),
    LM1 = list(statistic = c(LM1 = lm1), p.value = stats::pnorm(lm1, lower.tail = FALSE),
               method = "Baltagi, Song and Koh LM1 marginal test (one-sided)",
               alternative = "random unit effects"),
    LM2 = list(statistic = c(LM2 = lm2), p.value = 2 * stats::pnorm(-abs(lm2)),
               method = "Baltagi, Song and Koh LM2 marginal test (two-sided)",
               alternative = "a network error"))
  sapply(test, function(t) structure(c(all[[t]], list(data.name = dname)), class = "htest"),
         simplify = FALSE)
}

# The conditional tests of Baltagi, Song and Koh at restricted ML fits;
# `error_frame()` builds the frame of the model with a network error.
bsk_conditional <- function(fr, test, dname, error_frame) {
  if (!length(test)) return(list())
  N <- fr$N
  T <- fr$T
  w <- as.matrix(fr$W[[1L]])
  dimnames(w) <- NULL
  out <- list()
  if ("CLMlambda" %in% test) {
    # random-effects fit without network terms: rho = 0, phi by ML
    eng <- pnam_engine(fr, "auto")
    f_phi <- function(phi) {
      v <- eng$objective(c(0, phi))
      if (is.finite(v)) v else Inf
    }
    phi <- stats::optimize(f_phi, c(0, 1e3), tol = 1e-10)$minimum
    e <- eng$gls(c(0, phi))$residuals
    E <- matrix(e, N, T)
    ebar <- rowMeans(E)
    sv <- sum(e * (e - rep(ebar, T))) / (N * (T - 1))
    s1 <- T * sum(ebar^2) / N
    WW <- w + t(w)
    WE <- WW %*% E
    WEbar <- rowMeans(WE)
    prod <- (sv / s1^2) * rep(WEbar, T) + (1 / sv) * (as.numeric(WE) - rep(WEbar, T))
    D <- 0.5 * sum(e * prod)
    b <- sum(w * t(w)) + sum(w^2)
    lm <- D^2 / (((T - 1) + sv^2 / s1^2) * b)
    st <- sqrt(lm)
    out$CLMlambda <- structure(list(
      statistic = c(`LM*-lambda` = st), p.value = 2 * stats::pnorm(-st),
      method = "Baltagi, Song and Koh conditional LM test for a network error (given random effects)",
      alternative = "a network error", data.name = dname), class = "htest")
  }
  if ("CLMmu" %in% test) {
    # pooled fit with a network error: rho = 0, phi = 0, lambda by ML
    fr2 <- error_frame()
    eng <- pnam_engine(fr2, "auto")
    bd <- pnam_bounds(fr2)
    f_lambda <- function(l) {
      v <- eng$objective(c(0, 0, l))
      if (is.finite(v)) v else Inf
    }
    rng <- c(bd$lower[["lambda"]], bd$upper[["lambda"]])
    if (any(bd$kind$lambda == "box")) rng <- grid_bracket(f_lambda, rng)
    lambda <- stats::optimize(f_lambda, rng, tol = 1e-10)$minimum
    e <- eng$gls(c(0, 0, lambda))$residuals
    E <- matrix(e, N, T)
    B <- diag(N) - lambda * w
    BB <- crossprod(B)
    BB2 <- BB %*% BB
    s2 <- sum(E * (BB %*% E)) / (N * T)
    s4 <- s2^2
    esum <- rowSums(E)
    Dmu <- -(T / (2 * s2)) * sum(diag(BB)) + sum(esum * (BB2 %*% esum)) / (2 * s4)
    WBBW <- t(w) %*% B + t(B) %*% w
    G <- WBBW %*% solve(BB)
    se <- sum(diag(BB2)); sd <- sum(diag(WBBW)); sh <- sum(diag(BB))
    sg <- sum(diag(G)); sc <- sum(G * t(G))
    num <- (2 * s4 / T) * (N * s4 * sc - s4 * sg^2)
    den <- N * T * s4 * se * sc - N * s4 * sd^2 - T * s4 * sg^2 * se +
      2 * s4 * sg * sh * sd - s4 * sh^2 * sc
    st <- sqrt(Dmu^2 * num / den)
    out$CLMmu <- structure(list(
      statistic = c(`LM*-mu` = st), p.value = 2 * stats::pnorm(-st),
      method = "Baltagi, Song and Koh conditional LM test for random effects (given a network error)",
      alternative = "random unit effects", data.name = dname), class = "htest")
  }
  out
}

#' @export
print.pnam_lmtest <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("LM tests for network terms (%s)\n", attr(x, "effects")))
  cat("data:", x[[1L]]$data.name, "\n\n")
  tab <- data.frame(statistic = vapply(x, function(h) unname(h$statistic), 0),
                    df = vapply(x, function(h) if (is.null(h$parameter)) NA_real_ else unname(h$parameter), 0),
                    p.value = vapply(x, function(h) h$p.value, 0),
                    alternative = vapply(x, function(h) h$alternative, ""))
  tab$statistic <- format(tab$statistic, digits = digits)
  tab$p.value <- format.pval(tab$p.value, digits = digits)
  print(tab)
  invisible(x)
}
