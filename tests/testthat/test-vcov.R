# Expected and robust covariances.  The expected information is checked
# against the information of the Gaussian model written from its definition,
# y* ~ N(S*^-1 X* beta, sigma2 S*^-1 Omega* S*^-T) on the panel the
# likelihood counts (the Lee-Yu transforms applied with orthonormal
# complements), with the derivatives of the mean and covariance taken
# numerically:  I_ij = m_i' V^-1 m_j + tr(V^-1 V_i V^-1 V_j) / 2.

gauss_information <- function(fit, Ftr = NULL) {
  fr <- fit$frame
  N <- fr$N; T <- fr$T
  n <- length(fr$y)
  if (is.null(Ftr)) Ftr <- diag(n)
  tr_net <- function(w) crossprod(Ftr, sorvane:::net_stacked(w, N, T, dense = TRUE) %*% Ftr)
  W <- lapply(fr$W, tr_net)
  M <- if (!is.null(fr$M)) tr_net(fr$M)
  X <- crossprod(Ftr, fr$X)
  m <- ncol(Ftr)
  K <- length(W)
  random <- fr$effects == "random"
  ru <- if (is.null(fr$row_unit)) rep(seq_len(N), T) else fr$row_unit
  ZZ <- outer(ru, ru, "==") + 0
  psi <- c(fit$theta, fit$beta, sigma2 = fit$sigma2)
  parts <- function(psi) {
    S <- diag(m)
    for (k in seq_len(K)) S <- S - psi[k] * W[[k]]
    Si <- solve(S)
    Om <- diag(m)
    if (!is.null(M)) { A <- diag(m) - psi[["lambda"]] * M; Om <- solve(crossprod(A)) }
    if (random) Om <- Om + psi[["phi"]] * ZZ
    list(mean = drop(Si %*% X %*% psi[names(fit$beta)]),
         V = psi[["sigma2"]] * Si %*% Om %*% t(Si))
  }
  Jm <- numDeriv::jacobian(function(p) parts(stats::setNames(p, names(psi)))$mean, psi)
  JV <- numDeriv::jacobian(function(p) as.vector(parts(stats::setNames(p, names(psi)))$V), psi)
  Vi <- solve(parts(psi)$V)
  q <- length(psi)
  info <- crossprod(Jm, Vi %*% Jm)
  dV <- lapply(seq_len(q), function(j) Vi %*% matrix(JV[, j], m, m))
  for (i in seq_len(q)) for (j in seq_len(q))
    info[i, j] <- info[i, j] + sum(dV[[i]] * t(dV[[j]])) / 2
  dimnames(info) <- list(names(psi), names(psi))
  info
}

# orthonormal complement of the constant in R^d
contrasts_of <- function(d) qr.Q(qr(cbind(1, diag(d))))[, -1L, drop = FALSE]

test_that("the expected information is the Gaussian information of every variant", {
  skip_if_not_installed("numDeriv")
  set.seed(41)
  N <- 6; T <- 3
  w1 <- rand_network(N); w2 <- rand_network(N, 0.5); m <- rand_network(N)
  ws <- lapply(seq_len(T), function(t) rand_network(N))
  d <- pnam_simulate(N, T, W = w1, rho = 0.3, beta = c(1, -1), effects = "random")
  FT <- kronecker(contrasts_of(T), diag(N))
  FN <- kronecker(diag(T), contrasts_of(N))
  cases <- list(
    list(what = "pooled, two networks", args = list(W = list(a = w1, b = w2), effects = "pooled")),
    list(what = "pooled, error network only", args = list(M = m, effects = "pooled")),
    list(what = "random effects", args = list(W = w1, effects = "random")),
    list(what = "random effects and error network", args = list(W = w1, M = m, effects = "random")),
    list(what = "unit effects, direct, error network", args = list(W = w1, M = m)),
    list(what = "unit effects, Lee-Yu, error network", args = list(W = w1, M = m, lee_yu = TRUE),
         Ftr = FT),
    list(what = "period effects, Lee-Yu", args = list(W = w1, effects = "time", lee_yu = TRUE),
         Ftr = FN),
    list(what = "networks per period, pooled", args = list(W = pnam_network(ws), effects = "pooled")),
    list(what = "networks per period, random effects (dense block)",
         args = list(W = pnam_network(ws), effects = "random")),
    # Durbin terms without a lag or error network (SLX): no filter at all
    list(what = "SLX, pooled", args = list(durbin = TRUE, durbin_W = w2, effects = "pooled")),
    list(what = "SLX, random effects", args = list(durbin = TRUE, durbin_W = w2, effects = "random")),
    list(what = "SLX, unit effects, Lee-Yu", args = list(durbin = TRUE, durbin_W = w2, lee_yu = TRUE),
         Ftr = FT)
  )
  for (cs in cases) {
    fit <- suppressWarnings(do.call(pnam, c(list(y ~ x1 + x2, d, vcov = "expected"), cs$args)))
    expect_equal(unclass(fit$vcov), solve(gauss_information(fit, cs$Ftr)),
                 tolerance = 1e-6, info = cs$what)
    expect_identical(fit$vcov_type, "expected")
  }
})

