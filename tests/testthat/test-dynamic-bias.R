# Bias corrections of dynamic fits against the papers' expressions, computed
# here with dense matrices and a base-R likelihood.

# The direct-approach log-likelihood of the dynamic model of periods 2..T,
# by hand: Y, X are N x T matrices (units x periods), Ws the lag networks,
# Vs the Durbin networks, M an error network (unit effects only).  The
# parameters are in the fit's order: rho, (lambda), x, Durbin terms, tau,
# eta, sigma2.
hand_loglik <- function(Y, X, Ws, Vs = list(), M = NULL, twoway = FALSE) {
  N <- nrow(Y); Tt <- ncol(Y) - 1L; K <- length(Ws)
  Q <- function(A) {
    A <- A - rowMeans(A)
    if (twoway) A <- sweep(A, 2L, colMeans(A))
    A
  }
  Y1 <- Y[, -1L]; Y0 <- Y[, -(Tt + 1L)]
  cols <- c(list(X[, -1L]), lapply(Vs, function(v) v %*% X[, -1L]), list(Y0),
            lapply(Ws, function(w) w %*% Y0))
  cols <- lapply(cols, Q)
  QWY <- lapply(Ws, function(w) Q(w %*% Y1))
  QY <- Q(Y1)
  function(par) {
    rho <- par[seq_len(K)]
    lam <- if (!is.null(M)) par[K + 1L]
    b <- par[(K + length(lam) + 1L):(length(par) - 1L)]
    s2 <- par[length(par)]
    E <- QY
    for (k in seq_len(K)) E <- E - rho[k] * QWY[[k]]
    for (j in seq_along(cols)) E <- E - b[j] * cols[[j]]
    S <- diag(N) - Reduce(`+`, Map(`*`, rho, Ws))
    ld <- determinant(S)$modulus
    if (!is.null(M)) {
      R <- diag(N) - lam * M
      ld <- ld + determinant(R)$modulus
      E0 <- E
      E <- R %*% E
    }
    ll <- -N * Tt / 2 * log(2 * pi * s2) + Tt * ld - sum(E^2) / (2 * s2)
    attr(ll, "resid") <- if (is.null(M)) E else E0
    ll
  }
}

# sum_h A^h S^-1 by its series
series_psi <- function(A, Si) {
  P <- Si; term <- Si
  for (h in 1:2000) {
    term <- A %*% term
    P <- P + term
    if (max(abs(term)) < 1e-15) break
  }
  P
}

