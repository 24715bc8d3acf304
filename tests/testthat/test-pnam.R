# pnam(): recovery of simulated parameters, the methods, invariance to the
# row order, engines, optimiser reports and pnam_simulate().

# Every estimate within 4 standard errors of the value it was drawn with.
expect_recovers <- function(fit, truth) {
  est <- c(coef(fit), sigma2 = fit$sigma2)
  se <- sqrt(diag(fit$vcov))[names(est)]
  truth <- truth[names(est)]
  expect_false(anyNA(truth))
  expect_true(all(is.finite(se) & se > 0))
  z <- (est - truth) / se
  expect_true(all(abs(z) < 4), label = paste(names(est), round(z, 2), collapse = ", "))
}

test_that("the four variants recover the parameters they were simulated with", {
  set.seed(101)
  N <- 50; T <- 5
  w1 <- knn_fixture(N); w2 <- ring_network(N)
  d <- pnam_simulate(N, T, W = list(near = w1, ring = w2), rho = c(0.4, -0.2),
                     beta = c(1, -0.5))
  fit <- pnam(y ~ x1 + x2, d, W = list(near = w1, ring = w2), engine = "dense")
  expect_true(fit$optim$converged)
  expect_identical(fit$engine$name, "dense")
  # under fixed effects sigma2 estimates the variance of the demeaned errors,
  # sigma2 (T - 1) / T
  expect_recovers(fit, c(rho_near = 0.4, rho_ring = -0.2, x1 = 1, x2 = -0.5,
                         sigma2 = (T - 1) / T))

  set.seed(102)
  d <- pnam_simulate(N, T, W = w1, rho = 0.5, beta = c(2, 1), effects = "random",
                     phi = 1.5, sigma2 = 0.5, intercept = 3)
  fit <- pnam(y ~ x1 + x2, d, W = w1, effects = "random", engine = "dense")
  expect_recovers(fit, c(rho = 0.5, phi = 1.5, `(Intercept)` = 3, x1 = 2, x2 = 1,
                         sigma2 = 0.5))

  set.seed(103)
  N <- 40
  w <- knn_fixture(N); m <- ring_network(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, M = m, lambda = 0.6)
  fit <- pnam(y ~ x1, d, W = w, M = m, engine = "dense")
  expect_recovers(fit, c(rho = 0.3, lambda = 0.6, x1 = 1, sigma2 = (T - 1) / T))

  set.seed(104)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, M = m, lambda = 0.6,
                     effects = "random", phi = 2, intercept = -1)
  fit <- pnam(y ~ x1, d, W = w, M = m, effects = "random", engine = "dense")
  expect_recovers(fit, c(rho = 0.3, phi = 2, lambda = 0.6, `(Intercept)` = -1, x1 = 1,
                         sigma2 = 1))
  expect_identical(names(coef(fit)), c("rho", "phi", "lambda", "(Intercept)", "x1"))
})

test_that("the estimate maximises the profile likelihood and the methods agree", {
  set.seed(7)
  N <- 20; T <- 4
  w <- knn_fixture(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), effects = "random")
  d <- d[sample(nrow(d)), ]
  rownames(d) <- paste0("obs", seq_len(nrow(d)))
  fit <- pnam(y ~ x1 + x2, d, W = w, effects = "random", engine = "dense")
  th <- fit$theta
  eng <- fit$engine
  # the optimum: no better point nearby, and the likelihoods agree
  f0 <- eng$objective(unname(th))
  for (i in seq_along(th)) for (s in c(-1, 1)) {
    t2 <- unname(th); t2[i] <- t2[i] + s * 1e-3
    expect_gt(eng$objective(t2), f0)
  }
  expect_equal(fit$loglik, -f0)
  expect_equal(eng$loglik(unname(th), fit$beta, fit$sigma2), fit$loglik, tolerance = 1e-10)

  k <- length(coef(fit))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), k + 1L)
  expect_equal(nobs(fit), N * T)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * (k + 1))
  expect_equal(BIC(fit), -2 * fit$loglik + log(N * T) * (k + 1))

  V <- vcov(fit)
  expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))))
  expect_equal(V, t(V))
  expect_gt(min(eigen(V, only.values = TRUE)$values), 0)

  # results in the user's row order: fitted + residuals is the response, and
  # the residual is S y - X beta row by row
  expect_identical(names(residuals(fit)), rownames(d))
  expect_equal(unname(fitted(fit) + residuals(fit)), d$y)
  Y <- matrix(NA_real_, N, T)
  Y[cbind(d$unit, d$period)] <- d$y
  wy <- rowSums(w[d$unit, ] * t(Y[, d$period]))     # (W y) of each row
  Sy <- d$y - th[["rho"]] * wy
  Xb <- drop(cbind(1, d$x1, d$x2) %*% fit$beta)
  expect_equal(unname(residuals(fit)), unname(Sy - Xb))

  s <- summary(fit)
  tab <- s$coefficients
  expect_identical(colnames(tab), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(tab[, "Std. Error"], sqrt(diag(V)))
  expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(tab[, "Estimate"] / tab[, "Std. Error"])))
  out <- capture.output(print(s))
  expect_true(any(grepl("random effects", out)))
  expect_true(any(grepl(sprintf("Panel: %d units x %d periods = %d observations", N, T, N * T),
                        out, fixed = TRUE)))
  expect_true(any(grepl("Engine: dense;  optimiser: nlminb, converged;  [0-9]+ objective evaluations",
                        out)))
  expect_true(any(grepl("AIC", out)))
  expect_output(print(fit), "Coefficients:")
})

