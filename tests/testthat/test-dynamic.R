# Dynamic panels: y[t-1] and W y[t-1] as regressors of the rows t >= 2.

# A dynamic panel drawn from its reduced form with dense solves:
# y_t = S_t^-1 (A_t y_{t-1} + x_t + mu + e_t), with per-period networks ws
# (a list of T + 1 matrices) or one network w.
dyn_panel <- function(N, T, w, tau = 0.4, eta = 0.2, rho = 0.3, seed = 1) {
  set.seed(seed)
  ws <- if (is.list(w)) w else rep(list(w), T + 1L)
  y <- matrix(0, N, T + 1L)
  x <- matrix(rnorm(N * (T + 1L)), N)
  mu <- rnorm(N)
  y[, 1] <- rnorm(N) + mu
  for (t in 2:(T + 1L))
    y[, t] <- solve(diag(N) - rho * ws[[t]],
                    tau * y[, t - 1] + eta * ws[[t - 1]] %*% y[, t - 1] + x[, t] + mu + rnorm(N))
  d <- data.frame(id = rep(seq_len(N), T + 1L), t = rep(seq_len(T + 1L), each = N),
                  y = c(y), x = c(x))
  # the lags by hand: y_{t-1} and W_{t-1} y_{t-1}
  d$ylag <- c(cbind(NA, y[, -(T + 1L)]))
  d$wylag <- c(cbind(NA, vapply(seq_len(T), function(t) drop(ws[[t]] %*% y[, t]), numeric(N))))
  d
}

test_that("the dynamic estimate is the static fit with the lags added by hand on periods 2..T", {
  N <- 15; T <- 6
  w <- ring_network(N); m <- ring_network(N, 2)
  d <- dyn_panel(N, T, w)
  h <- d[d$t > 1, ]
  cases <- list(
    list(args = list(), hand = y ~ x + ylag + wylag, dyn = TRUE),
    list(args = list(M = m, durbin = ~x), hand = y ~ x + ylag + wylag, dyn = TRUE),
    list(args = list(effects = "twoways", engine = "dense"), hand = y ~ x + ylag, dyn = "time"),
    list(args = list(effects = "pooled", engine = "block"), hand = y ~ x + ylag + wylag, dyn = TRUE),
    list(args = list(effects = "time", M = m, engine = "block"), hand = y ~ x + ylag + wylag,
         dyn = TRUE),
    list(args = list(logdet = "approximate"), hand = y ~ x + ylag + wylag, dyn = TRUE),
    list(args = list(M = m, W = NULL), hand = y ~ x + ylag, dyn = "time")
  )
  for (cs in cases) {
    f <- suppressWarnings(do.call(pnam, modifyList(list(formula = y ~ x, data = d, W = w,
                                                        dynamic = cs$dyn,
                                                        bias_correction = FALSE), cs$args)))
    g <- suppressWarnings(do.call(pnam, modifyList(list(formula = cs$hand, data = h, W = w),
                                                   cs$args)))
    cg <- coef(g)
    names(cg)[names(cg) == "ylag"] <- "tau"
    names(cg)[names(cg) == "wylag"] <- "eta"
    expect_equal(coef(f)[names(cg)], cg, tolerance = 1e-6)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-8)
    expect_equal(unname(sqrt(diag(vcov(f)))[names(cg)]),
                 unname(sqrt(diag(vcov(g)))[match(names(cg), names(cg))]), tolerance = 1e-4)
    expect_identical(nobs(f), as.integer(N * T))
    expect_identical(f$dynamic$terms, if (isTRUE(cs$dyn)) c("tau", "eta") else "tau")
    expect_identical(f$engine$name, g$engine$name)
    expect_identical(f$dynamic$rows_dropped, as.integer(N))
  }
})