test_that("the correction is theta + Sigma^-1 b / T of Yu-de Jong-Lee (unit) and Lee-Yu (two-way)", {
  N <- 10; Tp <- 6
  w1 <- ring_network(N); w2 <- ring_network(N, 2)
  set.seed(11)
  d <- pnam_simulate(N, Tp, W = list(w1, w2), rho = c(0.2, 0.1), beta = 1, tau = 0.4,
                     eta = c(0.1, 0.05))
  d$y <- d$y + rnorm(Tp)[d$period]                 # period effects (see bench/dynamic-mc.R)
  Y <- matrix(d$y, N, byrow = TRUE); X <- matrix(d$x1, N, byrow = TRUE)
  Tt <- Tp - 1L
  cases <- list(
    list(name = "unit effects, two networks, Durbin terms", effects = "fixed",
         W = list(w1, w2), durbin = TRUE, Vs = list(w1, w2), M = NULL),
    list(name = "unit effects, network errors", effects = "fixed",
         W = w1, durbin = FALSE, Vs = list(), M = w2),
    list(name = "two-way effects, two networks", effects = "twoways",
         W = list(w1, w2), durbin = FALSE, Vs = list(), M = NULL)
  )
  for (cs in cases) {
    args <- list(formula = y ~ x1, data = d, W = cs$W, M = cs$M, durbin = cs$durbin,
                 effects = cs$effects, dynamic = TRUE)
    f0 <- do.call(pnam, c(args, bias_correction = FALSE))
    f <- do.call(pnam, args)
    Ws <- if (is.list(cs$W)) cs$W else list(cs$W)
    K <- length(Ws)
    ll <- hand_loglik(Y, X, Ws, cs$Vs, cs$M, twoway = cs$effects == "twoways")
    est <- c(f0$theta, f0$beta, sigma2 = f0$sigma2)
    expect_equal(as.numeric(ll(est)), f0$loglik, tolerance = 1e-8, label = cs$name)
    Sigma <- -numDeriv::hessian(function(p) as.numeric(ll(p)), est) / (N * Tt)
    rho <- f0$theta[seq_len(K)]
    tau <- f0$beta[["tau"]]
    eta <- f0$beta[grep("^eta", names(f0$beta))]
    s2 <- f0$sigma2
    # the papers' expressions on the N units (unit effects) or on the N - 1
    # dimensional complement of 1 (two-way: F'WF, F orthonormal)
    n <- if (cs$effects == "twoways") N - 1L else N
    Fm <- if (cs$effects == "twoways") {
      e <- eigen(diag(N) - matrix(1 / N, N, N), symmetric = TRUE)
      e$vectors[, e$values > 0.5]
    } else diag(N)
    Wn <- lapply(Ws, function(w) crossprod(Fm, w %*% Fm))
    S <- diag(n) - Reduce(`+`, Map(`*`, rho, Wn))
    Si <- solve(S)
    A <- Si %*% (tau * diag(n) + Reduce(`+`, Map(`*`, eta, Wn)))
    Psi <- series_psi(A, Si)
    G <- lapply(Wn, function(w) w %*% Si)
    a <- setNames(numeric(length(est)), names(est))
    a[["tau"]] <- sum(diag(Psi)) / n
    for (k in seq_len(K)) {
      a[names(eta)[k]] <- sum(diag(Wn[[k]] %*% Psi)) / n
      a[names(rho)[k]] <- (tau * sum(diag(G[[k]] %*% Psi)) +
                           sum(vapply(seq_len(K), function(j)
                             eta[[j]] * sum(diag(G[[k]] %*% Wn[[j]] %*% Psi)), 0)) +
                           sum(diag(G[[k]]))) / n
    }
    if (!is.null(cs$M))
      a[["lambda"]] <- sum(diag(cs$M %*% solve(diag(N) - f0$theta[["lambda"]] * cs$M))) / N
    a[["sigma2"]] <- 1 / (2 * s2)
    corr <- solve(Sigma, a * n / N) / Tt
    if (cs$effects == "twoways") {
      # Lee and Yu (2010): the O(1/N) bias of the direct approach
      b <- setNames(numeric(length(est)), names(est))
      b[names(rho)] <- 1 / (1 - sum(rho))
      b[["sigma2"]] <- 1 / (2 * s2)
      corr <- corr + solve(Sigma, b) / N
    }
    expect_true(f$dynamic$bias$corrected, label = cs$name)
    expect_equal(c(f$theta, f$beta, sigma2 = f$sigma2), est + corr, tolerance = 1e-5,
                 label = cs$name)
    expect_equal(f$uncorrected$coefficients, coef(f0), label = cs$name)
    expect_equal(f$uncorrected$vcov, f0$vcov, label = cs$name)
    # standard errors and residuals at the corrected estimate
    estc <- c(f$theta, f$beta, sigma2 = f$sigma2)
    Vc <- solve(-numDeriv::hessian(function(p) as.numeric(ll(p)), estc))
    expect_equal(unname(sqrt(diag(f$vcov))), sqrt(diag(Vc)), tolerance = 1e-4, label = cs$name)
    r <- attr(ll(estc), "resid")
    later <- d$period > 1
    expect_equal(unname(residuals(f)[later]), r[cbind(d$unit, d$period - 1L)[later, ]],
                 tolerance = 1e-7, label = cs$name)
    expect_equal(unname(fitted(f) + residuals(f))[later], d$y[later])
  }
})

test_that("the corrected estimate removes most of the Nickell bias of tau on a simulated panel", {
  # four panels (N = 49, T = 10, a persistent process): the uncorrected tau
  # is well below its true value, the corrected one much nearer to it
  # (bench/dynamic-mc.R has the full Monte Carlo)
  side <- 7; N <- side^2
  g <- expand.grid(i = seq_len(side), j = seq_len(side))
  w <- outer(seq_len(N), seq_len(N), function(a, b)
    as.numeric(abs(g$i[a] - g$i[b]) + abs(g$j[a] - g$j[b]) == 1))
  w <- w / rowSums(w)
  taus <- vapply(1:4, function(r) {
    set.seed(100 + r)
    d <- pnam_simulate(N, 10, W = w, rho = 0.3, beta = 1, tau = 0.5, eta = 0.1)
    f <- pnam(y ~ x1, d, W = w, dynamic = TRUE, se = FALSE)
    c(f$uncorrected$coefficients[["tau"]], coef(f)[["tau"]])
  }, numeric(2))
  expect_lt(mean(taus[1, ]), 0.45)
  expect_lt(abs(mean(taus[2, ]) - 0.5), abs(mean(taus[1, ]) - 0.5) / 2)
})

test_that("estimated traces beyond the dense limit agree with the exact ones", {
  N <- 12
  w1 <- ring_network(N); w2 <- ring_network(N, 3)
  set.seed(5)
  d <- pnam_simulate(N, 6, W = list(a = w1, b = w2), rho = c(0.2, 0.1), beta = 1, tau = 0.4,
                     eta = c(0.1, 0.05))
  f <- pnam(y ~ x1, d, W = list(a = w1, b = w2), M = w1, dynamic = TRUE)
  op <- options(sorvane.vcov_dense_max = 5, sorvane.vcov_probes = 400)
  on.exit(options(op))
  fp <- pnam(y ~ x1, d, W = list(a = w1, b = w2), M = w1, dynamic = TRUE)
  acc <- fp$dynamic$bias$accuracy
  expect_identical(acc$probes, 400L)
  expect_true(all(abs(fp$dynamic$bias$shift - f$dynamic$bias$shift) <= 4 * acc$se + 1e-12))
  expect_gt(max(acc$se), 0)
  expect_match(paste(capture.output(print(fp)), collapse = "\n"),
               "traces by Hutchinson's estimator, 400 probes, Monte Carlo s.e.")
})

