# Durbin terms without a lag network: the SLX model (durbin_W, no network
# coefficient) against lm() with hand-built lags, the spatial Durbin error
# model (Durbin terms lagged with M) against spatialreg's errorsarlm() and
# the dummy-variable likelihood, their impacts by definition, and the
# refusals.

slx_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    set.seed(73)
    N <- 9; T <- 4; n <- N * T
    w <- knn_fixture(N, 3)
    b <- (knn_fixture(N, 2) > 0) * 1              # binary: row sums 2
    d <- data.frame(unit = rep(seq_len(N), T), period = rep(seq_len(T), each = N),
                    x1 = rnorm(n), x2 = rnorm(n))
    Wn <- kronecker(diag(T), w)
    mu <- rep(rnorm(N), T)
    d$y <- drop(1 + 1.5 * d$x1 - d$x2 + Wn %*% (0.8 * d$x1) + mu + rnorm(n))
    d$Wx1 <- drop(Wn %*% d$x1); d$Wx2 <- drop(Wn %*% d$x2)
    Bn <- kronecker(diag(T), b)
    d$Bx1 <- drop(Bn %*% d$x1); d$Bx2 <- drop(Bn %*% d$x2)
    fx <<- list(N = N, T = T, n = n, w = w, b = b, Wn = Wn, d = d)
    fx
  }
})

test_that("SLX equals lm() with hand-built lags under every kind of fixed effects and engine", {
  fx <- slx_fixture()
  d <- fx$d
  dummies <- c(pooled = "", fixed = " + factor(unit)", time = " + factor(period)",
               twoways = " + factor(unit) + factor(period)")
  # effects, engine, Durbin formula
  cases <- list(list("pooled", "dense", TRUE), list("fixed", "structured", TRUE),
                list("time", "block", TRUE), list("twoways", "dense", ~ x1),
                list("fixed", "block", ~ x1), list("twoways", "structured", TRUE))
  for (cs in cases) {
    eff <- cs[[1]]
    lagged <- if (isTRUE(cs[[3]])) c("x1", "x2") else "x1"
    ref <- lm(stats::as.formula(paste("y ~ x1 + x2 +", paste0("W", lagged, collapse = " + "),
                                      dummies[[eff]])), d)
    f <- pnam(y ~ x1 + x2, d, durbin = cs[[3]], durbin_W = fx$w, effects = eff,
              engine = cs[[2]])
    lab <- paste(eff, cs[[2]])
    expect_identical(names(f$theta), character(0), label = lab)
    nm <- c("x1", "x2", paste0("W:", lagged))
    expect_equal(unname(f$beta[nm]), unname(coef(ref)[c("x1", "x2", paste0("W", lagged))]),
                 tolerance = 1e-10, label = lab)
    rss <- sum(resid(ref)^2)
    expect_equal(f$sigma2, rss / fx$n, tolerance = 1e-10, label = lab)
    expect_equal(f$loglik, -fx$n / 2 * (log(2 * pi * rss / fx$n) + 1), tolerance = 1e-10,
                 label = lab)
    # the observed information of beta: sigma2_ML (X'X)^-1 of the dummy regression
    se_ref <- sqrt(diag(vcov(ref)) * ref$df.residual / fx$n)
    expect_equal(unname(sqrt(diag(vcov(f))[nm])),
                 unname(se_ref[c("x1", "x2", paste0("W", lagged))]), tolerance = 1e-6,
                 label = lab)
    expect_identical(f$df, length(nm) + (eff == "pooled") + 1L, label = lab)
  }
  # the Lee-Yu transformation counts N (T - 1) observations
  f <- pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = fx$w, lee_yu = TRUE)
  ref <- lm(y ~ x1 + x2 + Wx1 + Wx2 + factor(unit), d)
  expect_equal(f$sigma2, sum(resid(ref)^2) / (fx$N * (fx$T - 1)), tolerance = 1e-10)
  expect_equal(unname(f$beta), unname(coef(ref)[c("x1", "x2", "Wx1", "Wx2")]), tolerance = 1e-10)
})