test_that("expected standard errors reproduce splm's spml() on Produc", {
  skip_if_not_installed("splm")
  skip_if_not_installed("plm")
  skip_if_not_installed("spdep")
  data("Produc", package = "plm", envir = environment())
  data("usaww", package = "splm", envir = environment())
  fm <- log(gsp) ~ log(pcap) + log(pc) + log(emp) + unemp
  lw <- spdep::mat2listw(usaww, style = "W")
  for (cs in list(list(lag = TRUE, err = "none", args = list(W = usaww)),
                  list(lag = FALSE, err = "b", args = list(M = usaww)))) {
    fit <- do.call(pnam, c(list(fm, Produc, index = c("state", "year"), vcov = "expected"),
                           cs$args))
    peer <- splm::spml(fm, Produc, index = c("state", "year"), listw = lw, model = "within",
                       effect = "individual", lag = cs$lag, spatial.error = cs$err,
                       Hess = FALSE, quiet = TRUE)
    expect_equal(unname(coef(fit)), unname(coef(peer)), tolerance = 1e-6)
    # splm inverts the full information but reports the coefficients'
    # covariance block-diagonally; its standard errors are the full ones
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(peer$vcov))),
                 tolerance = 1e-6)
  }
})

test_that("vcov types are threaded through summary(), vcov(), tidy() and confint()", {
  fx <- list(d = local({ set.seed(5); pnam_simulate(8, 4, W = rand_network(8), rho = 0.4,
                                                     beta = c(1, 2)) }))
  w <- local({ set.seed(6); rand_network(8) })
  fit <- pnam(y ~ x1 + x2, fx$d, W = w)
  fe <- pnam(y ~ x1 + x2, fx$d, W = w, vcov = "expected")
  expect_equal(vcov(fit, vcov = "expected"), vcov(fe))
  expect_equal(summary(fit, vcov = "expected")$coefficients, summary(fe)$coefficients)
  expect_equal(tidy(fit, vcov = "expected")$std.error, tidy(fe)$std.error)
  expect_equal(confint(fit, vcov = "expected"), confint(fe))
  expect_equal(vcov(fe, vcov = "observed"), vcov(fit), tolerance = 1e-8)
  expect_error(vcov(fit, vcov = "sandwich"), "'vcov' must be one of")
  expect_error(pnam(y ~ x1 + x2, fx$d, W = w, vcov = "expectd"), "'vcov' must be one of")
})

test_that("the sandwich reduces to the expected information at Gaussian moments", {
  set.seed(12)
  N <- 10; T <- 4
  w <- rand_network(N)
  d <- pnam_simulate(N, T, W = w, M = w, rho = 0.3, lambda = 0.2, beta = c(1, -1))
  rob <- function(fit, ...) sorvane:::vcov_robust(fit$frame, fit$engine, fit$theta, fit$beta,
                                                  fit$sigma2, ...)
  for (args in list(list(effects = "pooled"), list(effects = "time", lee_yu = TRUE),
                    list(effects = "twoways", lee_yu = TRUE, M = w))) {
    fit <- do.call(pnam, c(list(y ~ x1 + x2, d, W = w, vcov = "expected"), args))
    V <- rob(fit, mu3 = 0, mu4 = 3 * fit$sigma2^2)
    expect_equal(unname(unclass(V))[, ], unname(fit$vcov), tolerance = 1e-10)
  }
  # Durbin terms without any network coefficient (SLX)
  for (args in list(list(effects = "pooled"), list(lee_yu = TRUE))) {
    fit <- do.call(pnam, c(list(y ~ x1 + x2, d, durbin = TRUE, durbin_W = w, vcov = "expected"),
                           args))
    V <- rob(fit, mu3 = 0, mu4 = 3 * fit$sigma2^2)
    expect_equal(unname(unclass(V))[, ], unname(fit$vcov), tolerance = 1e-10)
  }
  # the direct approach with unit effects: the sandwich of its Lee-Yu twin,
  # whose rho and beta it shares (sigma2 is (T - 1)/T of theirs)
  dir <- pnam(y ~ x1 + x2, d, W = w, M = w)
  ly <- pnam(y ~ x1 + x2, d, W = w, M = w, lee_yu = TRUE, vcov = "expected")
  V <- rob(dir, mu3 = 0, mu4 = 3 * ly$sigma2^2)
  nm <- names(coef(dir))
  expect_equal(unname(V[1:length(nm), 1:length(nm)]), unname(ly$vcov[nm, nm]), tolerance = 1e-5)
  expect_equal(V["sigma2", "sigma2"], ly$vcov["sigma2", "sigma2"] * ((T - 1) / T)^2,
               tolerance = 1e-5)
  # refusals, before any fitting
  expect_error(pnam(y ~ x1 + x2, d, W = w, effects = "random", vcov = "robust"),
               "not available for random effects")
  expect_error(pnam(y ~ x1 + x2, d, W = w, effects = "twoways", vcov = "robust"),
               "lee_yu = TRUE")
})

