# Log-likelihoods and profile objectives of the four model variants, checked
# against independent base-R computations of the concentrated Gaussian
# log-likelihood (determinant(), solve(), kronecker()).  Tolerances are
# relative, 1e-9 unless stated: the two sides differ in the order of their
# floating-point operations only.

ln2pi <- log(2 * pi)

# Minus the concentrated log-likelihood of S y = X beta + u, u ~ N(0, s2 Omega)
# at the GLS estimates of beta and s2, for n = length(y) = N*T.
neg_ll_r <- function(y, X, S, Omega) {
  n <- length(y)
  Oi <- solve(Omega)
  Sy <- S %*% y
  beta <- solve(t(X) %*% Oi %*% X, t(X) %*% Oi %*% Sy)
  v <- Sy - X %*% beta
  s2 <- drop(t(v) %*% Oi %*% v) / n
  (n / 2) * (ln2pi + log(s2) + 1) + 0.5 * logdet_r(Omega) - logdet_r(S)
}
obj_fixed_r <- function(y, X, W, rho) {
  neg_ll_r(y, X, filter_r(W, rho), diag(length(y)))
}
obj_random_r <- function(y, X, W, N, T, rho, phi) {
  neg_ll_r(y, X, filter_r(W, rho), kronecker(diag(T) + phi, diag(N)))
}
obj_random_error_r <- function(y, X, W, N, T, rho, phi, M, lambda) {
  Bi <- solve(diag(N * T) - lambda * M)
  neg_ll_r(y, X, filter_r(W, rho),
           phi * kronecker(matrix(1, T, T), diag(N)) + Bi %*% t(Bi))
}
# The SAR-lag model with SAR errors, concentrated: whiten with A = I - lambda M
# and regress A S y on A X by least squares.
obj_fixed_error_r <- function(y, X, W, rho, M, lambda) {
  n <- length(y)
  S <- filter_r(W, rho)
  A <- diag(n) - lambda * M
  e <- lm.fit(A %*% X, A %*% S %*% y)$residuals
  s2 <- sum(e^2) / n
  (n / 2) * (ln2pi + log(s2) + 1) - logdet_r(A) - logdet_r(S)
}

lik_data <- function(N = 6, T = 3, seed = 41) {
  set.seed(seed)
  d <- sim_panel(N, T, rho = 0.3, lambda = 0.4)
  d$W2 <- panel_network(rand_network(N), T)
  d$Wl <- list(d$W, d$W2)
  d
}

test_that("the profile objectives are the concentrated negative log-likelihoods", {
  d <- lik_data()
  for (rho in list(c(0, 0), c(0.3, -0.2), c(0.6, 0.25))) {
    expect_equal(pnam_ll_fixed_find(d$y, d$X, d$Wl, d$N, d$T, rho),
                 obj_fixed_r(d$y, d$X, d$Wl, rho), tolerance = 1e-9)
    for (phi in c(0, 0.5, 3)) {
      expect_equal(pnam_ll_random_find(d$y, d$X, d$Wl, d$N, d$T, rho, phi),
                   obj_random_r(d$y, d$X, d$Wl, d$N, d$T, rho, phi), tolerance = 1e-9)
    }
    for (lambda in c(0, 0.4, -0.5)) {
      expect_equal(pnam_ll_fixed_error_find(d$y, d$X, d$Wl, d$N, d$T, rho, d$M, lambda),
                   obj_fixed_error_r(d$y, d$X, d$Wl, rho, d$M, lambda), tolerance = 1e-9)
      expect_equal(pnam_ll_random_error_find(d$y, d$X, d$Wl, d$N, d$T, rho, 0.7, d$M, lambda),
                   obj_random_error_r(d$y, d$X, d$Wl, d$N, d$T, rho, 0.7, d$M, lambda),
                   tolerance = 1e-9)
    }
  }
})

