# The model variants: period, two-way and pooled effects, the Lee-Yu
# transformation, error-only models and Durbin terms, each against an
# independent computation (splm, spatialreg, or a base-R likelihood written
# from the formulas), and the two engines against each other.

# A small panel with unit and period effects on a row-normalised
# 3-nearest-neighbour network (rows of `d` sorted by unit, then period).
models_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(5)
      N <- 15; T <- 4
      w <- knn_fixture(N, 3)
      d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), M = w, lambda = 0.3)
      d$y <- d$y + rep(stats::rnorm(T), N)
      cache <<- list(N = N, T = T, w = unname(w), d = d)
    }
    cache
  }
})

# The fixture's panel with a ring network in which every unit links to two
# units on each side with weight 1/4: symmetric and row-normalised, so that
# it commutes with demeaning across units, and splm's lag of the demeaned
# response, W(Q y), is the demeaned lag Q(W y) of the exact likelihood.
ring_fixture <- function() {
  fx <- models_fixture()
  N <- fx$N
  fx$w <- ring_network(N, 2)
  fx
}

test_that("every direct variant agrees with splm::spml", {
  skip_if_not_installed("splm")
  skip_if_not_installed("spdep")
  fx0 <- models_fixture()
  N <- fx0$N; T <- fx0$T; n <- N * T
  # splm's concentrated log-likelihood of the fixed-effects error model,
  # T ln|A_N| - n/2 ln(SSE), lacks the constant -n/2 (ln(2 pi) + 1 - ln n)
  conc <- -n / 2 * (log(2 * pi) + 1 - log(n))
  # period and two-way effects on the ring network, where splm's W(Q y) is
  # the exact likelihood's Q(W y) (on other networks see the next test)
  cases <- list(
    list("lag, unit", "fixed", TRUE, "within", "individual", 0),
    list("lag, period", "time", TRUE, "within", "time", 0),
    list("lag, two-way", "twoways", TRUE, "within", "twoways", 0),
    list("error only, unit", "fixed", FALSE, "within", "individual", conc),
    list("error only, period", "time", FALSE, "within", "time", conc),
    list("error only, two-way", "twoways", FALSE, "within", "twoways", conc),
    list("lag, pooled", "pooled", TRUE, "pooling", "individual", 0),
    list("error only, pooled", "pooled", FALSE, "pooling", "individual", 0),
    list("error only, random", "random", FALSE, "random", "individual", 0),
    # Durbin terms without a transformation of the panel: splm with the
    # network lags of the regressors as columns of the data
    list("lag, random, Durbin", "random", TRUE, "random", "individual", 0, TRUE),
    list("lag, pooled, Durbin", "pooled", TRUE, "pooling", "individual", 0, TRUE)
  )
  d <- fx0$d                                     # rows sorted by unit, then period
  d$Wx1 <- c(t(fx0$w %*% matrix(d$x1, N, byrow = TRUE)))
  d$Wx2 <- c(t(fx0$w %*% matrix(d$x2, N, byrow = TRUE)))
  for (cs in cases) {
    fx <- if (cs[[2]] %in% c("time", "twoways")) ring_fixture() else fx0
    lw <- spdep::mat2listw(fx$w, style = "W")
    lag <- cs[[3]]
    durbin <- isTRUE(cs[7][[1]])
    fit <- if (lag) pnam(y ~ x1 + x2, fx$d, W = fx$w, effects = cs[[2]], durbin = durbin,
                         se = FALSE)
           else pnam(y ~ x1 + x2, fx$d, M = fx$w, effects = cs[[2]], se = FALSE)
    if (durbin) names(fit$beta) <- sub("^W:", "W", names(fit$beta))
    peer <- suppressWarnings(splm::spml(
      if (durbin) y ~ x1 + x2 + Wx1 + Wx2 else y ~ x1 + x2, d,
      index = c("unit", "period"), listw = lw, model = cs[[4]],
      effect = cs[[5]], lag = lag, spatial.error = if (lag) "none" else "b",
      interval1 = c(-0.99, 0.99)))
    pc <- peer$coefficients
    s2 <- if (is.list(peer$sigma2)) peer$sigma2$idios else peer$sigma2
    # splm keeps the network coefficient first among the coefficients of
    # within models, in 'arcoef' (lag) or 'errcomp' (error) otherwise
    spatial <- if (lag) fit$theta[["rho"]] else fit$theta[["lambda"]]
    peer_spatial <- if (cs[[4]] == "within") pc[[1]]
                    else if (lag) peer$arcoef[[1]] else peer$errcomp[["rho"]]
    expect_equal(spatial, unname(peer_spatial), tolerance = 1e-6, info = cs[[1]])
    expect_equal(unname(fit$beta), unname(pc[names(fit$beta)]), tolerance = 1e-6, info = cs[[1]])
    expect_equal(fit$loglik, as.numeric(peer$logLik) + cs[[6]], tolerance = 1e-8, info = cs[[1]])
    expect_equal(fit$sigma2, as.numeric(s2), tolerance = 1e-6, info = cs[[1]])
    expect_equal(nobs(fit), n)
    if (cs[[2]] == "random") {
      expect_equal(fit$theta[["phi"]], unname(peer$errcomp[["phi"]]), tolerance = 1e-5)
      expect_equal(fit$sigma2_mu[["Estimate"]], peer$sigma2$id, tolerance = 1e-5)
    }
  }
})

