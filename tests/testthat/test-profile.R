# Wald and profile-likelihood intervals, profiles and their plot.

test_that("profile limits of rho solve the native objective's LR equation", {
  set.seed(61)
  N <- 20; T <- 3
  w <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = 1)
  fit <- pnam(y ~ x1, data = d, W = w)
  fr <- fit$frame
  Wn <- list(kronecker(diag(T), w))
  ll <- function(r) -pnam_ll_fixed_find(fr$y, fr$X, Wn, N, T, r)
  cut <- qchisq(0.9, 1)
  g <- function(r) 2 * (fit$loglik - ll(r)) - cut
  est <- fit$theta[["rho"]]
  ref <- c(uniroot(g, c(fit$bounds$lower, est), tol = 1e-12)$root,
           uniroot(g, c(est, fit$bounds$upper), tol = 1e-12)$root)
  ci <- confint(fit, "rho", level = 0.9, method = "profile")
  expect_equal(unname(ci[1, ]), ref, tolerance = 1e-7)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(attr(ci, "method"), c(rho = "profile"))
})

test_that("with two nonlinear parameters the other is re-maximised at each endpoint", {
  set.seed(62)
  N <- 20; T <- 3
  w <- knn_fixture(N, 3); m <- knn_fixture(N, 2)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, M = m, lambda = 0.4)
  fit <- pnam(y ~ x1, data = d, W = w, M = m)
  fr <- fit$frame
  Wn <- list(kronecker(diag(T), w)); Mn <- kronecker(diag(T), m)
  prof <- function(rho = NULL, lambda = NULL) {
    f <- function(o) pnam_ll_fixed_error_find(fr$y, fr$X, Wn, N, T,
                                              if (is.null(rho)) o else rho, Mn,
                                              if (is.null(lambda)) o else lambda)
    b <- if (is.null(rho)) fit$bounds else fit$bounds
    i <- if (is.null(rho)) 1 else 2
    -optimize(f, c(b$lower[i], b$upper[i]), tol = 1e-10)$objective
  }
  ci <- confint(fit, c("rho", "lambda"), method = "profile")
  cut <- qchisq(0.95, 1)
  for (v in ci["rho", ]) expect_equal(2 * (fit$loglik - prof(rho = v)), cut, tolerance = 1e-5)
  for (v in ci["lambda", ]) expect_equal(2 * (fit$loglik - prof(lambda = v)), cut, tolerance = 1e-5)
  # the profile object and its drawing
  pr <- profile(fit, npoints = 7)
  expect_s3_class(pr, "profile.pnam")
  expect_equal(min(pr$rho$drop), 0, tolerance = 1e-6)
  expect_equal(pr$lambda$loglik[pr$lambda$value == fit$theta[["lambda"]]], fit$loglik,
               tolerance = 1e-8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, profile = TRUE, which = "rho", npoints = 5)
  expect_named(drawn, "rho")
  expect_error(plot(fit, profile = "yes"), "'profile' must be TRUE or FALSE")
})

test_that("Wald intervals, parameter selection and refusals", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit)
  expect_equal(ci[, 1], coef(fit) - qnorm(0.975) * se)
  expect_equal(ci[, 2], coef(fit) + qnorm(0.975) * se)
  expect_identical(rownames(confint(fit, 3:4)), c("x1", "x2"))
  expect_error(confint(fit, "beta"), "unknown coefficient")
  expect_error(confint(fit, 9), "'parm' positions")
  expect_error(confint(fit, level = 95), "'level'")
  expect_error(confint(fit, method = "boot"), "'method' must be one of")
  expect_error(profile(fit, which = "x1"), "nonlinear parameters")
})

test_that("a phi interval that reaches zero ends there, without a warning", {
  set.seed(3)
  N <- 15; T <- 3
  w <- matrix(runif(N * N), N); diag(w) <- 0; w <- w / rowSums(w)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, effects = "random", phi = 0.05)
  fit <- pnam(y ~ x1, data = d, W = w, effects = "random")
  expect_gt(fit$theta[["phi"]], 0)
  expect_no_warning(ci <- confint(fit, "phi", method = "profile"))
  expect_identical(ci[1, 1], 0)
  fr <- fit$frame
  Wn <- list(kronecker(diag(T), w))
  pl <- -optimize(function(r) pnam_ll_random_find(fr$y, fr$X, Wn, N, T, r, ci[1, 2]),
                  c(fit$bounds$lower[1], fit$bounds$upper[1]), tol = 1e-10)$objective
  expect_equal(2 * (fit$loglik - pl), qchisq(0.95, 1), tolerance = 1e-5)
})

