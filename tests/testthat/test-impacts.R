# Impact measures against their definition (dense inverse of the stacked
# filter), spatialreg's impacts() and the exact values (trace estimator).

# direct, indirect, total of S^-1 (I b_r + sum_k W_k theta_kr) from a dense
# inverse of the stacked n x n filter; `durbin` maps regressor -> list of
# (network index, coefficient).
impacts_by_definition <- function(Wn, rho, beta, durbin = list()) {
  n <- nrow(Wn[[1]])
  Si <- solve(filter_r(Wn, rho))
  out <- sapply(names(beta), function(r) {
    D <- Si * beta[[r]]
    for (t in durbin[[r]]) D <- D + Si %*% Wn[[t$k]] * t$coef
    c(direct = mean(diag(D)), total = mean(rowSums(D)))
  })
  list(direct = out["direct", ], indirect = out["total", ] - out["direct", ],
       total = out["total", ])
}

test_that("two networks: impacts equal the dense-inverse definition", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
  im <- impacts(fit)
  Wn <- lapply(region_networks, function(w) kronecker(diag(6), w))
  ref <- impacts_by_definition(Wn, fit$theta[1:2], fit$beta[c("x1", "x2")])
  for (w in c("direct", "indirect", "total")) expect_equal(im[[w]], ref[[w]], tolerance = 1e-10)
  expect_s3_class(im, "pnam_impacts")
  expect_identical(im$method, "exact")
  # an n x n network (the same one, stacked) gives the same impacts
  fit_n <- pnam(y ~ x1 + x2, data = regions, engine = "dense",
                W = list(contig = Wn[[1]], trade = region_networks$trade))
  expect_equal(impacts(fit_n)$direct, im$direct, tolerance = 1e-6)
  expect_identical(impacts(fit_n)$N, 288L)
  # phi and lambda do not enter the impacts
  fre <- pnam(y ~ x1 + x2, data = regions, W = region_networks, M = region_networks$trade,
              effects = "random", se = FALSE)
  ref <- impacts_by_definition(Wn, fre$theta[1:2], fre$beta[c("x1", "x2")])
  expect_equal(impacts(fre)$indirect, ref$indirect, tolerance = 1e-10)
})

test_that("one network: impacts equal spatialreg's on the stacked lag model", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
  fr <- fit$frame
  lw <- spdep::mat2listw(kronecker(diag(fr$T), region_networks$contig), style = "W")
  peer <- spatialreg::lagsarlm(y ~ x1 + x2 - 1, data = data.frame(y = fr$y, fr$X),
                               listw = lw, method = "eigen")
  ref <- spatialreg::impacts(peer, listw = lw)
  # at the peer's own estimates the two computations must agree exactly
  fit$theta[] <- peer$rho
  fit$beta[] <- coef(peer)[c("x1", "x2")]
  im <- impacts(fit)
  for (w in c("direct", "indirect", "total"))
    expect_equal(im[[w]], stats::setNames(as.numeric(ref[[w]]), c("x1", "x2")),
                 tolerance = 1e-10)
  # after spatialreg has loaded, its generic reaches the same method
  expect_equal(spatialreg::impacts(fit)$total, im$total)
})