test_that("period and two-way effects follow the dummy-variable likelihood, not splm's W(Q y)", {
  skip_if_not_installed("splm")
  skip_if_not_installed("spdep")
  fx <- models_fixture()                   # a 3-nearest-neighbour network
  N <- fx$N; T <- fx$T; n <- N * T
  lw <- spdep::mat2listw(fx$w, style = "W")
  d <- fx$d[order(fx$d$period, fx$d$unit), ]
  Wn <- kronecker(diag(T), fx$w)
  u <- match(d$unit, sort(unique(d$unit))); p <- match(d$period, sort(unique(d$period)))
  conc <- -n / 2 * (log(2 * pi) + 1 - log(n))
  for (eff in c("time", "twoways")) for (lag in c(TRUE, FALSE)) {
    info <- paste(eff, if (lag) "lag" else "error")
    fit <- if (lag) pnam(y ~ x1 + x2, fx$d, W = fx$w, effects = eff, se = FALSE)
           else pnam(y ~ x1 + x2, fx$d, M = fx$w, effects = eff, se = FALSE)
    ref <- dv_fit(d$y, cbind(d$x1, d$x2), if (lag) list(Wn), if (!lag) Wn,
                  dummies_of(eff, u, p))
    expect_equal(unname(c(fit$theta, fit$beta)), unname(c(ref$theta, ref$beta)),
                 tolerance = 1e-5, info = info)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = info)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, info = info)
    # splm lags the demeaned response: on this small panel its estimates
    # differ by up to 0.04 and its log-likelihood is lower by up to 0.4
    peer <- suppressWarnings(splm::spml(
      y ~ x1 + x2, fx$d, index = c("unit", "period"), listw = lw, model = "within",
      effect = eff, lag = lag, spatial.error = if (lag) "none" else "b",
      interval1 = c(-0.99, 0.99)))
    expect_lt(max(abs(c(fit$theta, fit$beta) - peer$coefficients)), 0.04)
    gap <- fit$loglik - as.numeric(peer$logLik) - if (lag) 0 else conc
    expect_true(gap > 0 && gap < 0.4, info = info)
  }
})