test_that("shuffling the rows of the data gives the same fit", {
  set.seed(8)
  N <- 15; T <- 4
  w <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = w, rho = 0.5, beta = 1, M = w, lambda = 0.2)
  perm <- sample(nrow(d))
  a <- pnam(y ~ x1, d, W = w, M = w, engine = "dense")
  b <- pnam(y ~ x1, d[perm, ], W = w, M = w, engine = "dense")
  expect_equal(coef(b), coef(a), tolerance = 1e-8)
  expect_equal(b$loglik, a$loglik, tolerance = 1e-10)
  expect_equal(unname(residuals(b)), unname(residuals(a)[perm]), tolerance = 1e-7)
  expect_equal(unname(fitted(b)), unname(fitted(a)[perm]), tolerance = 1e-7)
  # relabelled units with a network named accordingly: the same fit again
  d2 <- d
  lab <- sprintf("id%02d", sample(N))
  d2$unit <- lab[d$unit]
  w2 <- w
  dimnames(w2) <- list(lab, lab)
  c2 <- pnam(y ~ x1, d2, W = w2, M = w2, engine = "dense")
  expect_equal(coef(c2), coef(a), tolerance = 1e-8)
})

test_that("time-varying n x n networks and sparse networks fit like their N x N form", {
  set.seed(9)
  N <- 12; T <- 3
  w <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = 1)
  a <- pnam(y ~ x1, d, W = w, engine = "dense")
  b <- pnam(y ~ x1, d, W = kronecker(diag(T), w))
  expect_identical(b$engine$name, "block")        # links within periods only
  c <- pnam(y ~ x1, d, W = Matrix::Matrix(w, sparse = TRUE), engine = "dense")
  expect_equal(coef(b), coef(a), tolerance = 1e-8)
  expect_equal(coef(c), coef(a), tolerance = 1e-8)
  # a pure autoregression under fixed effects (no regressor left)
  e <- pnam(y ~ 1, d, W = w, engine = "dense")
  expect_identical(names(coef(e)), "rho")
  expect_true(is.finite(sqrt(vcov(e)[1, 1])))
})

# (Fits on the structured engine against the dense engine: test-engines.R.)
test_that("the structured engine refuses a network given in the stacked form", {
  set.seed(10)
  N <- 15; T <- 4
  w <- knn_fixture(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = c(1, 1))
  expect_error(pnam(y ~ x1, d, W = kronecker(diag(T), w), engine = "structured"),
               "needs every network \\(W and M\\) to be N x N")
})

test_that("optimiser trouble is reported, never silent", {
  set.seed(11)
  N <- 12; T <- 3
  w <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, effects = "random")
  expect_warning(fit <- pnam(y ~ x1, d, W = w, effects = "random", engine = "dense",
                             control = list(iter.max = 1)),
                 "did not converge: iteration limit")
  expect_false(fit$optim$converged)
  expect_output(print(summary(fit)), "NOT converged")
  expect_output(print(fit), "did not converge")
  # a Hessian that is not negative definite is flagged
  v <- sorvane:::pnam_vcov(diag(c(-2, 1)))
  expect_false(v$ok)
  expect_true(sorvane:::pnam_vcov(-diag(2))$ok)
  # no standard errors asked for: NA, and the summary still prints
  fit <- pnam(y ~ x1, d, W = w, se = FALSE, engine = "dense")
  expect_true(all(is.na(vcov(fit))))
  expect_output(print(summary(fit)), "NA")
})

