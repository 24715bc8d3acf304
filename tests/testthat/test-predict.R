# Predictions (reduced form, unit effects) and simulations.

test_that("fixed effects: the reduced form and the effects reproduce the fit", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
  fr <- fit$frame
  n <- fr$N * fr$T
  Wn <- lapply(region_networks, function(w) kronecker(diag(fr$T), w))
  S <- filter_r(Wn, fit$theta)
  mu <- predict(fit, type = "effects")
  expect_named(mu, fr$units)
  lin <- predict(fit, type = "linear")
  # S y - (X beta + mu) is the fit's (within) residual
  Sy <- rep(NA_real_, n)
  Sy[fr$order] <- as.numeric(S %*% fr$y_raw)
  expect_equal(unname(Sy - lin), unname(residuals(fit)), tolerance = 1e-8)
  resp <- predict(fit)
  ref <- rep(NA_real_, n)
  ref[fr$order] <- solve(S, as.numeric(fr$X_raw %*% fit$beta) + rep(mu, fr$T))
  expect_equal(unname(resp), ref, tolerance = 1e-10)
  expect_identical(names(resp), rownames(regions))
  # newdata: the fitted rows in another order, and a new period
  shuffled <- regions[sample(nrow(regions)), ]
  expect_equal(predict(fit, shuffled), resp[rownames(shuffled)], tolerance = 1e-10)
  last <- subset(regions, year == max(year))
  new <- last
  new$year <- new$year + 1
  expect_equal(unname(predict(fit, new)), unname(resp[rownames(last)]), tolerance = 1e-10)
})

test_that("random effects: the BLUP equals phi (iota' x I) Omega^-1 r", {
  set.seed(51)
  N <- 12; T <- 4
  w <- knn_fixture(N, 3); m <- knn_fixture(N, 2)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, effects = "random", phi = 1,
                     M = m, lambda = 0.4, intercept = 2)
  for (M in list(NULL, m)) {
    fit <- pnam(y ~ x1, data = d, W = w, M = M, effects = "random")
    fr <- fit$frame
    r <- as.numeric((diag(N * T) - fit$theta[["rho"]] * kronecker(diag(T), w)) %*% fr$y_raw -
                      cbind(1, fr$X_raw) %*% fit$beta)
    lambda <- if (is.null(M)) 0 else fit$theta[["lambda"]]
    Om <- omega_error(fit$theta[["phi"]], N, T, kronecker(diag(T), if (is.null(M)) w else m),
                      lambda)
    ref <- fit$theta[["phi"]] * as.numeric(kronecker(t(rep(1, T)), diag(N)) %*% solve(Om, r))
    expect_equal(unname(predict(fit, type = "effects")), ref, tolerance = 1e-8)
  }
})

test_that("predict() refuses data it cannot predict", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
  last <- subset(regions, year == max(year))
  cases <- list(
    list(transform(last, region = paste0(region, "x")), "units the fit does not know"),
    list(last[-1, ], "all 48 units"),
    list(last[, c("region", "year", "x1")], "x2"),
    list(last[, -2], "index column"),
    list(rbind(last, last), "duplicated"),
    list(as.list(last), "data.frame"))
  for (cs in cases) expect_error(predict(fit, cs[[1]]), cs[[2]])
  expect_error(predict(fit, type = "link"), "'type' must be one of")
  # n x n networks: only the fitted periods
  fit_n <- pnam(y ~ x1 + x2, data = regions, engine = "dense",
                W = kronecker(diag(6), region_networks$contig))
  new <- last; new$year <- new$year + 1
  expect_error(predict(fit_n, new), "fitted periods")
  expect_equal(predict(fit_n, regions), predict(fit_n), tolerance = 1e-10)
})

test_that("simulate(): reproducible draws centred on the reduced form", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
  a <- simulate(fit, nsim = 300, seed = 7)
  b <- simulate(fit, nsim = 300, seed = 7)
  expect_identical(a, b)
  expect_identical(dim(a), c(nrow(regions), 300L))
  expect_identical(attr(a, "seed")[1], 7)
  # fixed effects: the draws average to the reduced form with the fitted effects
  z <- (rowMeans(a) - predict(fit)) / apply(a, 1, sd) * sqrt(300)
  expect_lt(max(abs(z)), 5)
  # random effects with an error network: simulated responses can be refitted
  fre <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
              M = region_networks$trade, effects = "random")
  s <- simulate(fre, 1, seed = 1)
  d2 <- regions; d2$y <- s$sim_1
  expect_s3_class(pnam(y ~ x1 + x2, data = d2, W = region_networks$contig,
                       M = region_networks$trade, effects = "random", se = FALSE), "pnam")
  expect_error(simulate(fit, nsim = 0), "'nsim'")
})