test_that("Lee-Yu with unit effects agrees with splm's LeeYu = TRUE", {
  skip_if_not_installed("splm")
  skip_if_not_installed("spdep")
  fx <- models_fixture()
  N <- fx$N; T <- fx$T
  lw <- spdep::mat2listw(fx$w, style = "W")
  for (lag in c(TRUE, FALSE)) {
    fit <- if (lag) pnam(y ~ x1 + x2, fx$d, W = fx$w, lee_yu = TRUE, se = FALSE)
           else pnam(y ~ x1 + x2, fx$d, M = fx$w, lee_yu = TRUE, se = FALSE)
    direct <- if (lag) pnam(y ~ x1 + x2, fx$d, W = fx$w, se = FALSE)
              else pnam(y ~ x1 + x2, fx$d, M = fx$w, se = FALSE)
    peer <- splm::spml(y ~ x1 + x2, fx$d, index = c("unit", "period"), listw = lw,
                       model = "within", effect = "individual", lag = lag,
                       spatial.error = if (lag) "none" else "b",
                       interval1 = c(-0.99, 0.99), LeeYu = TRUE)
    expect_equal(unname(c(fit$theta, fit$beta)), unname(peer$coefficients), tolerance = 1e-6)
    expect_equal(fit$sigma2, peer$sigma2, tolerance = 1e-6)
    # the same estimates as the direct approach, sigma2 times T / (T - 1)
    expect_equal(fit$theta, direct$theta, tolerance = 1e-6)
    expect_equal(fit$sigma2, direct$sigma2 * T / (T - 1), tolerance = 1e-6)
    ll <- logLik(fit)
    expect_equal(attr(ll, "nobs"), N * (T - 1))
    # splm keeps the full log-likelihood for the lag model only
    if (lag) expect_equal(fit$loglik, peer$logLik, tolerance = 1e-8)
  }
})

# The Lee-Yu log-likelihood with period or two-way effects, written from the
# transformation itself: the raw panel is multiplied by orthonormal
# complements of the means, and the transformed networks are F' w F.
lee_yu_reference <- function(y, X, w, m, N, T, effects, theta) {
  Fo <- function(k) qr.Q(qr(cbind(1, diag(k))))[, -1, drop = FALSE][, seq_len(k - 1), drop = FALSE]
  FN <- Fo(N)
  FT <- if (effects == "twoways") Fo(T) else diag(T)
  P <- kronecker(t(FT), t(FN))                   # acts on the period-major stacking
  ys <- drop(P %*% y); Xs <- P %*% X
  Tt <- ncol(FT); Nn <- N - 1
  ws <- t(FN) %*% w %*% FN
  rho <- theta[1]; lambda <- if (is.null(m)) 0 else theta[2]
  ms <- if (is.null(m)) matrix(0, Nn, Nn) else t(FN) %*% m %*% FN
  S <- kronecker(diag(Tt), diag(Nn) - rho * ws)
  A <- kronecker(diag(Tt), diag(Nn) - lambda * ms)
  z <- drop(A %*% S %*% ys); Z <- A %*% Xs
  r <- stats::lm.fit(Z, z)$residuals
  nn <- Nn * Tt
  s2 <- sum(r^2) / nn
  -nn / 2 * (log(2 * pi) + log(s2) + 1) +
    Tt * (logdet_r(diag(Nn) - rho * ws) + logdet_r(diag(Nn) - lambda * ms))
}