test_that("the sandwich matches the simulated variance of the score under skewed errors", {
  # pooled lag model, chi-square(2) innovations (mu3 = 2 sigma^3,
  # mu4 = 9 sigma^4): the Monte-Carlo covariance of the score, computed
  # from its formula, against I + Delta implied by the package's sandwich
  set.seed(3)
  N <- 8; T <- 2; n <- N * T
  w <- rand_network(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, 2), effects = "pooled")
  fit <- pnam(y ~ x1 + x2, d, W = w, effects = "pooled", vcov = "expected")
  rho <- fit$theta[["rho"]]; beta <- fit$beta; s2 <- fit$sigma2
  X <- fit$frame$X
  Wn <- kronecker(diag(T), w)
  G <- Wn %*% solve(diag(n) - rho * Wn)
  GXb <- drop(G %*% X %*% beta)
  R <- 40000
  E <- matrix((stats::rchisq(n * R, 2) - 2) / 2 * sqrt(s2), n, R)
  GE <- G %*% E
  score <- rbind(rho = (colSums(GXb * E) + colSums(GE * E)) / s2 - sum(diag(G)),
                 crossprod(X, E) / s2,
                 sigma2 = colSums(E^2) / (2 * s2^2) - n / (2 * s2))
  J_sim <- stats::cov(t(score))
  V <- sorvane:::vcov_robust(fit$frame, fit$engine, fit$theta, beta, s2,
                             mu3 = 2 * s2^1.5, mu4 = 9 * s2^2)
  I <- solve(fit$vcov)
  J_pkg <- I %*% V %*% I
  expect_equal(unname(J_pkg), unname(J_sim), tolerance = 0.06)
  # and the Gaussian part alone is visibly wrong for these errors
  expect_gt(max(abs(I - J_sim) / sqrt(outer(diag(J_sim), diag(J_sim)))), 0.2)
})

test_that("fixed effects carry standard errors from their definition", {
  set.seed(8)
  N <- 7; T <- 5
  w <- rand_network(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = c(1, -1), effects = "twoways")
  fit <- pnam(y ~ x1 + x2, d, W = w, effects = "twoways")
  fr <- fit$frame
  e <- effects(fit)
  # unit levels: A r with A the unit-averaging matrix; their deviations
  # from the mean, (A - 1 1'A/N) r
  A <- kronecker(matrix(1 / T, 1, T), diag(N))
  Dv <- A - matrix(colMeans(A), N, N * T, byrow = TRUE)
  Dm <- cbind(rho = drop(kronecker(diag(T), w) %*% fr$y_raw), fr$X_raw)
  s2 <- fit$sigma2 * N * T / ((N - 1) * (T - 1))
  V <- vcov(fit)[colnames(Dm), colnames(Dm)]
  want <- sqrt(s2 * diag(tcrossprod(Dv)) + diag(Dv %*% Dm %*% V %*% t(Dv %*% Dm)))
  expect_equal(unname(e$se$unit), want, tolerance = 1e-10)
  # the levels a + mu_i: A r
  want <- sqrt(s2 * diag(tcrossprod(A)) + diag(A %*% Dm %*% V %*% t(A %*% Dm)))
  expect_equal(unname(e$se$unit_level), want, tolerance = 1e-10)
  expect_equal(names(e$se$period), names(e$period))
  expect_true(all(e$se$period > 0) && e$se$intercept > 0)
  # period effects under an error network that is not doubly stochastic:
  # the levels are the GLS fits L r, L = I_T x a1'a / a1'a1 (a1 = a 1), of
  # r = D c + (I_T x a^-1) eps
  m <- knn_fixture(N, 2)
  for (eff in c("time", "twoways")) {
    fit <- pnam(y ~ x1 + x2, d, W = w, M = m, effects = eff)
    fr <- fit$frame
    e <- effects(fit)
    a <- diag(N) - fit$theta[["lambda"]] * m
    a1 <- rowSums(a)
    L <- kronecker(diag(T), t(crossprod(a, a1)) / sum(a1^2))
    Om <- kronecker(diag(T), solve(crossprod(a)))
    Dm <- cbind(rho = drop(kronecker(diag(T), w) %*% fr$y_raw), fr$X_raw)
    s2 <- fit$sigma2 * N * T / (N * T - if (eff == "time") T else N + T - 1)
    V <- vcov(fit)[colnames(Dm), colnames(Dm)]
    lev <- function(L) sqrt(s2 * diag(L %*% Om %*% t(L)) + diag(L %*% Dm %*% V %*% t(L %*% Dm)))
    expect_equal(unname(e$se$period_level), lev(L), tolerance = 1e-10, info = eff)
    expect_equal(unname(e$se$period), lev(L - matrix(colMeans(L), T, N * T, byrow = TRUE)),
                 tolerance = 1e-10, info = eff)
    if (eff == "time")
      expect_equal(e$se$intercept, lev(matrix(colMeans(L), 1L)), tolerance = 1e-10)
  }
})