test_that("tidy() and glance() give the coefficient table and fit statistics", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
              M = region_networks$trade, effects = "random")
  td <- tidy(fit, conf.int = TRUE)
  tab <- summary(fit)$coefficients
  expect_identical(td$term, rownames(tab))
  expect_equal(as.matrix(td[, c("estimate", "std.error", "statistic", "p.value")]), unname(tab),
               ignore_attr = TRUE)
  expect_identical(td$type, c("network", "variance", "network", rep("regression", 3)))
  expect_equal(td$conf.low, unname(confint(fit)[, 1]))
  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$logLik, fit$loglik)
  expect_equal(gl$BIC, BIC(fit))
  expect_identical(gl$effects, "random")
  expect_identical(gl$engine, fit$engine$name)
  expect_true(gl$error_network)
  expect_equal(gl$sigma2_mu, fit$theta[["phi"]] * fit$sigma2)
  # impacts in tidy form: the summary's tables stacked
  set.seed(4)
  im <- impacts(fit, R = 50)
  ti <- tidy(im, conf.int = TRUE)
  s <- summary(im)
  expect_identical(ti$effect, rep(c("direct", "indirect", "total"), each = 2))
  expect_equal(ti$std.error[ti$effect == "total"], unname(s$total[, "Std. Error"]))
  expect_equal(ti$conf.high[ti$effect == "direct"], unname(s$direct[, 6]))
  expect_true(all(is.na(tidy(impacts(fit))$std.error)))
})

test_that("profile limits of the model variants solve the dense engine's LR equation", {
  fx <- variant_fixture()
  for (nm in c("lee_yu_twoways", "error_only_time", "durbin", "pooled")) {
    fit <- fit_variant(variant_cases[[nm]], fx)
    expect_identical(fit$engine$name, "structured")
    par <- names(fit$theta)
    ci <- confint(fit, par, level = 0.5, method = "profile")
    ref <- engine_dense(fit$frame)$objective
    for (v in ci[1, ])
      expect_equal(2 * (fit$loglik + ref(v)), qchisq(0.5, 1), tolerance = 1e-5, info = nm)
    expect_identical(attr(ci, "method"), stats::setNames("profile", par))
    gl <- glance(fit)
    cs <- variant_cases[[nm]]
    expect_identical(gl$effects, if (is.null(cs$effects)) "fixed" else cs$effects, info = nm)
    expect_identical(gl$lee_yu, isTRUE(cs$lee_yu), info = nm)
    expect_identical(gl$durbin, !is.null(cs$durbin), info = nm)
    expect_identical(gl$nobs, as.integer(nobs(fit)), info = nm)
    expect_identical(tidy(fit)$term, names(coef(fit)), info = nm)
    expect_identical(gl$sigma2_mu, NA_real_, info = nm)
  }
})

test_that("profile limits of per-period and unbalanced fits solve the block engine's LR equation", {
  fx <- unbalanced_fixture()
  set.seed(72)
  db <- pnam_simulate(fx$N, fx$T, W = pnam_network(fx$ws), rho = 0.3, beta = c(1, -1),
                      M = fx$ws[[2]], lambda = 0.4)
  cases <- list(
    unbalanced_durbin = list(data = fx$d, durbin = ~ x1),
    unbalanced_random = list(data = fx$d, effects = "random"),
    per_period_errors = list(data = db, M = fx$ws[[2]]))
  for (nm in names(cases)) {
    fit <- do.call(pnam, c(list(y ~ x1 + x2, W = pnam_network(fx$ws)), cases[[nm]]))
    expect_identical(fit$engine$name, "block", info = nm)
    obj <- engine_block(fit$frame)$objective
    b <- fit$bounds
    par <- names(fit$theta)
    # the profile log-likelihood: the other parameter (if any) re-maximised
    # near the estimate (M has no negative real eigenvalue, so lambda is
    # searched far below 0, where its profile has a second mode)
    prof <- function(i, v) {
      if (length(par) == 1L) return(-obj(v))
      j <- setdiff(seq_along(par), i)
      f <- function(o) {
        th <- numeric(2)
        th[i] <- v
        th[j] <- o
        obj(th)
      }
      -optimize(f, c(max(b$lower[j], -1), min(b$upper[j], 50)), tol = 1e-10)$objective
    }
    ci <- confint(fit, par, level = 0.8, method = "profile")
    for (i in seq_along(par)) for (v in ci[par[i], ])
      expect_equal(2 * (fit$loglik - prof(i, v)), qchisq(0.8, 1), tolerance = 1e-5,
                   info = paste(nm, par[i]))
  }
})