test_that("lags follow each unit's periods: gaps drop rows, per-period networks use W[t-1]", {
  N <- 12; T <- 5
  set.seed(4)
  ws <- lapply(seq_len(T + 1L), function(t) {
    a <- matrix(rbinom(N * N, 1, 0.3), N); diag(a) <- 0
    a[rowSums(a) == 0, 1:2] <- 1; diag(a) <- 0
    a / rowSums(a)
  })
  d <- dyn_panel(N, T, ws, seed = 5)
  # unit 3 misses period 3 and unit 7 period 1; rows are shuffled
  d <- d[!((d$id == 3 & d$t == 3) | (d$id == 7 & d$t == 1)), ]
  d <- d[sample(nrow(d)), ]
  W <- pnam_network(setNames(ws, seq_len(T + 1L)))
  f <- pnam(y ~ x, d, W = W, dynamic = TRUE)
  # by hand: the previous period's response, and W[t-1] restricted to the
  # units present at t-1 (normalised again) applied to it
  byhand <- function(i, t) {
    prev <- d[d$t == t - 1, ]
    if (!(i %in% prev$id)) return(c(NA, NA))
    keep <- sort(prev$id)
    wr <- ws[[t - 1]][keep, keep]
    wr <- wr / pmax(rowSums(wr), 1e-300)
    yp <- prev$y[match(keep, prev$id)]
    c(yp[keep == i], drop(wr %*% yp)[keep == i])
  }
  lg <- t(mapply(byhand, d$id, d$t))
  d$ylag <- lg[, 1]; d$wylag <- lg[, 2]
  h <- d[!is.na(d$ylag), ]
  Wh <- pnam_network(setNames(ws[-1], 2:(T + 1L)))
  g <- pnam(y ~ x + ylag + wylag, h, W = Wh)
  expect_equal(unname(coef(f)), unname(coef(g)[c("rho", "x", "ylag", "wylag")]), tolerance = 1e-6)
  expect_identical(f$dynamic$rows_dropped, nrow(d) - nrow(h))
  expect_identical(nobs(f), nrow(h))
  expect_true(all(is.na(residuals(f)[is.na(d$ylag)])))
  expect_equal(unname(residuals(f)[!is.na(d$ylag)]), unname(residuals(g)), tolerance = 1e-6)
  expect_match(paste(capture.output(summary(f)), collapse = "\n"),
               sprintf("rows dropped: %d without the previous period", nrow(d) - nrow(h)))
})

test_that("a period missing for every unit is a gap: the rows after it have no lag", {
  N <- 15; T <- 6
  w <- ring_network(N)
  d <- dyn_panel(N, T, w, seed = 2)
  d <- d[d$t != 3, ]                       # periods 1, 2, 4, 5, 6, 7
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, bias_correction = FALSE)
  # by hand: period 4 has no previous period (3 is missing), so its rows
  # are initial conditions as period 1's are
  h <- d[d$t > 1 & d$t != 4, ]
  g <- pnam(y ~ x + ylag + wylag, h, W = w)
  expect_equal(unname(coef(f)), unname(coef(g)[c("rho", "x", "ylag", "wylag")]), tolerance = 1e-6)
  expect_identical(nobs(f), nrow(h))
  expect_identical(f$frame$periods, c("2", "5", "6", "7"))
  # labels that are not whole steps apart leave the previous period unclear
  d$t <- c(1, 2, NA, 2.7, 4, 5, 6)[d$t]
  expect_error(pnam(y ~ x, d, W = w, dynamic = TRUE), "not whole multiples of one step")
})

test_that("dynamic coefficients are named after the networks and grouped in the summary", {
  N <- 10; T <- 4
  d <- dyn_panel(N, T, ring_network(N))
  W <- list(near = ring_network(N), far = ring_network(N, 3) * 0.5 + ring_network(N) * 0.5)
  f <- pnam(y ~ x, d, W = W, dynamic = TRUE, se = FALSE, bias_correction = FALSE)
  expect_identical(names(coef(f)), c("rho_near", "rho_far", "x", "tau", "eta_near", "eta_far"))
  f2 <- pnam(y ~ x, d, W = unname(W), dynamic = TRUE, se = FALSE, bias_correction = FALSE)
  expect_identical(names(coef(f2))[4:6], c("tau", "eta1", "eta2"))
  txt <- capture.output(summary(pnam(y ~ x, d, W = ring_network(N), dynamic = TRUE,
                                     bias_correction = FALSE)))
  expect_true(any(grepl("^Dynamic terms", txt)))
  expect_true(any(grepl("^Stability: spectral radius", txt)))
  expect_identical(tidy(f)$type, c("network", "network", "regression", "dynamic", "dynamic", "dynamic"))
})

