# Agreement with established implementations where the models coincide.
#
# The fixed-effects models are fitted by the peers on the within-transformed
# stacked panel that pnam_frame() builds, with the stacked network
# kron(I_T, w); their log-likelihoods then count the same n = N*T
# observations and the same log-determinants as pnam().

peer_panel <- function(seed, N, T, W, ...) {
  set.seed(seed)
  pnam_simulate(N, T, W = W, ...)
}

test_that("the fixed-effects lag model agrees with spatialreg::lagsarlm", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  N <- 30; T <- 4
  set.seed(21)
  w <- knn_fixture(N)
  d <- peer_panel(22, N, T, W = w, rho = 0.4, beta = c(1, -0.5))
  fit <- pnam(y ~ x1 + x2, d, W = w, engine = "dense")
  fr <- pnam_frame(y ~ x1 + x2, d, W = w)
  lw <- spdep::mat2listw(kronecker(diag(T), w), style = "W")
  peer <- spatialreg::lagsarlm(y ~ x1 + x2 - 1, data = data.frame(y = fr$y, fr$X),
                               listw = lw, method = "eigen")
  expect_equal(fit$theta[["rho"]], unname(peer$rho), tolerance = 1e-4)
  expect_equal(fit$loglik, as.numeric(logLik(peer)), tolerance = 1e-4)
  expect_equal(fit$beta, coef(peer)[c("x1", "x2")], tolerance = 1e-4)
  expect_equal(fit$sigma2, peer$s2, tolerance = 1e-4)
  # the same fit through the structured engine, when it runs (auto)
  auto <- pnam(y ~ x1 + x2, d, W = spdep::mat2listw(w, style = "W"))
  expect_equal(auto$theta[["rho"]], unname(peer$rho), tolerance = 1e-4)
  expect_equal(auto$loglik, as.numeric(logLik(peer)), tolerance = 1e-4)
})

test_that("the fixed-effects model with network errors agrees with spatialreg::sacsarlm", {
  skip_if_not_installed("spatialreg")
  skip_if_not_installed("spdep")
  N <- 30; T <- 4
  set.seed(23)
  w <- knn_fixture(N)
  m <- knn_fixture(N, 3)
  d <- peer_panel(24, N, T, W = w, rho = 0.3, beta = c(1, -0.5), M = m, lambda = 0.5)
  fit <- pnam(y ~ x1 + x2, d, W = w, M = m, engine = "dense")
  fr <- pnam_frame(y ~ x1 + x2, d, W = w, M = m)
  peer <- spatialreg::sacsarlm(y ~ x1 + x2 - 1, data = data.frame(y = fr$y, fr$X),
                               listw = spdep::mat2listw(kronecker(diag(T), w), style = "W"),
                               listw2 = spdep::mat2listw(kronecker(diag(T), m), style = "W"),
                               method = "eigen")
  # both maximise the same likelihood of (rho, lambda) with beta and sigma2
  # profiled out; the optimisers stop at different tolerances, so the
  # estimates are compared to 1e-4 (they agree to about 1e-9 here)
  expect_equal(fit$theta[["rho"]], unname(peer$rho), tolerance = 1e-4)
  expect_equal(fit$theta[["lambda"]], unname(peer$lambda), tolerance = 1e-4)
  expect_equal(fit$loglik, as.numeric(logLik(peer)), tolerance = 1e-6)
  expect_equal(fit$beta, coef(peer)[c("x1", "x2")], tolerance = 1e-4)
  expect_gte(fit$loglik, as.numeric(logLik(peer)) - 1e-8)
})

test_that("two lag networks agree with sna::lnam, standard errors included", {
  skip_if_not_installed("sna")
  N <- 25; T <- 4; n <- N * T
  set.seed(25)
  w1 <- knn_fixture(N, 2)
  w2 <- knn_fixture(N, 5)
  d <- peer_panel(26, N, T, W = list(w1, w2), rho = c(0.3, 0.3), beta = c(1, -1))
  fit <- pnam(y ~ x1 + x2, d, W = list(a = w1, b = w2), engine = "dense")
  fr <- pnam_frame(y ~ x1 + x2, d, W = list(a = w1, b = w2))
  W1 <- array(0, c(2, n, n))
  W1[1, , ] <- kronecker(diag(T), w1)
  W1[2, , ] <- kronecker(diag(T), w2)
  # lnam: y = sum_k rho1_k W1_k y + X beta + e, the same Gaussian likelihood,
  # maximised jointly in all parameters by BFGS until the deviance changes by
  # less than 1e-10; its estimates agree to about 1e-6 here, compared to 1e-4
  peer <- sna::lnam(fr$y, fr$X, W1 = W1)
  expect_equal(unname(fit$theta), unname(peer$rho1), tolerance = 1e-4)
  expect_equal(unname(fit$beta), as.numeric(peer$beta), tolerance = 1e-4)
  expect_equal(fit$loglik, as.numeric(peer$lnlik.model), tolerance = 1e-6)
  expect_equal(fit$sigma2, as.numeric(peer$sigma)^2, tolerance = 1e-4)
  # lnam's standard errors invert its information matrix at the estimate;
  # ours invert the numerical Hessian: they agree to about 1e-5 here
  se <- sqrt(diag(vcov(fit)))
  expect_equal(unname(se), as.numeric(c(peer$rho1.se, peer$beta.se)), tolerance = 1e-3)
})