test_that("Lee-Yu with period and two-way effects is the transformed panel's likelihood", {
  fx <- models_fixture()
  N <- fx$N; T <- fx$T
  m <- knn_fixture(N, 2)
  o <- order(fx$d$period, fx$d$unit)
  y <- fx$d$y[o]; X <- cbind(fx$d$x1, fx$d$x2)[o, ]
  for (effects in c("time", "twoways")) for (errors in c(FALSE, TRUE)) {
    info <- paste(effects, if (errors) "with M" else "")
    M <- if (errors) m
    fits <- lapply(c("dense", "structured"), function(e)
      pnam(y ~ x1 + x2, fx$d, W = fx$w, M = M, effects = effects, lee_yu = TRUE,
           engine = e, se = FALSE))
    th <- if (errors) c(0.3, -0.2) else 0.3
    ref <- lee_yu_reference(y, X, fx$w, M, N, T, effects, th)
    for (f in fits) expect_equal(-f$engine$objective(th), ref, tolerance = 1e-10, info = info)
    # the estimate maximises the reference likelihood
    ref_fit <- if (errors)
      stats::optim(c(0, 0), function(t) -lee_yu_reference(y, X, fx$w, M, N, T, effects, t),
                   method = "L-BFGS-B", lower = -0.9, upper = 0.9,
                   control = list(factr = 1e2, pgtol = 0))$par
      else stats::optimize(function(t) -lee_yu_reference(y, X, fx$w, M, N, T, effects, t),
                           c(-0.9, 0.9), tol = 1e-10)$minimum
    expect_equal(unname(fits[[1]]$theta), ref_fit, tolerance = 1e-5, info = info)
    expect_equal(fits[[1]]$loglik, fits[[2]]$loglik, tolerance = 1e-9, info = info)
    expect_equal(nobs(fits[[1]]),
                 if (effects == "time") (N - 1) * T else (N - 1) * (T - 1))
  }
})

test_that("Durbin terms agree with spatialreg::lagsarlm(Durbin = TRUE) on the within panel", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  fx <- models_fixture()
  T <- fx$T
  fit <- pnam(y ~ x1 + x2, fx$d, W = fx$w, durbin = TRUE, se = FALSE)
  expect_identical(names(coef(fit)), c("rho", "x1", "x2", "W:x1", "W:x2"))
  expect_identical(fit$durbin, data.frame(coef = c("W:x1", "W:x2"), network = "rho",
                                          regressor = c("x1", "x2")))
  fr <- fit$frame
  peer <- spatialreg::lagsarlm(
    y ~ x1 + x2 - 1, data = data.frame(y = fr$y, fr$X[, c("x1", "x2")]),
    listw = spdep::mat2listw(kronecker(diag(T), fx$w), style = "M"),
    Durbin = TRUE, method = "eigen")
  expect_equal(unname(coef(fit)), unname(coef(peer)), tolerance = 1e-6)
  expect_equal(fit$loglik, as.numeric(logLik(peer)), tolerance = 1e-8)
})

test_that("Durbin terms: names, selection by formula and refusals", {
  fx <- models_fixture()
  w2 <- unname(t(fx$w) / colSums(fx$w))
  fit <- pnam(y ~ x1 + x2, fx$d, W = list(a = fx$w, b = w2), durbin = ~ x1, se = FALSE)
  expect_identical(names(coef(fit)), c("rho_a", "rho_b", "x1", "x2", "a:x1", "b:x1"))
  expect_identical(fit$durbin$network, c("rho_a", "rho_b"))
  expect_identical(fit$durbin$regressor, c("x1", "x1"))
  expect_true(all(fit$durbin$coef %in% names(fit$beta)))
  expect_true(all(fit$durbin$regressor %in% names(fit$beta)))
  expect_true(all(fit$durbin$network %in% names(fit$frame$W)))
  # no Durbin terms: a data.frame with no rows
  expect_identical(nrow(pnam(y ~ x1, fx$d, W = fx$w, se = FALSE)$durbin), 0L)
  # unnamed lists: W1, W2
  fr <- pnam_frame(y ~ x1, fx$d, W = list(fx$w, w2), durbin = TRUE)
  expect_identical(colnames(fr$X), c("x1", "W1:x1", "W2:x1"))
  # pooled: the intercept is kept and not lagged
  fr <- pnam_frame(y ~ x1, fx$d, W = fx$w, durbin = TRUE, effects = "pooled")
  expect_identical(colnames(fr$X), c("(Intercept)", "x1", "W:x1"))
  cases <- list(
    list(list(W = fx$w, durbin = ~ x3), "'durbin' names 'x3', not a regressor"),
    list(list(W = fx$w, durbin = "x1"), "'durbin' must be TRUE, FALSE or a one-sided formula"),
    list(list(W = fx$w, durbin = ~ 1), "'durbin' names no regressors"),
    list(list(M = fx$w, durbin_W = fx$w), "names the networks of the Durbin terms, and the model has none")
  )
  for (cs in cases)
    expect_error(do.call(pnam_frame, c(list(y ~ x1 + x2, fx$d), cs[[1]])), cs[[2]])
})