test_that("R-squared follows its stated definitions", {
  set.seed(9)
  N <- 8; T <- 4
  w <- rand_network(N)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = c(1, -1), effects = "pooled")
  fe <- pnam(y ~ x1 + x2, d, W = w)
  po <- pnam(y ~ x1 + x2, d, W = w, effects = "pooled")
  fr <- fe$frame
  expect_equal(glance(fe)$r.squared, 1 - sum(residuals(fe)^2) / sum(fr$y^2))
  expect_equal(glance(po)$r.squared, cor(d$y, fitted(po))^2)
  expect_match(paste(capture.output(summary(fe)), collapse = "\n"), "R-squared: .*within")
})

test_that("beyond the dense limit the traces come from Hutchinson's estimator", {
  set.seed(4)
  N <- 40; T <- 3
  w <- rand_network(N, 0.1)
  d <- pnam_simulate(N, T, W = w, M = w, rho = 0.4, lambda = 0.3, beta = c(1, -1))
  ex <- function(fit) sorvane:::vcov_expected(fit$frame, fit$engine, fit$theta, fit$beta,
                                              fit$sigma2)
  for (args in list(list(W = w, M = w), list(W = pnam_network(rep(list(w), T)),
                                              effects = "pooled"))) {
    fit <- do.call(pnam, c(list(y ~ x1 + x2, d, vcov = "expected"), args))
    old <- options(sorvane.vcov_dense_max = 10, sorvane.vcov_probes = 1000)
    V <- ex(fit)
    expect_error(sorvane:::vcov_robust(fit$frame, fit$engine, fit$theta, fit$beta, fit$sigma2),
                 "not estimated for blocks")
    options(old)
    expect_equal(sqrt(diag(V)), sqrt(diag(fit$vcov)), tolerance = 0.02)
  }
  fit <- pnam(y ~ x1 + x2, d, W = w, effects = "random")
  old <- options(sorvane.vcov_dense_max = 10)
  on.exit(options(old))
  expect_error(vcov(fit, vcov = "expected"), "sorvane.vcov_dense_max")
})

test_that("expected standard errors reproduce SDPDmod's on Cigar with unit effects", {
  skip_if_not_installed("SDPDmod")
  skip_if_not_installed("plm")
  data("Cigar", package = "plm", envir = environment())
  data("usa46", package = "SDPDmod", envir = environment())
  Cigar <- transform(Cigar, logc = log(sales), logp = log(price), logy = log(ndi))
  w <- usa46 / rowSums(usa46)
  dimnames(w) <- NULL
  # SDPDmod's period and two-way models lag the demeaned response; with the
  # effects concentrated out exactly those are other likelihoods, whose
  # expected information is refused (see the test below)
  kinds <- c(individual = "fixed")
  for (peer_eff in names(kinds)) {
    eff <- kinds[[peer_eff]]
    peer <- SDPDmod::SDPDm(logc ~ logp + logy, data = Cigar, W = w, index = c("state", "year"),
                           model = "sar", effect = peer_eff, incr = 0.01)
    fit <- pnam(logc ~ logp + logy, Cigar, index = c("state", "year"), W = w, effects = eff)
    # SDPDmod searches rho on a grid (of step 0.01 here, for speed): compare
    # the information at its estimates
    V <- sorvane:::vcov_expected(fit$frame, fit$engine, c(rho = unname(peer$rho)),
                                 stats::setNames(c(peer$coefficients), c("logp", "logy")),
                                 unname(peer$sige))
    expect_equal(unname(sqrt(diag(V))[1:3]), unname(c(peer$rho.se, peer$std)),
                 tolerance = 1e-6, info = eff)
  }
})