# References with the dense n x n filter: the effects as the (GLS, with
# network errors) fit of S y - X beta on the dummies, the reduced form
# S^-1 (X beta + effects), and the innovation variance e'e over the degrees
# of freedom left by the demeaning.
test_that("predictions of every variant equal the reduced form of the definitions", {
  fx <- variant_fixture()
  N <- fx$N; T <- fx$T; n <- N * T; d <- fx$d
  Wn <- kronecker(diag(T), fx$w)
  full <- cbind(`(Intercept)` = 1, x1 = d$x1, x2 = d$x2,
                `W:x1` = as.numeric(Wn %*% d$x1), `W:x2` = as.numeric(Wn %*% d$x2))
  for (nm in names(variant_cases)) {
    fit <- fit_variant(variant_cases[[nm]], fx)
    rho <- if (length(fit$networks)) fit$theta[["rho"]] else 0
    S <- diag(n) - rho * Wn
    xb <- as.numeric(full[, names(fit$beta), drop = FALSE] %*% fit$beta)
    # the effects D c: least squares of S y - X beta on the dummies, GLS
    # under the error filter A with network errors
    r <- as.numeric(S %*% d$y) - xb
    A <- diag(n) - if (fit$error_network) fit$theta[["lambda"]] * Wn else 0
    eff <- if (fit$effects == "pooled") 0 else {
      D <- dummies_of(fit$effects, rep(seq_len(N), T), rep(seq_len(T), each = N))
      cf <- stats::lm.fit(A %*% D, drop(A %*% r))$coefficients
      cf[is.na(cf)] <- 0
      drop(D %*% cf)
    }
    lin <- xb + eff
    expect_equal(unname(predict(fit, type = "linear")), lin, tolerance = 1e-8, info = nm)
    resp <- predict(fit)
    expect_equal(unname(resp), as.numeric(solve(S, lin)), tolerance = 1e-8, info = nm)
    # newdata: the fitted panel (Durbin lags formed from the new regressors)
    expect_equal(predict(fit, d[n:1, ]), resp[as.character(n:1)], tolerance = 1e-10, info = nm)
    last <- d[d$period == T, ]
    new <- transform(last, period = T + 1)
    if (fit$effects %in% c("time", "twoways")) {
      expect_error(predict(fit, new), "periods the fit does not know", info = nm)
    } else {
      expect_equal(unname(predict(fit, new)), unname(resp[rownames(last)]), tolerance = 1e-10,
                   info = nm)
    }
    # simulate(): the same stream replayed through the definition
    s2 <- fit$sigma2 * if (isTRUE(fit$lee_yu)) 1 else
      switch(fit$effects, fixed = T / (T - 1), time = N / (N - 1),
             twoways = N * T / ((N - 1) * (T - 1)), pooled = 1)
    set.seed(5)
    u <- rnorm(n, sd = sqrt(s2))
    if (fit$error_network) u <- solve(diag(n) - fit$theta[["lambda"]] * Wn, u)
    sim <- simulate(fit, nsim = 1, seed = 5)$sim_1
    expect_equal(sim, as.numeric(solve(S, lin + u)), tolerance = 1e-8, info = nm)
  }
})

test_that("type = \"effects\" of period effects, refusals of two-way and pooled fits", {
  fx <- variant_fixture()
  ft <- fit_variant(list(effects = "time"), fx)
  e <- effects(ft)
  expect_equal(predict(ft, type = "effects"), e$period + e$intercept)
  expect_named(predict(ft, type = "effects"), as.character(seq_len(fx$T)))
  expect_error(predict(fit_variant(list(effects = "twoways"), fx), type = "effects"),
               "effects\\(fit\\)")
  expect_error(predict(fit_variant(list(effects = "pooled"), fx), type = "effects"),
               "none \\(pooled\\)")
  # Durbin fits need the lagged regressors in newdata
  fd <- fit_variant(list(durbin = ~ x2), fx)
  expect_error(predict(fd, fx$d[, c("unit", "period", "x1")]), "'x2' not found")
})