test_that("the stability report is the spectral radius of S^-1 (tau I + eta W)", {
  N <- 20; T <- 8
  w <- ring_network(N, 2)
  d <- dyn_panel(N, T, w, tau = 0.5, eta = 0.1, rho = 0.2)
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE)
  cf <- coef(f)
  r <- max(Mod(eigen(solve(diag(N) - cf[["rho"]] * w, cf[["tau"]] * diag(N) + cf[["eta"]] * w))$values))
  expect_equal(f$dynamic$stability$radius, r, tolerance = 1e-10)
  expect_true(f$dynamic$stability$stable)
  # an explosive panel is reported with a warning
  d2 <- dyn_panel(N, T, w, tau = 0.9, eta = 0.4, rho = 0.3, seed = 2)
  expect_warning(f2 <- pnam(y ~ x, d2, W = w, dynamic = TRUE, se = FALSE),
                 "not stable.*long-run impacts are then undefined")
  expect_false(f2$dynamic$stability$stable)
})

test_that("dynamic fits refuse what they cannot estimate", {
  N <- 8; T <- 3
  w <- ring_network(N)
  d <- dyn_panel(N, T, w)
  cases <- list(
    list(args = list(effects = "random"), msg = "initial condition"),
    list(args = list(lee_yu = TRUE), msg = "Lee-Yu transformation is not implemented"),
    list(args = list(effects = "pooled", bias_correction = TRUE), msg = "pooled dynamic fits"),
    list(args = list(dynamic = "yes"), msg = "'dynamic' must be"),
    list(args = list(W = NULL, M = w), msg = "dynamic = \"time\""),
    list(args = list(W = kronecker(matrix(1, T + 1, T + 1) - diag(T + 1), w) / T),
         msg = "links units across periods")
  )
  for (cs in cases) {
    a <- modifyList(list(formula = y ~ x, data = d, W = w, dynamic = TRUE), cs$args)
    expect_error(do.call(pnam, a), cs$msg)
  }
  expect_error(pnam(y ~ x, d[d$t <= 2, ], W = w, dynamic = TRUE), "at least three periods")
})

test_that("short- and long-run impacts follow their definitions with a dense inverse", {
  N <- 15; T <- 6
  w <- ring_network(N); w2 <- ring_network(N, 2)
  d <- dyn_panel(N, T, w, tau = 0.5, eta = 0.1, rho = 0.2)
  d$z <- rnorm(nrow(d))
  f <- pnam(y ~ x + z, d, W = list(a = w, b = w2), dynamic = TRUE, durbin = ~x)
  cf <- coef(f)
  Wd <- list(w, w2)
  S <- diag(N) - cf[["rho_a"]] * w - cf[["rho_b"]] * w2
  B <- (1 - cf[["tau"]]) * diag(N) - (cf[["rho_a"]] + cf[["eta_a"]]) * w -
    (cf[["rho_b"]] + cf[["eta_b"]]) * w2
  defn <- function(Fi) {
    mx <- Fi %*% (cf[["x"]] * diag(N) + cf[["a:x"]] * w + cf[["b:x"]] * w2)
    mz <- Fi %*% (cf[["z"]] * diag(N))
    list(direct = c(x = mean(diag(mx)), z = mean(diag(mz))),
         total = c(x = mean(rowSums(mx)), z = mean(rowSums(mz))))
  }
  for (h in c("short", "long")) {
    im <- impacts(f, horizon = h)
    ref <- defn(solve(if (h == "short") S else B))
    expect_identical(names(im$direct), c("x", "z"))      # tau, eta are no regressors
    expect_equal(im$direct, ref$direct, tolerance = 1e-10)
    expect_equal(im$total, ref$total, tolerance = 1e-10)
  }
  set.seed(1)
  ims <- impacts(f, horizon = "long", R = 20)
  expect_identical(dim(ims$sres$total), c(20L, 2L))
  expect_match(paste(capture.output(summary(ims)), collapse = "\n"), "Long-run impact")
  # both horizons in one plot, each row drawn at its own estimate
  short <- impacts(f, R = 20)
  grDevices::pdf(NULL)
  drawn <- plot(short, long = ims)
  grDevices::dev.off()
  expect_setequal(unique(drawn$horizon), c("short run", "long run"))
  lr <- drawn[drawn$horizon == "long run" & drawn$effect == "total", ]
  expect_equal(lr$estimate, unname(ims$total[lr$term]), tolerance = 1e-12)
  expect_error(plot(short, long = short), "'long' must be the long-run impacts")
  expect_error(impacts(pnam(y ~ x, d[d$t > 1, ], W = w), horizon = "long"), "need a dynamic fit")
})