test_that("bias_correction: defaults where the theory gives one, refusals elsewhere", {
  N <- 8; Tp <- 5
  w <- ring_network(N)
  set.seed(2)
  d <- pnam_simulate(N, Tp, W = w, rho = 0.2, beta = 1, tau = 0.3, eta = 0.1)
  ws <- pnam_network(setNames(rep(list(w), Tp), seq_len(Tp)))
  run <- function(...) suppressWarnings(do.call(pnam, modifyList(
    list(formula = y ~ x1, data = d, W = w, dynamic = TRUE, se = FALSE), list(...))))
  defaults <- list(
    list(args = list(), corrected = TRUE, note = "bias-corrected \\(Yu, de Jong and Lee"),
    list(args = list(effects = "twoways"), corrected = TRUE, note = "Lee and Yu \\(2010\\)"),
    list(args = list(effects = "time"), corrected = FALSE, note = "period effects only"),
    list(args = list(effects = "pooled"), corrected = FALSE, note = "pooled dynamic fits"),
    list(args = list(bias_correction = FALSE), corrected = FALSE,
         note = "not bias-corrected \\(bias_correction = FALSE\\)"),
    list(args = list(W = ws), corrected = FALSE, note = "networks that change over time"),
    list(args = list(effects = "time", bias_correction = TRUE), corrected = TRUE,
         note = "O\\(1/N\\)")
  )
  for (cs in defaults) {
    f <- do.call(run, cs$args)
    lab <- deparse(cs$args)
    expect_identical(f$dynamic$bias_correction, cs$corrected, label = lab)
    expect_identical(!is.null(f$uncorrected), cs$corrected, label = lab)
    expect_match(paste(capture.output(print(f)), collapse = "\n"), cs$note, label = lab)
  }
  refusals <- list(
    list(args = list(effects = "pooled", bias_correction = TRUE), msg = "pooled dynamic fits"),
    list(args = list(W = ws, bias_correction = TRUE), msg = "same in every period"),
    list(args = list(M = w, effects = "twoways", bias_correction = TRUE),
         msg = "network errors with unit effects only"),
    list(args = list(dynamic = FALSE, bias_correction = TRUE), msg = "applies to dynamic fits"),
    list(args = list(bias_correction = NA), msg = "must be NULL \\(the default\\), TRUE or FALSE")
  )
  for (cs in refusals)
    expect_error(do.call(pnam, modifyList(list(formula = y ~ x1, data = d, W = w,
                                               dynamic = TRUE), cs$args)),
                 cs$msg, label = deparse(cs$args))
  # an explosive panel: the QML estimate is not stable, and it is kept (with
  # a warning when the correction is asked for)
  set.seed(2)
  N <- 20; Tp <- 8
  w <- ring_network(N, 2)
  y <- matrix(0, N, Tp); x <- matrix(rnorm(N * Tp), N); mu <- rnorm(N)
  y[, 1] <- rnorm(N) + mu
  for (t in 2:Tp)
    y[, t] <- solve(diag(N) - 0.3 * w, 0.9 * y[, t - 1] + 0.4 * w %*% y[, t - 1] + x[, t] +
                      mu + rnorm(N))
  d2 <- data.frame(id = rep(seq_len(N), Tp), t = rep(seq_len(Tp), each = N), y = c(y), x = c(x))
  f2 <- suppressWarnings(pnam(y ~ x, d2, W = w, dynamic = TRUE, se = FALSE))
  expect_false(f2$dynamic$bias$corrected)
  expect_match(f2$dynamic$bias$why, "not stable")
  expect_warning(expect_warning(
    pnam(y ~ x, d2, W = w, dynamic = TRUE, se = FALSE, bias_correction = TRUE),
    "bias correction is not applied.*not stable"), "estimated dynamic model is not stable")
  # a stable QML estimate whose correction (large at T = 3) is not stable:
  # the corrected estimate is reported, with both radii in a warning
  set.seed(6)
  d3 <- pnam_simulate(10, 4, W = ring_network(10), rho = 0.3, beta = 1, tau = 0.5, eta = 0.15)
  expect_warning(expect_warning(
    f3 <- pnam(y ~ x1, d3, W = ring_network(10), dynamic = TRUE, se = FALSE),
    "bias-corrected estimate is not stable.*for the QML estimate"),
    "estimated dynamic model is not stable")
  expect_true(f3$dynamic$bias$corrected)
  expect_false(f3$dynamic$stability$stable)
})
