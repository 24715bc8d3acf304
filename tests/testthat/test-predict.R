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