test_that("the engines agree on every variant", {
  fx <- models_fixture()
  w2 <- unname(t(fx$w) / colSums(fx$w))
  cases <- list(
    list(effects = "time", W = fx$w),
    list(effects = "twoways", W = list(a = fx$w, b = w2), M = fx$w, durbin = TRUE),
    list(effects = "pooled", W = fx$w, M = w2),
    list(effects = "fixed", W = NULL, M = fx$w),
    list(effects = "random", W = NULL, M = fx$w, durbin = FALSE),
    list(effects = "twoways", W = fx$w, M = w2, lee_yu = TRUE, durbin = ~ x2),
    list(effects = "time", W = list(a = fx$w, b = w2), lee_yu = TRUE)
  )
  for (cs in cases) {
    info <- paste(names(cs), vapply(cs, function(v) if (is.character(v) || is.logical(v)) paste(v) else "net", ""),
                  collapse = " ")
    fits <- lapply(c("dense", "structured"), function(e)
      do.call(pnam, c(list(y ~ x1 + x2, fx$d, engine = e, se = FALSE), cs)))
    expect_identical(fits[[2]]$engine$name, "structured")
    q <- length(fits[[1]]$theta)
    for (th in list(unname(fits[[1]]$theta), unname(fits[[1]]$theta) * 0.7 + 0.05 * seq_len(q))) {
      o1 <- fits[[1]]$engine$objective(th)
      o2 <- fits[[2]]$engine$objective(th)
      expect_equal(o1, o2, tolerance = 1e-9, info = info)
    }
    expect_equal(fits[[1]]$theta, fits[[2]]$theta, tolerance = 1e-7, info = info)
    expect_equal(fits[[1]]$beta, fits[[2]]$beta, tolerance = 1e-7, info = info)
    expect_equal(fits[[1]]$loglik, fits[[2]]$loglik, tolerance = 1e-9, info = info)
  }
})

test_that("variants that cannot be fitted as asked are refused", {
  fx <- models_fixture()
  wr <- fx$w * 2                                   # rows sum to 2
  cases <- list(
    list(list(), "'W' is missing.*plm"),
    list(list(W = fx$w, effects = "random", lee_yu = TRUE), "does not apply to effects = \"random\""),
    list(list(W = fx$w, effects = "pooled", lee_yu = TRUE), "does not apply to effects = \"pooled\""),
    list(list(W = wr, effects = "time", lee_yu = TRUE), "row-normalised networks.*'rho'"),
    list(list(W = fx$w, M = wr, effects = "twoways", lee_yu = TRUE), "network 'lambda' is not"),
    list(list(W = kronecker(diag(fx$T), fx$w), lee_yu = TRUE), "same in every period"),
    list(list(W = fx$w, lee_yu = NA), "'lee_yu' must be TRUE or FALSE"),
    list(list(W = fx$w, effects = "period"), "'effects' must be one of")
  )
  for (cs in cases)
    expect_error(do.call(pnam, c(list(y ~ x1 + x2, fx$d), cs[[1]])), cs[[2]])
  # unit Lee-Yu needs no row-normalisation
  expect_s3_class(pnam(y ~ x1 + x2, fx$d, W = wr / 2.5, lee_yu = TRUE, se = FALSE), "pnam")
  # regressors absorbed by the period effects are dropped
  d <- fx$d
  d$trend <- d$period^2
  expect_warning(fr <- pnam_frame(y ~ x1 + trend, d, W = fx$w, effects = "time"),
                 "'trend' does not vary across units within periods")
  expect_identical(fr$dropped, "trend")
  expect_warning(pnam_frame(y ~ x1 + trend, d, W = fx$w, effects = "twoways"),
                 "'trend' is explained by unit and period effects")
})