test_that("the Hessian is accurate for estimates near zero", {
  # a stand-in engine: a Gaussian linear model in beta and sigma2 plus a
  # curvature of -100 in theta, with analytic second derivatives
  set.seed(15)
  n <- 50
  X <- cbind(1, rnorm(n, sd = 10))
  y <- rnorm(n)
  eng <- list(loglik = function(theta, beta, sigma2) {
    r <- y - X %*% beta
    -50 * theta^2 - n / 2 * log(sigma2) - sum(r^2) / (2 * sigma2)
  })
  theta <- 3e-4; beta <- c(5e-4, -2e-4); s2 <- 0.8  # steps relative to these fail
  r <- drop(y - X %*% beta)
  H <- matrix(0, 4, 4)
  H[1, 1] <- -100
  H[2:3, 2:3] <- -crossprod(X) / s2
  H[2:3, 4] <- H[4, 2:3] <- -drop(crossprod(X, r)) / s2^2
  H[4, 4] <- n / (2 * s2^2) - sum(r^2) / s2^3
  frame <- list(X = X)
  bounds <- list(lower = -1, upper = 1)
  sc <- sorvane:::hessian_scale(frame, bounds, theta, beta, s2)
  Hn <- sorvane:::pnam_hessian(eng, theta, beta, s2, scale = sc)
  expect_equal(Hn, H, tolerance = 1e-6)
})

test_that("start values, engines and control are checked", {
  set.seed(12)
  N <- 10; T <- 3
  w <- ring_network(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1)
  expect_error(pnam(y ~ x1, d, W = w, start = c(rho = 1.5)), "outside the admissible region")
  expect_error(pnam(y ~ x1, d, W = w, start = c(phi = 1)), "unknown parameters: phi")
  expect_error(pnam(y ~ x1, d, W = w, start = c(0.1, 0.2)), "must hold 1 values")
  expect_error(pnam(y ~ x1, d, W = w, start = "a"), "numeric vector")
  fit <- pnam(y ~ x1, d, W = w, effects = "random", start = c(phi = 0.3), engine = "dense")
  expect_true(fit$optim$converged)
  expect_error(pnam(y ~ x1, d, W = w, engine = "sparse"),
               "'engine' must be one of \"auto\", \"dense\", \"structured\"")
  expect_error(pnam(y ~ x1, d, W = w, control = 1), "'control' must be a list")
  expect_error(pnam(y ~ x1, d, W = w, control = list(tol = "a")),
               "control\\$tol must be a positive number")
  expect_error(pnam(y ~ x1, d, W = w, control = list(hessian_r = 1.5)),
               "control\\$hessian_r must be a positive whole number")
  # one Richardson step failed inside numDeriv and left the fit without
  # standard errors
  expect_error(pnam(y ~ x1, d, W = w, control = list(hessian_r = 1)),
               "control\\$hessian_r must be a whole number of at least 2")
  expect_error(pnam(y ~ x1, d, W = w, control = list(maxit = 5)),
               "unknown element of 'control': maxit")
  expect_error(pnam(y ~ x1, d, W = w, control = list(1)), "must be named")
  expect_error(pnam(y ~ x1, d, W = w, se = NA), "'se' must be TRUE or FALSE")
})

test_that("the profile plot draws each nonlinear parameter with its minimum at the estimate", {
  set.seed(13)
  N <- 12; T <- 3
  w <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, effects = "random", M = w,
                     lambda = 0.2)
  fit <- pnam(y ~ x1, d, W = w, M = w, effects = "random", engine = "dense")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  prof <- plot(fit)
  expect_named(prof, c("rho", "phi", "lambda"))
  for (nm in names(prof)) {
    p <- prof[[nm]]
    expect_equal(p$value[which.min(p$objective)], fit$theta[[nm]], label = nm)
    expect_equal(min(p$objective, na.rm = TRUE), -fit$loglik)
  }
  expect_named(plot(fit, which = "phi"), "phi")
  expect_error(plot(fit, which = "beta"), "'which' must name parameters")
  expect_error(plot(fit, width = 0), "'width' must be a positive number")
  expect_error(plot(fit, npoints = "a"), "'npoints' must be a number")
})