test_that("dynamic fits with unit effects agree with SDPDmod::SDPDm (dynamic, LYtrans)", {
  skip_if_not_installed("SDPDmod")
  skip_if_not_installed("plm")
  # SDPDm(dynamic = TRUE, LYtrans = TRUE, effect = "individual") drops the
  # first period, adds y[t-1] and W y[t-1] as regressors, demeans by unit
  # (the direct approach: LYtrans transforms nothing here) and maximises
  # -(N T/2) ln(2 pi sigma2) + T ln|S| - e'e / (2 sigma2), T = periods - 1;
  # LYtrans only adds the correction of Yu, de Jong and Lee (2008),
  # theta + Sigma^-1 a / T with Sigma its expected information treating the
  # lags as given. Its rho is searched by optimize() against ln|I - rho W|
  # read off a table (step 0.001, spline from step 0.01 here): a step
  # function, whose local minima leave rho up to about 5e-3 off (4.3e-3 on
  # Cigar with the default step). Everything else is compared exactly at
  # its rho.
  N <- 20; T <- 9
  set.seed(41)
  w <- knn_fixture(N)
  d <- peer_panel(42, N, T, W = w, rho = 0.3, beta = c(1, -0.5), tau = 0.5, eta = 0.1)
  peer <- suppressMessages(SDPDmod::SDPDm(y ~ x1 + x2, data = d, W = w,
                                          index = c("unit", "period"), model = "sar",
                                          effect = "individual", dynamic = TRUE,
                                          LYtrans = TRUE, incr = 0.01))
  nm <- c("tau", "eta", "x1", "x2")
  fit0 <- pnam(y ~ x1 + x2, d, W = w, effects = "fixed", dynamic = TRUE,
               bias_correction = FALSE)
  # the same likelihood: beta and sigma2 given rho are SDPDm's exactly
  b_peer <- stats::setNames(c(peer$coefficients), nm)
  g <- fit0$engine$gls(peer$rho[[1]])
  expect_equal(g$beta[nm], b_peer, tolerance = 1e-8)
  expect_equal(sum(g$residuals^2) / nobs(fit0), peer$sige[[1]], tolerance = 1e-8)
  # pnam maximises it exactly; SDPDm's tabulated log-determinant costs rho
  ll_peer <- fit0$engine$loglik(peer$rho[[1]], unname(b_peer[names(fit0$beta)]), peer$sige[[1]])
  expect_gte(fit0$loglik, ll_peer - 1e-8)
  expect_lt(abs(fit0$theta[["rho"]] - peer$rho[[1]]), 6e-3)
  expect_equal(fit0$coefficients[nm], b_peer, tolerance = 0.02)

  # the correction: SDPDm's formula is pnam's with the expected information;
  # applied at SDPDm's estimate it reproduces SDPDm's corrected estimate
  at <- fit0
  at$theta <- c(rho = peer$rho[[1]])
  at$beta <- b_peer[names(fit0$beta)]
  at$coefficients <- c(at$theta, at$beta)
  at$sigma2 <- peer$sige[[1]]
  at$vcov <- sorvane:::vcov_expected(at$frame, at$engine, at$theta, at$beta, at$sigma2)
  at$vcov_type <- "expected"
  cor_at <- sorvane:::dynamic_bias_correct(at, sorvane:::dynamic_bias_plan(at$frame, NULL),
                                           se = FALSE)
  expect_equal(cor_at$coefficients[c("rho", nm)],
               c(rho = peer$rho1[[1]], stats::setNames(c(peer$coefficients1), nm)),
               tolerance = 1e-8)
  expect_equal(cor_at$sigma2, peer$sige1[[1]], tolerance = 1e-8)
  # and the public fit: its shift theta_c - theta_hat is SDPDm's up to the
  # shift's change with the estimate
  fite <- pnam(y ~ x1 + x2, d, W = w, effects = "fixed", dynamic = TRUE, vcov = "expected")
  shift <- fite$coefficients[c("rho", nm)] - fite$uncorrected$coefficients[c("rho", nm)]
  shift_peer <- c(peer$rho1 - peer$rho, c(peer$coefficients1 - peer$coefficients))
  expect_equal(unname(shift), unname(shift_peer), tolerance = 0.02)
  expect_equal(fite$uncorrected$coefficients, fit0$coefficients, tolerance = 1e-10)
})