test_that("SLX with random effects maximises the GLS likelihood in phi alone", {
  fx <- slx_fixture()
  d <- fx$d
  X <- cbind(1, d$x1, d$x2, d$Wx1, d$Wx2)
  J <- kronecker(matrix(1, fx$T, fx$T), diag(fx$N))       # same unit, any period
  prof <- function(phi) {
    O <- diag(fx$n) + phi * J
    Oi <- solve(O)
    b <- solve(crossprod(X, Oi %*% X), crossprod(X, Oi %*% d$y))
    e <- d$y - X %*% b
    s2 <- drop(crossprod(e, Oi %*% e)) / fx$n
    list(ll = -fx$n / 2 * (log(2 * pi * s2) + 1) -
           0.5 * as.numeric(determinant(O)$modulus), b = drop(b), s2 = s2)
  }
  phi <- optimize(function(p) -prof(p)$ll, c(0, 20), tol = 1e-10)$minimum
  ref <- prof(phi)
  for (eng in c("structured", "block")) {
    f <- pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = fx$w, effects = "random", engine = eng)
    expect_equal(f$theta[["phi"]], phi, tolerance = 1e-5, label = eng)
    expect_equal(unname(f$beta), ref$b, tolerance = 1e-6, label = eng)
    expect_equal(f$loglik, ref$ll, tolerance = 1e-9, label = eng)
  }
})

test_that("SLX on an unbalanced panel lags with the network restricted to the units present", {
  fx <- unbalanced_fixture()
  d <- fx$d
  d$Wx1 <- drop(fx$dense %*% d$x1)
  f <- pnam(y ~ x1 + x2, d, durbin = ~ x1, durbin_W = pnam_network(fx$ws), effects = "fixed")
  ref <- lm(y ~ x1 + x2 + Wx1 + factor(unit), d)
  expect_identical(f$engine$name, "block")
  expect_equal(unname(f$beta), unname(coef(ref)[c("x1", "x2", "Wx1")]), tolerance = 1e-10)
  expect_equal(f$sigma2, sum(resid(ref)^2) / nrow(d), tolerance = 1e-10)
  # S = I: predictions on the fitted rows are the fitted values, and the
  # indirect impact theta times the mean row sum of the restricted network
  # (below 1 where a unit is left without neighbours)
  expect_no_warning(p <- predict(f, newdata = d))
  expect_equal(unname(p), unname(fitted(f)), tolerance = 1e-10)
  im <- impacts(f, method = "trace")
  expect_equal(unname(im$indirect), c(f$beta[["W:x1"]] * mean(rowSums(fx$dense)), 0),
               tolerance = 1e-12)
})

test_that("SDEM: pooled equals errorsarlm(Durbin = TRUE) on the stacked panel", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  fx <- variant_fixture()
  d <- fx$d
  lw <- spdep::mat2listw(kronecker(diag(fx$T), fx$w), style = "W")
  peer <- spatialreg::errorsarlm(y ~ x1 + x2, data = d, listw = lw, Durbin = TRUE)
  for (eng in c("dense", "structured")) {
    f <- pnam(y ~ x1 + x2, d, M = fx$w, durbin = TRUE, effects = "pooled", engine = eng)
    expect_equal(f$theta[["lambda"]], unname(peer$lambda), tolerance = 1e-6, label = eng)
    expect_equal(unname(f$beta[c("(Intercept)", "x1", "x2", "W:x1", "W:x2")]),
                 unname(coef(peer)[c("(Intercept)", "x1", "x2", "lag.x1", "lag.x2")]),
                 tolerance = 1e-6, label = eng)
    expect_equal(f$loglik, as.numeric(logLik(peer)), tolerance = 1e-8, label = eng)
  }
})