test_that("impacts() works when spatialreg is attached before sorvane", {
  skip_if_not_installed("spatialreg")
  code <- paste(
    "suppressPackageStartupMessages({library(spatialreg); library(sorvane)})",
    "fit <- pnam(y ~ x1, data = regions, W = region_networks$contig)",
    "a <- impacts(fit); b <- spatialreg::impacts(fit); detach('package:sorvane')",
    "c <- impacts(fit)",
    "cat(isTRUE(all.equal(a$total, b$total)) && isTRUE(all.equal(a$total, c$total)))",
    sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(tail(out, 1), "TRUE")
})

test_that("Durbin terms enter through S^-1 W_k theta", {
  set.seed(41)
  N <- 15; T <- 3
  w1 <- knn_fixture(N, 3); w2 <- knn_fixture(N, 5)
  d <- pnam_simulate(N, T, W = list(a = w1, b = w2), rho = c(0.3, 0.2), beta = c(1, -1))
  d <- d[order(d$period, d$unit), ]
  lag <- function(w, x) as.numeric(kronecker(diag(T), w) %*% x)
  d$a_x1 <- lag(w1, d$x1)
  d$b_x1 <- lag(w2, d$x1)
  d$b_x2 <- lag(w2, d$x2)
  fit <- pnam(y ~ x1 + x2 + a_x1 + b_x1 + b_x2, data = d, W = list(a = w1, b = w2))
  fit$durbin <- data.frame(coef = c("a_x1", "b_x1", "b_x2"),
                           network = c("rho_a", "rho_b", "rho_b"),
                           regressor = c("x1", "x1", "x2"))
  im <- impacts(fit)
  expect_named(im$direct, c("x1", "x2"))
  b <- fit$beta
  Wn <- list(kronecker(diag(T), w1), kronecker(diag(T), w2))
  ref <- impacts_by_definition(Wn, fit$theta, b[c("x1", "x2")], durbin = list(
    x1 = list(list(k = 1, coef = b[["a_x1"]]), list(k = 2, coef = b[["b_x1"]])),
    x2 = list(list(k = 2, coef = b[["b_x2"]]))))
  for (w in c("direct", "indirect", "total")) expect_equal(im[[w]], ref[[w]], tolerance = 1e-10)
  # the trace estimator takes the same route
  expect_equal(impacts(fit, method = "trace")$total, im$total, tolerance = 1e-8)
  fit$durbin$network[1] <- "rho_zz"
  expect_error(impacts(fit), "Durbin terms name networks")
})

test_that("the trace estimator: exact totals, direct impacts within its stated error", {
  set.seed(42)
  N <- 400; T <- 2
  w <- knn_fixture(N, 4)
  w2 <- knn_fixture(N, 6)
  for (nets in list(list(w), list(a = w, b = w2))) {
    K <- length(nets)
    d <- pnam_simulate(N, T, W = if (K == 1) w else nets, rho = rep(0.6 / K, K), beta = 1)
    fit <- pnam(y ~ x1, data = d, W = if (K == 1) Matrix::Matrix(w, sparse = TRUE) else nets,
                se = FALSE)
    ex <- impacts(fit, method = "exact")
    tr <- impacts(fit, method = "trace", probes = 32)
    expect_equal(tr$total, ex$total, tolerance = 1e-8)
    se <- attr(tr, "trace_se")
    expect_true(all(abs(tr$direct - ex$direct) < 5 * se + 1e-12))
    expect_lt(max(abs(tr$direct / ex$direct - 1)), 1e-3)
  }
  # simulated impacts: the same draws through both methods (with two
  # networks the trace draws go through the quadratic expansion)
  fit <- pnam(y ~ x1, data = d, W = nets)
  set.seed(9); ex <- impacts(fit, R = 40, method = "exact")
  set.seed(9); tr <- impacts(fit, R = 40, method = "trace", probes = 32)
  expect_lt(tr$expansion_error, 1e-3)
  expect_lt(max(abs(tr$sres$direct / ex$sres$direct - 1)), 1e-3)
  # row sums are exact for every draw (a polynomial in rho)
  expect_equal(tr$sres$total, ex$sres$total, tolerance = 1e-8)
})

test_that("simulated impacts: draws, summary and reproducibility", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
  set.seed(5); a <- impacts(fit, R = 300)
  set.seed(5); b <- impacts(fit, R = 300)
  expect_identical(a$sres, b$sres)
  expect_identical(dim(a$sres$direct), c(300L, 2L))
  expect_equal(a$sres$total - a$sres$direct, a$sres$indirect)
  # the draws centre on the estimates (within 4 simulation errors)
  s <- summary(a)
  for (w in c("direct", "indirect", "total"))
    expect_true(all(abs(colMeans(a$sres[[w]]) - a[[w]]) < 4 * s[[w]][, "Std. Error"] / sqrt(300)))
  expect_identical(colnames(s$total)[1:4], c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(s$total[, "z value"], a$total / s$total[, "Std. Error"])
  expect_output(print(s), "Indirect")
  expect_output(print(a), "Direct")
  # a regressor's simulated beta alone (rho fixed) gives se(direct) = se(beta) d0
  fit1 <- pnam(y ~ x1, data = regions, W = region_networks$contig)
  fit1$vcov["rho", ] <- fit1$vcov[, "rho"] <- 0
  fit1$vcov["rho", "rho"] <- 1e-300
  set.seed(6); s1 <- summary(impacts(fit1, R = 2000))
  d0 <- impacts(fit1)$direct / fit1$beta[["x1"]]
  expect_equal(s1$direct[, "Std. Error"], sqrt(fit1$vcov["x1", "x1"]) * d0[[1]],
               tolerance = 0.05)
})

test_that("draws of one network: eigenvalue multipliers equal the LU ones", {
  set.seed(43)
  w <- knn_fixture(60, 4)
  for (net in list(w, w * (1 + (1:60) / 60))) {          # equal and unequal row sums
    setup <- list(nets = list(net), m = 60L)
    lu <- sorvane:::impacts_multiplier_fun(setup, "exact", 2L, rbind(0.3))
    em <- sorvane:::eigen_multipliers(net, 0.3, lu(0.3))
    expect_false(is.null(em))
    expect_equal(em(-0.4), lu(-0.4), tolerance = 1e-9)
  }
  # a wrong reference (ill-conditioned eigenvalues in practice) turns it down
  expect_null(sorvane:::eigen_multipliers(w, 0.3, list(d0 = 2, d = 0, s0 = 1, s = 1)))
})

test_that("impacts() refuses what it cannot compute", {
  fit <- pnam(y ~ x1, data = regions, W = region_networks$contig, se = FALSE)
  expect_error(impacts(fit, R = 10), "se = TRUE")
  expect_error(impacts(fit, R = 1), "'R' must be")
  expect_error(impacts(fit, method = "inverse"), "'method' must be one of")
  expect_error(impacts(fit, probes = 0.5), "'probes'")
  expect_error(impacts(fit, Q = 3), "does not support the argument Q")
  expect_identical(impacts(fit, listw = NULL)$total, impacts(fit)$total)
  fit0 <- pnam(y ~ 1, data = regions, W = region_networks$contig, effects = "random")
  expect_error(impacts(fit0), "no regressors")
  # a network with a heavy row: |rho| max row sum > 1, the series may diverge
  big <- region_networks$contig
  big[1, ] <- big[1, ] * 10
  fitb <- suppressWarnings(pnam(y ~ x1, data = regions, W = big))
  fitb$theta[] <- 0.2
  expect_error(impacts(fitb, method = "trace"), "method = \"exact\"")
})

test_that("Durbin fits: spatialreg's impacts with one network, the definition with two", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig, durbin = TRUE)
  fr <- fit$frame
  lw <- spdep::mat2listw(kronecker(diag(fr$T), region_networks$contig), style = "W")
  peer <- spatialreg::lagsarlm(y ~ x1 + x2 - 1, data = data.frame(y = fr$y, fr$X[, 1:2]),
                               listw = lw, Durbin = TRUE, method = "eigen")
  expect_equal(unname(fit$coefficients), unname(coef(peer)), tolerance = 1e-6)
  ref <- spatialreg::impacts(peer, listw = lw)
  im <- impacts(fit)
  for (w in c("direct", "indirect", "total"))
    expect_equal(im[[w]], stats::setNames(as.numeric(ref[[w]]), c("x1", "x2")),
                 tolerance = 1e-6)
  # two networks, two-way effects, one regressor lagged
  fit2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks, durbin = ~ x1,
               effects = "twoways")
  b <- fit2$beta
  expect_named(b, c("x1", "x2", "contig:x1", "trade:x1"))
  Wn <- lapply(region_networks, function(w) kronecker(diag(6), w))
  ref2 <- impacts_by_definition(Wn, fit2$theta, b[c("x1", "x2")], durbin = list(
    x1 = list(list(k = 1, coef = b[["contig:x1"]]), list(k = 2, coef = b[["trade:x1"]]))))
  im2 <- impacts(fit2)
  for (w in c("direct", "indirect", "total")) expect_equal(im2[[w]], ref2[[w]], tolerance = 1e-10)
})