test_that("in-panel predictions of a dynamic fit are those of the static fit with the lags given", {
  N <- 8; T <- 4
  d <- dyn_panel(N, T, ring_network(N))
  f <- pnam(y ~ x, d, W = ring_network(N), dynamic = TRUE, se = FALSE, bias_correction = FALSE)
  # in the panel, the predictions of the static model with the lags given
  g <- pnam(y ~ x + ylag + wylag, d[d$t > 1, ], W = ring_network(N), se = FALSE)
  expect_equal(unname(predict(f)[d$t > 1]), unname(predict(g)), tolerance = 1e-6)
  expect_true(all(is.na(predict(f)[d$t == 1])))
})

test_that("pnam_simulate() draws dynamic panels from their recursion after a burn-in", {
  N <- 9; T <- 4
  w <- ring_network(N); w2 <- ring_network(N, 2)
  set.seed(3)
  d <- pnam_simulate(N, T, W = list(w, w2), rho = c(0.2, 0.1), beta = 1.5, effects = "pooled",
                     sigma2 = 1e-20, tau = 0.5, eta = c(0.2, -0.1), burn = 5)
  expect_identical(sort(unique(d$period)), 1:T)
  Y <- matrix(d$y[order(d$period, d$unit)], N)
  X <- matrix(d$x1[order(d$period, d$unit)], N)
  S <- diag(N) - 0.2 * w - 0.1 * w2
  A <- 0.5 * diag(N) + 0.2 * w - 0.1 * w2
  for (t in 2:T)
    expect_equal(drop(S %*% Y[, t] - A %*% Y[, t - 1] - 1.5 * X[, t]), rep(0, N), tolerance = 1e-8)
  expect_equal(attr(d, "parameters")$eta, c(eta1 = 0.2, eta2 = -0.1))
  expect_error(pnam_simulate(N, T, W = w, rho = 0.5, beta = 1, tau = 0.9, eta = 0.5),
               "not stable")
  expect_error(pnam_simulate(N, T, W = w, rho = 0.5, beta = 1, tau = 0.1, drop = 0.2),
               "drawn balanced")
})

test_that("long-run impacts of Durbin networks other than the lag networks follow their definition", {
  N <- 12; T <- 6
  w <- ring_network(N); v <- ring_network(N, 2)
  d <- dyn_panel(N, T, w, tau = 0.4, eta = 0, rho = 0.2)
  # the Durbin network V enters as ((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1 V,
  # without lag networks too (SLX terms of a dynamic panel: B = (1 - tau) I)
  cases <- list(slx = list(W = NULL, dynamic = "time"),
                lag = list(W = w, dynamic = TRUE))
  for (cs in cases) {
    f <- pnam(y ~ x, d, W = cs$W, durbin = TRUE, durbin_W = v, dynamic = cs$dynamic,
              bias_correction = FALSE)
    cf <- coef(f)
    B <- (1 - cf[["tau"]]) * diag(N)
    if (!is.null(cs$W)) B <- B - (cf[["rho"]] + cf[["eta"]]) * w
    dcoef <- cf[[grep(":x$", names(cf), value = TRUE)]]
    mx <- solve(B, cf[["x"]] * diag(N) + dcoef * v)
    im <- impacts(f, horizon = "long")
    expect_equal(im$direct, c(x = mean(diag(mx))), tolerance = 1e-10)
    expect_equal(im$total, c(x = mean(rowSums(mx))), tolerance = 1e-10)
  }
})