test_that("the demeaning follows the effects", {
  fx <- models_fixture()
  N <- fx$N; T <- fx$T
  unit <- rep(seq_len(N), T); period <- rep(seq_len(T), each = N)
  means <- function(v, g) unname(rowsum(v, g)[, 1])
  fr <- pnam_frame(y ~ x1, fx$d, W = fx$w, effects = "twoways")
  expect_equal(means(fr$y, unit), rep(0, N))
  expect_equal(means(fr$y, period), rep(0, T))
  expect_equal(fr$y, fr$y_raw - ave(fr$y_raw, unit) - ave(fr$y_raw, period) + mean(fr$y_raw))
  fr <- pnam_frame(y ~ x1, fx$d, W = fx$w, effects = "time")
  expect_equal(fr$y, fr$y_raw - ave(fr$y_raw, period))
  expect_identical(colnames(fr$X), "x1")
  fr <- pnam_frame(y ~ x1, fx$d, W = fx$w, effects = "pooled")
  expect_identical(fr$y, fr$y_raw)
  expect_identical(colnames(fr$X), c("(Intercept)", "x1"))
})

test_that("effects() recovers the fixed effects as splm reports them", {
  skip_if_not_installed("splm")
  skip_if_not_installed("spdep")
  # the ring network, on which splm fits the exact likelihood under every
  # kind of effects (effects() of other fits: test-concentrate.R)
  fx <- ring_fixture()
  lw <- spdep::mat2listw(fx$w, style = "W")
  cases <- expand.grid(eff = c("individual", "time", "twoways"), lag = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  cases <- cases[c(1:4, 6), ]
  for (i in seq_len(nrow(cases))) {
    eff <- cases$eff[i]
    lag <- cases$lag[i]
    ours <- c(individual = "fixed", time = "time", twoways = "twoways")[[eff]]
    fit <- if (lag) pnam(y ~ x1 + x2, fx$d, W = fx$w, effects = ours, se = FALSE)
           else pnam(y ~ x1 + x2, fx$d, M = fx$w, effects = ours, se = FALSE)
    peer <- splm::spml(y ~ x1 + x2, fx$d, index = c("unit", "period"), listw = lw,
                       model = "within", effect = eff, lag = lag,
                       spatial.error = if (lag) "none" else "b",
                       interval1 = c(-0.99, 0.99))
    pe <- splm::effects.splm(peer)
    e <- effects(fit)
    expect_equal(e$intercept, unname(pe$INTTable[1, 1]), tolerance = 1e-6, info = eff)
    if (eff != "time") {
      expect_equal(unname(e$unit), unname(pe$SETable[, 1]), tolerance = 1e-6, info = eff)
      expect_identical(names(e$unit), fit$units)
    } else expect_null(e$unit)
    if (eff != "individual")
      expect_equal(unname(e$period), unname(pe$TETable[, 1]), tolerance = 1e-6, info = eff)
    else expect_null(e$period)
  }
  expect_error(effects(pnam(y ~ x1, fx$d, W = fx$w, effects = "pooled", se = FALSE)),
               "no effects")
})

test_that("effects() with two lag networks are the dummy coefficients of the filtered response", {
  # S y = y - rho_a W_a y - rho_b W_b y regressed on X and the dummies at the
  # fit's coefficients (effects() with one network: test-concentrate.R)
  set.seed(7)
  N <- 12; T <- 4
  pr <- knn_pair_fixture(N, 3, 3)
  u <- rep(seq_len(N), T); p <- rep(seq_len(T), each = N)
  x1 <- stats::rnorm(N * T); x2 <- stats::rnorm(N * T)
  Wn <- list(kronecker(diag(T), pr$a), kronecker(diag(T), pr$b))
  S <- diag(N * T) - 0.3 * Wn[[1]] - 0.2 * Wn[[2]]
  y <- solve(S, x1 - x2 + stats::rnorm(N)[u] + stats::rnorm(T)[p] + stats::rnorm(N * T))
  d <- data.frame(unit = u, period = p, y = y, x1 = x1, x2 = x2)
  for (eff in c("fixed", "twoways")) {
    fit <- pnam(y ~ x1 + x2, d, W = list(a = pr$a, b = pr$b), effects = eff, se = FALSE)
    ref <- dv_loglik(fit$theta, y, cbind(x1, x2), Wn, NULL, dummies_of(eff, u, p))
    e <- effects(fit)
    stacked <- e$intercept + e$unit[u] + (if (eff == "twoways") e$period[p] else 0)
    expect_equal(unname(stacked), ref$dummies, tolerance = 1e-8, info = eff)
    expect_equal(sum(e$unit), 0, tolerance = 1e-10, info = eff)
  }
})

test_that("random effects report sigma2_mu with a delta-method standard error", {
  fx <- models_fixture()
  fit <- pnam(y ~ x1 + x2, fx$d, W = fx$w, effects = "random")
  V <- fit$vcov[c("phi", "sigma2"), c("phi", "sigma2")]
  g <- c(fit$sigma2, fit$theta[["phi"]])
  expect_equal(fit$sigma2_mu[["Estimate"]], fit$theta[["phi"]] * fit$sigma2)
  expect_equal(fit$sigma2_mu[["Std. Error"]], sqrt(drop(t(g) %*% V %*% g)))
  out <- capture.output(summary(fit))
  expect_true(any(grepl("sigma2_mu", out)))
  expect_null(pnam(y ~ x1, fx$d, W = fx$w, se = FALSE)$sigma2_mu)
})

test_that("fits record which likelihood they maximised and say which model they are", {
  fx <- models_fixture()
  N <- fx$N; T <- fx$T
  fit <- pnam(y ~ x1 + x2, fx$d, W = fx$w, effects = "twoways", lee_yu = TRUE,
              durbin = TRUE, se = FALSE)
  expect_equal(fit$likelihood[c("effects", "lee_yu", "n_obs")],
               list(effects = "twoways", lee_yu = TRUE, n_obs = (N - 1) * (T - 1)))
  expect_equal(attr(logLik(fit), "nobs"), (N - 1) * (T - 1))
  out <- capture.output(print(fit))
  expect_match(out[1], "two-way fixed effects, Lee-Yu transformation, Durbin terms")
  out <- capture.output(summary(pnam(y ~ x1, fx$d, M = fx$w, effects = "pooled", se = FALSE)))
  expect_match(out[1], "pooled, no effects, network errors only")
})

test_that("pnam_simulate() draws every variant", {
  set.seed(9)
  N <- 60; T <- 5
  w <- unname(knn_fixture(N, 4))
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), effects = "twoways",
                     durbin = c(0.8, 0), sigma2 = 0.25)
  fit <- pnam(y ~ x1 + x2, d, W = w, effects = "twoways", durbin = TRUE, se = FALSE)
  # sampling standard deviations here are about 0.03 to 0.07
  expect_lt(max(abs(coef(fit) - c(0.4, 1, -1, 0.8, 0))), 0.25)
  # period effects only: the period means carry them, the unit means do not
  d <- pnam_simulate(N, T, W = w, rho = 0, beta = numeric(0), effects = "time", phi = 100)
  expect_gt(stats::var(tapply(d$y, d$period, mean)), 10 * stats::var(tapply(d$y, d$unit, mean)))
  # network errors only, and pooled
  d <- pnam_simulate(N, T, beta = 1, M = w, lambda = 0.5, effects = "pooled", intercept = 3)
  fit <- pnam(y ~ x1, d, M = w, effects = "pooled", se = FALSE)
  expect_lt(max(abs(coef(fit) - c(0.5, 3, 1))), 0.3)
  expect_error(pnam_simulate(N, T, beta = 1), "give a lag network 'W', an error network 'M'")
  expect_error(pnam_simulate(N, T, W = w, rho = 0.2, beta = 1, durbin = c(1, 2)),
               "'durbin' must be a finite number")
  expect_error(pnam_simulate(N, T, M = w, beta = 1, durbin = 1), "need a lag network")
})