test_that("each log-likelihood at the GLS estimates is minus its profile objective", {
  d <- lik_data()
  rho <- c(0.35, -0.1); phi <- 0.6; lambda <- 0.45
  N <- d$N; T <- d$T; n <- d$n
  S <- netfilter(d$Wl, rho)

  b <- gls_compute_beta(S, S, d$X, d$y, FALSE)
  v <- gls_compute_v(S, b, d$X, d$y)
  s2 <- gls_compute_sigma2(v, S, FALSE)
  expect_equal(pnam_ll_fixed(S, s2, v, N, T),
               -pnam_ll_fixed_find(d$y, d$X, d$Wl, N, T, rho), tolerance = 1e-12)

  Oi <- inv_omega(phi, N, T)
  b <- gls_compute_beta(S, Oi, d$X, d$y, TRUE)
  v <- gls_compute_v(S, b, d$X, d$y)
  s2 <- gls_compute_sigma2(v, Oi, TRUE)
  expect_equal(pnam_ll_random(S, s2, v, N, T, phi),
               -pnam_ll_random_find(d$y, d$X, d$Wl, N, T, rho, phi), tolerance = 1e-12)

  # network errors: the variance estimate is e'e / n, the maximum-likelihood one
  B <- create_B(d$M, lambda)
  L <- create_LAMBDA(B)
  b <- gls_compute_beta_error(S, L, d$X, d$y)
  e <- gls_compute_e(S, b, B, d$X, d$y)
  s2 <- sum(e^2) / n
  expect_equal(gls_compute_sigma2_error(gls_compute_v(S, b, d$X, d$y), L), s2, tolerance = 1e-12)
  expect_equal(pnam_ll_fixed_error(S, B, s2, e, N, T),
               -pnam_ll_fixed_error_find(d$y, d$X, d$Wl, N, T, rho, d$M, lambda), tolerance = 1e-12)

  Om <- omega_error(phi, N, T, d$M, lambda)
  Oi <- solve(Om)
  b <- gls_compute_beta(S, Oi, d$X, d$y, TRUE)
  v <- gls_compute_v(S, b, d$X, d$y)
  s2 <- gls_compute_sigma2(v, Oi, TRUE)
  expect_equal(pnam_ll_random_error(S, s2, v, Om, N, T),
               -pnam_ll_random_error_find(d$y, d$X, d$Wl, N, T, rho, phi, d$M, lambda),
               tolerance = 1e-10)
})

test_that("the log-likelihoods at given parameters follow their formulas", {
  set.seed(42)
  N <- 3; T <- 2; n <- 6
  S <- diag(n) - 0.2 * panel_network(rand_network(N), T)
  v <- rnorm(n); s2 <- 0.7
  base <- -n / 2 * ln2pi - n / 2 * log(s2) + logdet_r(S)
  expect_equal(pnam_ll_fixed(S, s2, v, N, T), base - sum(v^2) / (2 * s2), tolerance = 1e-12)
  Om <- kronecker(diag(T) + 0.5, diag(N))
  expect_equal(pnam_ll_random(S, s2, v, N, T, 0.5),
               base - 0.5 * logdet_r(Om) - drop(t(v) %*% solve(Om) %*% v) / (2 * s2),
               tolerance = 1e-12)
  B <- solve(diag(n) - 0.3 * panel_network(rand_network(N), T))
  expect_equal(pnam_ll_fixed_error(S, B, s2, v, N, T),
               base - logdet_r(B) - sum(v^2) / (2 * s2), tolerance = 1e-12)
  # B = 2 I: ln|det(inv(B))| = n ln 0.5
  expect_equal(pnam_ll_fixed_error(S, 2 * diag(n), s2, v, N, T) - pnam_ll_fixed(S, s2, v, N, T),
               n * log(0.5), tolerance = 1e-12)
  # e of any length: only its sum of squares enters
  expect_equal(pnam_ll_fixed_error(S, diag(n), s2, c(3, 4), N, T),
               base - 25 / (2 * s2), tolerance = 1e-12)
  Om <- B %*% t(B) + 0.4 * kronecker(matrix(1, T, T), diag(N))
  expect_equal(pnam_ll_random_error(S, s2, v, Om, N, T),
               base - 0.5 * logdet_r(Om) - drop(t(v) %*% solve(Om) %*% v) / (2 * s2),
               tolerance = 1e-12)
  # N and T enter h = -N*T/2 as given
  expect_equal(pnam_ll_fixed(S, s2, v, 2.5, 2) - pnam_ll_fixed(S, s2, v, 2, 2),
               -0.5 * (ln2pi + log(s2)), tolerance = 1e-12)
})