test_that("error-only fits: the impacts are the coefficients, without spillover", {
  fit <- pnam(y ~ x1 + x2, data = regions, M = region_networks$contig, effects = "random")
  set.seed(4)
  im <- impacts(fit, R = 50)
  expect_equal(im$direct, fit$beta[c("x1", "x2")])
  expect_equal(im$indirect, c(x1 = 0, x2 = 0))
  expect_equal(im$sres$direct, im$sres$total)
  expect_output(print(im), "no lag network")
})

test_that("networks per period and unbalanced panels: impacts equal the dense definition", {
  fx <- unbalanced_fixture()
  bd <- block_diagonal
  # balanced: a network that changes over time beside a time-invariant one,
  # Durbin terms on both
  set.seed(71)
  db <- pnam_simulate(fx$N, fx$T, W = list(a = pnam_network(fx$ws), b = fx$ws[[1]]),
                      rho = c(0.3, 0.2), beta = c(1, -1))
  db <- db[order(db$period, db$unit), ]
  fb <- pnam(y ~ x1 + x2, data = db, W = list(a = pnam_network(fx$ws), b = fx$ws[[1]]),
             durbin = TRUE)
  Wb <- list(bd(fx$ws), kronecker(diag(fx$T), fx$ws[[1]]))
  # unbalanced: the networks restricted to the units present, Durbin on x1
  fu <- pnam(y ~ x1 + x2, data = fx$d, W = pnam_network(fx$ws), durbin = ~ x1)
  cases <- list(
    balanced = list(fit = fb, Wn = Wb, durbin = function(b) list(
      x1 = list(list(k = 1, coef = b[["a:x1"]]), list(k = 2, coef = b[["b:x1"]])),
      x2 = list(list(k = 1, coef = b[["a:x2"]]), list(k = 2, coef = b[["b:x2"]])))),
    unbalanced = list(fit = fu, Wn = list(fx$dense), durbin = function(b) list(
      x1 = list(list(k = 1, coef = b[["W:x1"]])))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    b <- cs$fit$beta
    ref <- impacts_by_definition(cs$Wn, cs$fit$theta[seq_along(cs$Wn)], b[c("x1", "x2")],
                                 durbin = cs$durbin(b))
    im <- impacts(cs$fit)
    expect_identical(im$method, "exact", info = nm)
    expect_identical(im$N, nrow(cs$Wn[[1]]), info = nm)
    for (w in c("direct", "indirect", "total"))
      expect_equal(im[[w]], ref[[w]], tolerance = 1e-10, info = paste(nm, w))
    # the trace estimator on the block-diagonal networks: exact row sums
    tr <- impacts(cs$fit, method = "trace")
    expect_equal(tr$total, ref$total, tolerance = 1e-8, info = nm)
    # the direct impacts within the Monte Carlo error the estimator states
    expect_true(all(abs(tr$direct - ref$direct) < 5 * attr(tr, "trace_se") + 1e-12), info = nm)
  }
  # simulated inference on the unbalanced fit
  set.seed(5)
  s <- summary(impacts(fu, R = 50))
  expect_true(all(s$total[, "Std. Error"] > 0))
})

test_that("eigenvalue multipliers of a block-diagonal network equal the block LU ones", {
  fx <- unbalanced_fixture()
  fr <- pnam(y ~ x1, data = fx$d, W = pnam_network(fx$ws), se = FALSE)$frame
  blocks <- lapply(unclass(fr$W[[1]]), function(w) list(as.matrix(w)))
  lu <- sorvane:::exact_multipliers(blocks, nrow(fx$dense))
  em <- sorvane:::eigen_multipliers(lapply(blocks, `[[`, 1L), 0.3, lu(0.3))
  expect_false(is.null(em))
  expect_equal(em(-0.5), lu(-0.5), tolerance = 1e-9)
  one <- sorvane:::exact_multipliers(list(list(fx$dense)), nrow(fx$dense))
  expect_equal(one(0.6), lu(0.6), tolerance = 1e-12)
})