# An unbalanced panel: references written with the dense n x n networks of
# the observed rows (fixture in helper-fixtures.R).
test_that("unbalanced panels: the reduced form with the effects of each unit's own periods", {
  fx <- unbalanced_fixture()
  d <- fx$d
  n <- nrow(d)
  S <- function(rho) diag(n) - rho * fx$dense
  for (eff in c("fixed", "twoways")) {
    fit <- pnam(y ~ x1 + x2, data = d, W = pnam_network(fx$ws), durbin = ~ x1, effects = eff)
    b <- fit$beta
    xb <- cbind(d$x1, d$x2, fx$dense %*% d$x1) %*% b[c("x1", "x2", "W:x1")]
    r <- as.numeric(S(fit$theta[["rho"]]) %*% d$y - xb)
    # the effects: least squares of S y - X beta on the unit (and period) dummies
    effs <- fitted(if (eff == "fixed") lm(r ~ factor(fx$unit))
                   else lm(r ~ factor(fx$unit) + factor(fx$period)))
    lin <- predict(fit, type = "linear")
    expect_equal(unname(lin), as.numeric(xb) + unname(effs), tolerance = 1e-9, info = eff)
    resp <- predict(fit)
    ref <- solve(S(fit$theta[["rho"]]), as.numeric(xb) + effs)
    expect_equal(unname(resp), as.numeric(ref), tolerance = 1e-9, info = eff)
    if (eff == "fixed") {
      mu <- predict(fit, type = "effects")
      expect_equal(unname(mu), as.numeric(tapply(r, fx$unit, mean)), tolerance = 1e-9)
    }
  }
  # newdata: the fitted rows shuffled, or some of the fitted periods, each
  # with its observed units (the periods are separate blocks of S)
  set.seed(9)
  shuffled <- d[sample(n), ]
  expect_equal(predict(fit, shuffled), resp[rownames(shuffled)], tolerance = 1e-10)
  two <- d[d$period %in% c(2, 4), ]
  expect_equal(predict(fit, two), resp[rownames(two)], tolerance = 1e-10)
  expect_error(predict(fit, two[-1, ]), "exactly the units observed in that period")
  extra <- d[d$period == 1 & d$unit == 1, ]
  extra$period <- 2                                     # unit 1 is missing in period 2
  expect_error(predict(fit, rbind(two, extra)), "and 1 not observed in it")
  new <- d[d$period == 4, ]
  new$period <- 5
  expect_error(predict(fit, new), "periods the fit does not know \\(5\\)")
})

test_that("unbalanced random effects: the BLUP phi Z' Omega^-1 r with each unit's count", {
  fx <- unbalanced_fixture()
  d <- fx$d
  n <- nrow(d)
  Z <- outer(fx$unit, seq_len(fx$N), `==`) * 1
  for (err in c(FALSE, TRUE)) {
    fit <- pnam(y ~ x1 + x2, data = d, W = pnam_network(fx$ws), effects = "random",
                M = if (err) pnam_network(fx$ws))
    th <- fit$theta
    r <- as.numeric((diag(n) - th[["rho"]] * fx$dense) %*% d$y - cbind(1, d$x1, d$x2) %*% fit$beta)
    B <- if (err) solve(diag(n) - th[["lambda"]] * fx$dense) else diag(n)
    Om <- th[["phi"]] * tcrossprod(Z) + tcrossprod(B)
    ref <- th[["phi"]] * as.numeric(crossprod(Z, solve(Om, r)))
    expect_equal(unname(predict(fit, type = "effects")), ref, tolerance = 1e-8, info = err)
  }
})

test_that("simulate() of unbalanced fits: draws on the observed pairs, replayed from the definition", {
  fx <- unbalanced_fixture()
  d <- fx$d
  n <- nrow(d)
  N <- fx$N
  cases <- list(
    fixed = list(effects = "fixed", df = n - N),
    twoways = list(effects = "twoways", df = n - N - fx$T + 1),
    random_error = list(effects = "random", M = pnam_network(fx$ws)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- pnam(y ~ x1 + x2, data = d, W = pnam_network(fx$ws), effects = cs$effects,
                M = cs$M, se = FALSE)
    th <- fit$theta
    s <- simulate(fit, nsim = 2, seed = 11)
    expect_identical(dim(s), c(n, 2L))
    # replay the first draw
    set.seed(11)
    if (nm == "random_error") {
      s2 <- fit$sigma2
      mu <- rnorm(N, sd = sqrt(th[["phi"]] * s2))[fx$unit]
      u <- solve(diag(n) - th[["lambda"]] * fx$dense, rnorm(n, sd = sqrt(s2)))
      xb <- cbind(1, d$x1, d$x2) %*% fit$beta
    } else {
      s2 <- fit$sigma2 * n / cs$df                       # innovation variance
      mu <- predict(fit, type = "linear") - as.numeric(cbind(d$x1, d$x2) %*% fit$beta)
      u <- rnorm(n, sd = sqrt(s2))
      xb <- cbind(d$x1, d$x2) %*% fit$beta
    }
    ref <- solve(diag(n) - th[["rho"]] * fx$dense, as.numeric(xb) + mu + u)
    expect_equal(unname(s$sim_1), as.numeric(ref), tolerance = 1e-9, info = nm)
  }
})