test_that("the expected information of exactly concentrated fixed effects: unit effects with static networks, refused elsewhere", {
  # the reference: the Gaussian information of the dummy-variable model
  # y ~ N(S^-1 (X beta + D c), sigma2 S^-1 (A'A)^-1 S^-T), the dummies
  # partialled out (the (theta, beta, sigma2) block of its inverse)
  dv_information_vcov <- function(fit, X, Wn, Mn, D) {
    th <- unname(fit$theta); b <- unname(fit$beta)
    cc <- qr.coef(qr(D), dv_loglik(th, fit$frame$y_raw, X, Wn, Mn, D)$dummies)
    psi <- c(th, b, cc, fit$sigma2)
    n <- nrow(X); nt <- length(th); p <- ncol(X)
    parts <- function(q) {
      S <- diag(n) - q[1] * Wn[[1]]
      A <- if (is.null(Mn)) diag(n) else diag(n) - q[2] * Mn
      Si <- solve(S); Ai <- solve(A)
      list(mean = drop(Si %*% (X %*% q[nt + seq_len(p)] + D %*% q[nt + p + seq_len(ncol(D))])),
           V = q[length(q)] * Si %*% Ai %*% t(Ai) %*% t(Si))
    }
    Jm <- numDeriv::jacobian(function(q) parts(q)$mean, psi)
    JV <- numDeriv::jacobian(function(q) as.vector(parts(q)$V), psi)
    Vi <- solve(parts(psi)$V)
    info <- crossprod(Jm, Vi %*% Jm)
    dV <- lapply(seq_along(psi), function(j) Vi %*% matrix(JV[, j], n, n))
    for (i in seq_along(psi)) for (j in seq_along(psi))
      info[i, j] <- info[i, j] + sum(dV[[i]] * t(dV[[j]])) / 2
    keep <- c(seq_len(nt + p), length(psi))
    solve(info)[keep, keep]
  }
  skip_if_not_installed("numDeriv")
  set.seed(3)
  N <- 8; T <- 3
  w <- knn_fixture(N, 3); m <- knn_fixture(N, 2)
  d <- pnam_simulate(N, T, W = w, M = m, rho = 0.4, lambda = 0.3, beta = c(1, -1))
  d <- d[order(d$period, d$unit), ]
  fit <- pnam(y ~ x1 + x2, d, W = w, M = m, vcov = "expected")
  V <- dv_information_vcov(fit, cbind(d$x1, d$x2), list(kronecker(diag(T), w)),
                           kronecker(diag(T), m), dummies_of("fixed", d$unit, d$period))
  expect_equal(unname(unclass(fit$vcov)), unname(V), tolerance = 1e-6)
  # elsewhere the blocks' data terms are not those of the dummy-variable
  # model (7-23% off in the standard errors on panels of 10 units)
  ws <- lapply(seq_len(T), function(t) knn_fixture(N, 3))
  keep <- matrix(TRUE, N, T); keep[2, 1] <- FALSE
  du <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), drop = keep)
  cases <- list(
    list(args = list(d, W = w, effects = "time"), msg = "period fixed effects.*lee_yu = TRUE"),
    list(args = list(d, W = w, M = m, effects = "twoways"), msg = "two-way fixed effects"),
    list(args = list(d, W = pnam_network(ws)), msg = "change over time or link periods"),
    list(args = list(du, W = w), msg = "unbalanced panel"))
  for (cs in cases) {
    f <- suppressWarnings(do.call(pnam, c(list(y ~ x1 + x2), cs$args)))
    expect_error(vcov(f, vcov = "expected"), cs$msg)
    expect_error(suppressWarnings(do.call(pnam, c(list(y ~ x1 + x2), cs$args, vcov = "expected"))),
                 "use vcov = \"observed\"")
  }
  # the Lee-Yu likelihood keeps its expected information
  expect_true(all(is.finite(vcov(pnam(y ~ x1 + x2, d, W = w, effects = "time", lee_yu = TRUE),
                                 vcov = "expected"))))
})