test_that("the shipped panel fits with its two networks", {
  fit <- pnam(y ~ x1 + x2, regions, W = region_networks, effects = "random",
              M = region_networks$contig)
  expect_identical(names(coef(fit))[1:4], c("rho_contig", "rho_trade", "phi", "lambda"))
  expect_recovers(fit, c(rho_contig = 0.3, rho_trade = 0.25, phi = 0.6, lambda = 0.35,
                         `(Intercept)` = 2, x1 = 1.5, x2 = -0.8, sigma2 = 0.5))
})

# ---- pnam_simulate ----------------------------------------------------------------

test_that("simulated panels satisfy the model equations", {
  set.seed(14)
  N <- 8; T <- 3
  w <- knn_fixture(N, 3); m <- ring_network(N)
  quiet <- 1e-14                                    # innovations of sd 1e-7
  for (W in list(w, kronecker(diag(T), w), Matrix::Matrix(w, sparse = TRUE))) {
    d <- pnam_simulate(N, T, W = W, rho = 0.5, beta = c(2, -1), phi = 0,
                       sigma2 = quiet, intercept = 1)
    expect_identical(names(d), c("unit", "period", "y", "x1", "x2"))
    expect_identical(d$unit, rep(1:N, each = T))
    s <- d[order(d$period, d$unit), ]               # stacked
    Sy <- s$y - 0.5 * drop(kronecker(diag(T), w) %*% s$y)
    expect_equal(Sy, 1 + 2 * s$x1 - s$x2, tolerance = 1e-6)
  }
  # network errors: u = lambda M u + eps, so (I - lambda M) S y is X beta + eps
  d <- pnam_simulate(N, T, W = w, rho = 0.5, beta = 1, phi = 0, M = m, lambda = 0.7,
                     sigma2 = quiet)
  s <- d[order(d$period, d$unit), ]
  Sy <- s$y - 0.5 * drop(kronecker(diag(T), w) %*% s$y)
  expect_equal(Sy, s$x1, tolerance = 1e-5)          # u is tiny either way
  p <- attr(d, "parameters")
  expect_identical(p$lambda, 0.7)
  # units take the network's names
  wn <- w
  dimnames(wn) <- list(LETTERS[1:N], LETTERS[1:N])
  expect_identical(unique(pnam_simulate(N, T, wn, 0.2, 1)$unit), LETTERS[1:N])
  # a large sparse network is solved period by period with sparse factors
  big <- 3000
  ring <- Matrix::sparseMatrix(rep(1:big, 2), c(c(2:big, 1), c(big, 1:(big - 1))),
                               x = 0.5, dims = c(big, big))
  d <- pnam_simulate(big, 2, W = ring, rho = 0.6, beta = 1)
  expect_equal(dim(d), c(2 * big, 4))
})

test_that("pnam_simulate() refuses bad arguments", {
  w <- ring_network(5)
  cases <- list(
    list(list(N = 1, T = 2, W = w, rho = 0.2, beta = 1), "'N' must be a whole number of at least 2"),
    list(list(N = 5, T = 0, W = w, rho = 0.2, beta = 1), "'T' must be a whole number"),
    list(list(N = 5.5, T = 2, W = w, rho = 0.2, beta = 1), "'N' must be a whole number"),
    list(list(N = 5, T = 2, W = w, rho = c(0.2, 0.1), beta = 1), "'rho' has 2 values, but 'W' has 1 network"),
    list(list(N = 5, T = 2, W = w, rho = 0.2, beta = NA), "'beta' must be a numeric vector"),
    list(list(N = 5, T = 2, W = w, rho = 0.2, beta = 1, phi = -1), "'phi' must be non-negative"),
    list(list(N = 5, T = 2, W = w, rho = 0.2, beta = 1, sigma2 = 0), "'sigma2' must be positive"),
    list(list(N = 6, T = 2, W = w, rho = 0.2, beta = 1), "'W' is 5 x 5"),
    list(list(N = 5, T = 2, W = w, rho = 1, beta = 1), "outside the admissible region")
  )
  for (cs in cases) expect_error(do.call(pnam_simulate, cs[[1]]), cs[[2]])
})