test_that("rho = 0 leaves the plain regression's likelihood", {
  d <- lik_data()
  s2 <- mean(lm.fit(d$X, d$y)$residuals^2)
  expect_equal(pnam_ll_fixed_find(d$y, d$X, list(d$W), d$N, d$T, 0),
               (d$n / 2) * (ln2pi + log(s2) + 1), tolerance = 1e-12)
})

test_that("singular filters, NaN filters and zero residuals", {
  pair <- matrix(c(0, 1, 1, 0), 2)
  S <- netfilter(list(pair), 1)                # rows (1, -1), (-1, 1)
  X <- matrix(c(1, 2), 2); y <- c(1, 3)
  expect_identical(pnam_ll_fixed(S, 1, c(1, 2), 1, 2), -Inf)
  expect_identical(pnam_ll_fixed_find(y, X, list(pair), 1, 2, 1), Inf)
  expect_identical(pnam_ll_random(S, 1, c(1, 2), 1, 2, 0.5), -Inf)
  expect_identical(pnam_ll_random_find(y, X, list(pair), 1, 2, 1, 0.5), Inf)
  # a filter holding NaN: NaN, no error (a triangular matrix's log-determinant
  # reads its diagonal only, so the NaN sits in a full matrix here)
  Sn <- matrix(c(1, 0.5, NaN, 1), 2)
  expect_identical(pnam_ll_fixed(Sn, 1, c(1, 2), 1, 2), NaN)
  expect_identical(pnam_ll_random(Sn, 1, c(1, 2), 1, 2, 0.5), NaN)
  expect_identical(pnam_ll_fixed_error(Sn, diag(2), 1, c(1, 2), 1, 2), NaN)
  expect_identical(pnam_ll_random_error(Sn, 1, c(1, 2), diag(2), 1, 2), NaN)
  out <- console_text(pnam_ll_fixed_find(y, X, list(pair), 1, 2, NaN))
  expect_true(is.nan(out$value))
  # a residual of zeros: sigma2 = 0 and NaN
  expect_true(is.nan(pnam_ll_fixed_find(rep(3, 4), matrix(1, 4, 1), list(diag(4)), 2, 2, 0)))
  expect_true(is.nan(pnam_ll_random_find(rep(3, 4), matrix(1, 4, 1), list(diag(4)), 2, 2, 0, 0.5)))
  # sigma2 of zero or less: NaN
  for (s2 in c(0, -1)) {
    expect_identical(pnam_ll_fixed(diag(2), s2, c(1, 2), 1, 2), NaN)
    expect_identical(pnam_ll_random(diag(2), s2, c(1, 2), 1, 2, 0.5), NaN)
    expect_identical(pnam_ll_fixed_error(diag(2), diag(2), s2, c(1, 2), 1, 2), NaN)
    expect_identical(pnam_ll_random_error(diag(2), s2, c(1, 2), diag(2), 1, 2), NaN)
  }
})

test_that("phi = 0 and lambda = 0 reduce every variant to fixed effects", {
  d <- lik_data()
  rho <- c(0.2, 0.1)
  S <- netfilter(d$Wl, rho)
  v <- rnorm(d$n)
  fixed <- pnam_ll_fixed(S, 0.8, v, d$N, d$T)
  expect_equal(pnam_ll_random(S, 0.8, v, d$N, d$T, 0), fixed, tolerance = 1e-12)
  expect_equal(pnam_ll_fixed_error(S, diag(d$n), 0.8, v, d$N, d$T), fixed, tolerance = 1e-12)
  expect_equal(pnam_ll_random_error(S, 0.8, v, diag(d$n), d$N, d$T), fixed, tolerance = 1e-12)
  find <- pnam_ll_fixed_find(d$y, d$X, d$Wl, d$N, d$T, rho)
  expect_equal(pnam_ll_random_find(d$y, d$X, d$Wl, d$N, d$T, rho, 0), find, tolerance = 1e-12)
  expect_equal(pnam_ll_fixed_error_find(d$y, d$X, d$Wl, d$N, d$T, rho, d$M, 0), find,
               tolerance = 1e-12)
  expect_equal(pnam_ll_random_error_find(d$y, d$X, d$Wl, d$N, d$T, rho, 0, d$M, 0), find,
               tolerance = 1e-12)
  # lambda = 0: the network-error covariance is the random-effects one
  expect_equal(pnam_ll_random_error(S, 0.8, v, omega_error(0.6, d$N, d$T, d$M, 0), d$N, d$T),
               pnam_ll_random(S, 0.8, v, d$N, d$T, 0.6), tolerance = 1e-12)
  expect_equal(pnam_ll_random_error(S, 0.8, v, kronecker(diag(d$T) + 0.6, diag(d$N)), d$N, d$T),
               pnam_ll_random(S, 0.8, v, d$N, d$T, 0.6), tolerance = 1e-12)
  expect_equal(pnam_ll_random_error_find(d$y, d$X, d$Wl, d$N, d$T, rho, 0.6, d$M, 0),
               pnam_ll_random_find(d$y, d$X, d$Wl, d$N, d$T, rho, 0.6), tolerance = 1e-10)
})