test_that("model.matrix() of a Durbin fit holds the network lags in the data's row order", {
  d <- regions[sample(nrow(regions)), ]               # rows in no particular order
  w <- region_networks$contig
  fit <- pnam(y ~ x1 + x2, d, W = list(contig = w), durbin = ~ x1, se = FALSE)
  mm <- model.matrix(fit)
  expect_identical(colnames(mm), names(fit$beta))
  units <- rownames(w)
  if (is.null(units)) units <- sort(unique(as.character(d$region)))
  # W x1 by hand: for each row, the weighted sum of x1 over the row's
  # neighbours in the same year
  lag_x1 <- vapply(seq_len(nrow(d)), function(r) {
    same <- d[d$year == d$year[r], ]
    x <- same$x1[match(units, as.character(same$region))]
    sum(w[match(as.character(d$region[r]), units), ] * x)
  }, 0)
  expect_equal(unname(mm[, "contig:x1"]), lag_x1, tolerance = 1e-12)
  expect_equal(unname(mm[, "x2"]), d$x2)
})

test_that("AIC() and BIC() put side by side only comparable likelihoods", {
  fx <- models_fixture()
  fit <- function(...) pnam(y ~ x1 + x2, fx$d, W = fx$w, se = FALSE, ...)
  tw <- fit(effects = "twoways")
  tw_durbin <- fit(effects = "twoways", durbin = TRUE)
  re <- fit(effects = "random")
  pooled_err <- pnam(y ~ x1 + x2, fx$d, M = fx$w, effects = "pooled", se = FALSE)
  d2 <- fx$d
  d2$y <- d2$y + 1
  # fits to compare, and NULL (comparable) or the message of the refusal
  cases <- list(
    list("nested two-way fits", list(tw, tw_durbin), NULL),
    list("random against pooled", list(re, pooled_err), NULL),
    list("two-way against unit effects", list(tw, fit()),
         "not comparable \\(fit 1: twoways effects, direct approach, 60 observations; fit 2: fixed effects"),
    list("direct against Lee-Yu", list(tw, fit(effects = "twoways", lee_yu = TRUE)),
         "fit 2: twoways effects, Lee-Yu transformation, 42 observations"),
    list("fixed against random", list(fit(), re), "not comparable"),
    list("another response", list(tw, update(tw, data = d2)),
         "fit 2 is not of the same response and panel as fit 1"),
    list("not a pnam fit", list(tw, lm(y ~ x1, fx$d)), "every fit must be a pnam\\(\\) fit")
  )
  for (cs in cases) for (ic in c("AIC", "BIC")) {
    call <- function() do.call(ic, cs[[2]])
    if (is.null(cs[[3]])) {
      tab <- call()
      ll <- vapply(cs[[2]], function(f) f$loglik, 0)
      df <- vapply(cs[[2]], function(f) f$df, 0)
      pen <- if (ic == "AIC") 2 else log(nobs(cs[[2]][[1]]))
      expect_equal(tab[[ic]], -2 * ll + pen * df, label = paste(cs[[1]], ic))
    } else {
      expect_error(call(), cs[[3]], label = paste(cs[[1]], ic))
    }
  }
  # one fit alone is as before
  expect_equal(AIC(tw), -2 * tw$loglik + 2 * tw$df)
})