test_that("SDEM with fixed effects maximises the dummy-variable likelihood", {
  fx <- variant_fixture()
  d <- fx$d
  n <- fx$N * fx$T
  Mn <- kronecker(diag(fx$T), fx$w)
  X <- cbind(d$x1, d$x2, Mn %*% d$x1)
  for (cs in list(list("fixed", "dense"), list("twoways", "structured"), list("time", "block"))) {
    D <- dummies_of(cs[[1]], d$unit, d$period)
    ref <- dv_fit(d$y, X, list(), Mn, D)
    f <- pnam(y ~ x1 + x2, d, M = fx$w, durbin = ~ x1, effects = cs[[1]], engine = cs[[2]])
    lab <- paste(cs, collapse = " ")
    expect_identical(names(f$beta), c("x1", "x2", "W:x1"), label = lab)
    expect_equal(f$theta[["lambda"]], ref$theta, tolerance = 1e-6, label = lab)
    expect_equal(unname(f$beta), unname(ref$beta), tolerance = 1e-6, label = lab)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-9, label = lab)
  }
})

test_that("impacts of SLX and SDEM: beta direct, theta times the mean row sum indirect", {
  fx <- slx_fixture()
  d <- fx$d
  # a binary network (row sums 2) and a row-normalised one, as a named list
  f <- pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = list(bin = fx$b, knn = fx$w))
  expect_identical(names(f$beta), c("x1", "x2", "bin:x1", "bin:x2", "knn:x1", "knn:x2"))
  ref <- lm(y ~ x1 + x2 + Bx1 + Bx2 + Wx1 + Wx2 + factor(unit), d)
  expect_equal(unname(f$beta), unname(coef(ref)[c("x1", "x2", "Bx1", "Bx2", "Wx1", "Wx2")]),
               tolerance = 1e-10)
  im <- impacts(f)
  b <- f$beta
  expect_equal(im$direct, b[c("x1", "x2")], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(im$indirect, 2 * b[c("bin:x1", "bin:x2")] + b[c("knn:x1", "knn:x2")],
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(im$total, im$direct + im$indirect, tolerance = 1e-12)
  # simulated: the draws of the direct impacts are the draws of beta
  set.seed(5)
  s <- summary(impacts(f, R = 4000))
  expect_equal(s$direct[, "Std. Error"], sqrt(diag(vcov(f)))[c("x1", "x2")],
               tolerance = 0.05, ignore_attr = TRUE)
  se_ind <- sqrt(c(2, 1) %*% vcov(f)[c("bin:x1", "knn:x1"), c("bin:x1", "knn:x1")] %*% c(2, 1))
  expect_equal(s$indirect["x1", "Std. Error"], drop(se_ind), tolerance = 0.05)
  # SDEM: the error network does not propagate
  fe <- pnam(y ~ x1 + x2, d, M = fx$w, durbin = ~ x1, effects = "twoways")
  ie <- impacts(fe)
  expect_equal(ie$direct, fe$beta[c("x1", "x2")], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(ie$indirect, c(fe$beta[["W:x1"]], 0), tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("models without a network coefficient: refusals and the post-fit functions", {
  fx <- slx_fixture()
  d <- fx$d
  expect_error(pnam(y ~ x1 + x2, d), "plain panel regression.*plm::plm")
  expect_error(pnam(y ~ x1 + x2, d, durbin = TRUE), "plain panel regression")
  expect_error(pnam(y ~ x1 + x2, d, durbin_W = fx$w), "give durbin = TRUE")
  expect_error(pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = list(a = fx$w, b = 2 * fx$w)),
               "proportional")
  f <- pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = fx$w, effects = "twoways")
  expect_identical(f$optim$method, "none")
  out <- capture.output(print(summary(f)))
  expect_true(any(grepl("No network coefficient", out)))
  expect_false(any(grepl("^Region", out)))
  expect_equal(unname(predict(f, newdata = d)), unname(fitted(f)), tolerance = 1e-10)
  expect_identical(dim(simulate(f, nsim = 2, seed = 1)), c(as.integer(fx$n), 2L))
  set.seed(3)
  expect_identical(dim(pnam_bootstrap(f, R = 3)$t), c(3L, length(coef(f)) + 1L))
  f2 <- update(f, M = fx$w, durbin_W = NULL)
  expect_identical(names(f2$theta), "lambda")
  # the SLX model is nested in the SDEM with the same Durbin network ...
  a <- anova(f, f2)
  expect_equal(a[2, "LR stat"], 2 * (f2$loglik - f$loglik), tolerance = 1e-12)
  # ... but not in one whose Durbin terms of the same names lag with another
  f3 <- pnam(y ~ x1 + x2, d, M = fx$b, durbin = TRUE, effects = "twoways")
  expect_error(anova(f, f3), "network of the Durbin term")
})

test_that("durbin_W beside a lag network: the lags of V x as hand-added regressors", {
  fx <- slx_fixture()
  d <- fx$d
  # effects, engine, Durbin formula: the Durbin columns Q (V x) are the
  # hand-built columns V x transformed like the other regressors
  cases <- list(list("fixed", "dense", TRUE), list("twoways", "structured", ~ x1),
                list("pooled", "block", TRUE), list("random", "structured", TRUE),
                list("time", "dense", ~ x2))
  for (cs in cases) {
    lagged <- if (isTRUE(cs[[3]])) c("x1", "x2") else all.vars(cs[[3]])
    f <- pnam(y ~ x1 + x2, d, W = fx$w, durbin = cs[[3]], durbin_W = fx$b,
              effects = cs[[1]], engine = cs[[2]])
    ref <- pnam(stats::as.formula(paste("y ~ x1 + x2 +", paste0("B", lagged, collapse = " + "))),
                d, W = fx$w, effects = cs[[1]], engine = cs[[2]])
    lab <- paste(cs[1:2], collapse = " ")
    expect_identical(names(f$beta), c(if (cs[[1]] %in% c("pooled", "random")) "(Intercept)",
                                      "x1", "x2", paste0("W:", lagged)), label = lab)
    expect_equal(unname(f$theta), unname(ref$theta), tolerance = 1e-8, label = lab)
    expect_equal(unname(f$beta), unname(ref$beta), tolerance = 1e-8, label = lab)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-10, label = lab)
  }
  # a dynamic fit with Durbin networks given per period: those of the rows
  # kept (the first period is the initial condition)
  set.seed(8)
  vs <- lapply(seq_len(fx$T), function(t) (knn_fixture(fx$N, 2) > 0) * 1)
  d$Vx1 <- drop(block_diagonal(vs) %*% d$x1)
  f <- pnam(y ~ x1 + x2, d, W = fx$w, durbin = ~ x1, durbin_W = pnam_network(vs),
            dynamic = TRUE, effects = "fixed")
  ref <- pnam(y ~ x1 + x2 + Vx1, d, W = fx$w, dynamic = TRUE, effects = "fixed")
  expect_equal(unname(c(f$theta, f$beta)), unname(c(ref$theta, ref$beta)), tolerance = 1e-8)
  # per-period lag networks of an unbalanced panel, a named list of Durbin
  # networks (N x N, restricted to the units present like the lag network)
  ub <- unbalanced_fixture()
  du <- ub$d
  v <- (knn_fixture(ub$N, 2) > 0) * 1
  Vd <- block_diagonal(lapply(seq_len(ub$T), function(t)
    v[ub$keep[, t], ub$keep[, t], drop = FALSE]))
  du$Vx1 <- drop(Vd %*% du$x1)
  f <- pnam(y ~ x1 + x2, du, W = pnam_network(ub$ws), durbin = ~ x1,
            durbin_W = list(bin = v), effects = "fixed")
  ref <- pnam(y ~ x1 + x2 + Vx1, du, W = pnam_network(ub$ws), effects = "fixed")
  expect_identical(names(f$beta), c("x1", "x2", "bin:x1"))
  expect_equal(unname(c(f$theta, f$beta)), unname(c(ref$theta, ref$beta)), tolerance = 1e-8)
  # impacts: S^-1 (beta I + theta V), S block-diagonal by period
  Wd <- ub$dense
  Si <- solve(diag(nrow(Wd)) - f$theta[["rho"]] * Wd)
  D1 <- Si %*% (f$beta[["x1"]] * diag(nrow(Wd)) + f$beta[["bin:x1"]] * Vd)
  im <- impacts(f, method = "exact")
  expect_equal(im$direct[["x1"]], mean(diag(D1)), tolerance = 1e-10)
  expect_equal(im$total[["x1"]], mean(rowSums(D1)), tolerance = 1e-10)
  expect_equal(im$total[["x2"]], f$beta[["x2"]] * mean(rowSums(Si)), tolerance = 1e-10)
})

test_that("impacts with durbin_W beside W: S^-1 (beta I + theta V) exactly, by the trace estimator and simulated", {
  fx <- slx_fixture()
  d <- fx$d
  f <- pnam(y ~ x1 + x2, d, W = fx$w, durbin = TRUE, durbin_W = fx$b, effects = "fixed")
  Si <- solve(diag(fx$N) - f$theta[["rho"]] * fx$w)
  b <- f$beta
  def <- function(r) Si %*% (b[[r]] * diag(fx$N) + b[[paste0("W:", r)]] * fx$b)
  dir <- vapply(c("x1", "x2"), function(r) mean(diag(def(r))), 0)
  tot <- vapply(c("x1", "x2"), function(r) mean(rowSums(def(r))), 0)
  im <- impacts(f, method = "exact")
  expect_equal(im$direct, dir, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(im$total, tot, tolerance = 1e-10, ignore_attr = TRUE)
  # the trace route: row sums exact, traces within their Monte Carlo error
  it <- impacts(f, method = "trace", probes = 200)
  expect_equal(it$total, tot, tolerance = 1e-9, ignore_attr = TRUE)
  expect_true(all(abs(it$direct - dir) < 4 * attr(it, "trace_se") + 1e-12))
  # simulated on the exact route: the draws centre on the estimates
  set.seed(11)
  s <- impacts(f, R = 300, method = "exact")
  expect_identical(dim(s$sres$total), c(300L, 2L))
  expect_equal(colMeans(s$sres$total), tot, tolerance = 0.1, ignore_attr = TRUE)
  expect_true(all(is.finite(summary(s)$total[, "Std. Error"])))
})

test_that("predict(), simulate() and the bootstrap of a fit with durbin_W beside W use V", {
  fx <- slx_fixture()
  d <- fx$d
  f <- pnam(y ~ x1 + x2, d, W = fx$w, durbin = TRUE, durbin_W = fx$b, effects = "pooled")
  X <- cbind(1, d$x1, d$x2, d$Bx1, d$Bx2)
  S <- diag(fx$n) - f$theta[["rho"]] * fx$Wn
  mean_y <- solve(S, X %*% f$beta)
  expect_equal(unname(predict(f, newdata = d)), drop(mean_y), tolerance = 1e-10)
  # simulate(): y = S^-1 (X beta + V X theta + e), e from the seed
  sim <- simulate(f, nsim = 1, seed = 42)
  set.seed(42)
  e <- rnorm(fx$n, sd = sqrt(f$sigma2))
  expect_equal(sim$sim_1, drop(solve(S, X %*% f$beta + e)), tolerance = 1e-10)
  set.seed(3)
  bt <- pnam_bootstrap(f, R = 3)
  expect_identical(colnames(bt$t)[seq_along(coef(f))], names(coef(f)))
  expect_true(all(is.finite(bt$t)))
})

test_that("SLX impacts on an unbalanced panel average the Durbin network over the observed rows", {
  fx <- slx_fixture()
  # drop pairs so that units lose neighbours in some periods; the binary
  # network is restricted to the units present without rescaling
  d <- fx$d[-c(2, 5, 12, 20, 21, 33), ]
  f <- pnam(y ~ x1 + x2, d, durbin = TRUE, durbin_W = fx$b)
  present <- matrix(FALSE, fx$N, fx$T)
  present[cbind(d$unit, d$period)] <- TRUE
  # links of each observed (unit, period) row to units present in that period
  links <- unlist(lapply(seq_len(fx$T), function(t) {
    p <- present[, t]
    rowSums(fx$b[p, p, drop = FALSE])
  }))
  im <- impacts(f)
  b <- f$beta
  expect_equal(im$direct, b[c("x1", "x2")], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(im$indirect, mean(links) * b[c("W:x1", "W:x2")], tolerance = 1e-12,
               ignore_attr = TRUE)
})