test_that("random effects: fractional T and the determinant term", {
  set.seed(43)
  v <- rnorm(4); s2 <- 1.1
  # T = 2.5: the determinant uses 1 + 2.5, Omega_inv has 2 x 2 period blocks
  Oi <- kronecker(diag(2) - (1 / 3.5) * matrix(1, 2, 2), diag(2))
  h <- -2 * 2.5 / 2
  expect_equal(pnam_ll_random(diag(4), s2, v, 2, 2.5, 1),
               -0.5 * log(3.5^2) + h * ln2pi + h * log(s2) - drop(t(v) %*% Oi %*% v) / (2 * s2),
               tolerance = 1e-12)
  # N = 2, T = 3, phi = 1: ld_O = ln 16
  v <- rnorm(6)
  expect_equal(pnam_ll_random(diag(6), s2, v, 2, 3, 1) - pnam_ll_random(diag(6), s2, v, 2, 3, 0),
               -0.5 * log(16) - drop(t(v) %*% (inv_omega(1, 2, 3) - diag(6)) %*% v) / (2 * s2),
               tolerance = 1e-12)
  # a negative base stays as written: ln(pow(-1, 3)) is NaN, ln(pow(-1, 2)) is 0
  expect_identical(pnam_ll_random(diag(6), s2, v, 3, 2, -1), NaN)
  v4 <- rnorm(4)
  q <- drop(t(v4) %*% inv_omega(-1, 2, 2) %*% v4)
  expect_equal(pnam_ll_random(diag(4), s2, v4, 2, 2, -1),
               -2 * ln2pi - 2 * log(s2) - q / (2 * s2), tolerance = 1e-12)
})

test_that("the determinant term stays finite where its power overflows", {
  # N = 1100, T = 2, phi = 0.5: (1 + T phi)^N = 2^1100 overflows
  set.seed(44)
  N <- 1100; T <- 2; n <- N * T
  v <- rnorm(n); s2 <- 1.3
  q <- sum(v^2) - 0.25 * sum((v[1:N] + v[N + 1:N])^2)      # v' inv(Omega) v
  h <- -N * T / 2
  ll <- pnam_ll_random(matrix(1), s2, v, N, T, 0.5)
  expect_true(is.finite(ll))
  expect_equal(ll, -0.5 * N * log(2) + h * ln2pi + h * log(s2) - q / (2 * s2), tolerance = 1e-12)
  # overflow and underflow in the profile objective, on small panels
  for (cs in list(c(N = 60, T = 3, phi = 1e5),       # (3e5 + 1)^60 overflows
                  c(N = 90, T = 2, phi = -0.4999))) {  # (2e-4)^90 underflows
    N <- cs[["N"]]; T <- cs[["T"]]; phi <- cs[["phi"]]
    expect_true(!is.finite(det_omega(phi, N, T)) || det_omega(phi, N, T) == 0)
    set.seed(45)
    w <- panel_network(rand_network(N), T)
    X <- cbind(1, rnorm(N * T)); y <- rnorm(N * T)
    f <- pnam_ll_random_find(y, X, list(w), N, T, 0.2, phi)
    expect_true(is.finite(f))
    expect_equal(f, obj_random_r(y, X, list(w), N, T, 0.2, phi), tolerance = 1e-8)
  }
})

test_that("likelihood failures", {
  not_square_ld <- "log_det(): given matrix must be square sized"
  not_square_inv <- "inv(): given matrix must be square sized"
  zero_row <- diag(3); zero_row[2, ] <- 0
  cases <- list(
    list(quote(pnam_ll_fixed(matrix(1, 3, 4), 1, 1:3, 1, 3)), not_square_ld),
    list(quote(pnam_ll_random(diag(6), 1, 1:5, 2, 3, 1)), mult_error("1x5", "6x6")),
    list(quote(pnam_ll_random(matrix(1, 3, 4), 1, 1:5, 2, 3, 1)), not_square_ld),
    list(quote(pnam_ll_fixed_error(diag(3), zero_row, 1, 1:3, 1, 3)), "inv(): matrix is singular"),
    list(quote(pnam_ll_fixed_error(diag(3), matrix(1, 3, 4), 1, 1:3, 1, 3)), not_square_inv),
    list(quote(pnam_ll_fixed_error(matrix(1, 3, 4), matrix(1, 3, 4), 1, 1:3, 1, 3)), not_square_ld),
    # the inverse of Omega comes first of all
    list(quote(pnam_ll_random_error(matrix(1, 3, 4), 1, 1:5, matrix(1, 4, 5), 2, 2)), not_square_inv),
    list(quote(pnam_ll_random_error(matrix(1, 3, 4), 1, 1:5, matrix(0, 4, 4), 2, 2)),
         "inv(): matrix is singular"),
    list(quote(pnam_ll_random_error(matrix(1, 3, 4), 1, 1:5, diag(4), 2, 2)), not_square_ld),
    list(quote(pnam_ll_random_error(diag(4), 1, 1:5, diag(4), 2, 2)), mult_error("1x5", "4x4")),
    # the profile objectives pass their steps' errors on
    list(quote(pnam_ll_fixed_find(1:4, matrix(1, 4, 1), list(diag(3)), 2, 2, 0)), mult_error("1x4", "3x3")),
    list(quote(pnam_ll_fixed_find(1:4, matrix(1, 4, 2), list(diag(3)), 2, 2, 0)), mult_error("3x3", "4x1")),
    list(quote(pnam_ll_fixed_error_find(1:2, matrix(1, 2, 1), list(diag(2)), 1, 2, 0,
                                        matrix(c(0, 1, 1, 0), 2), 1)), "inv(): matrix is singular"),
    list(quote(pnam_ll_random_error_find(1:6, matrix(1, 6, 1), list(diag(6)), 2, 3, 0, 1, diag(4), 0.5)),
         "addition: incompatible matrix dimensions: 6x6 and 4x4"),
    list(quote(pnam_ll_random_find(1:6, matrix(1, 6, 1), list(diag(4)), 2, 3, 0, 1)),
         mult_error("1x6", "4x4"))
  )
  for (cs in cases) expect_cpp_error(eval(cs[[1]]), cs[[2]])
})

test_that("the network-error objective is minimised at the maximum-likelihood point", {
  set.seed(46)
  d <- sim_panel(N = 40, T = 4, rho = 0.3, lambda = 0.5)
  Wl <- list(d$W)
  lib <- function(p) pnam_ll_fixed_error_find(d$y, d$X, Wl, d$N, d$T, p[1], d$M, p[2])
  ref <- function(p) obj_fixed_error_r(d$y, d$X, Wl, p[1], d$M, p[2])
  # the same function of (rho, lambda) ...
  for (p in list(c(0, 0), c(0.3, 0.5), c(-0.4, 0.7), c(0.8, -0.6))) {
    expect_equal(lib(p), ref(p), tolerance = 1e-9)
  }
  # ... so the same optimum
  ctl <- list(factr = 1e3, pgtol = 0)
  fit_lib <- optim(c(0, 0), lib, method = "L-BFGS-B", lower = -0.9, upper = 0.9, control = ctl)
  fit_ref <- optim(c(0, 0), ref, method = "L-BFGS-B", lower = -0.9, upper = 0.9, control = ctl)
  expect_identical(fit_lib$convergence, 0L)
  expect_equal(fit_lib$par, fit_ref$par, tolerance = 1e-3)
  expect_equal(fit_lib$value, fit_ref$value, tolerance = 1e-9)
  expect_true(all(abs(fit_lib$par) < 0.9))
})
