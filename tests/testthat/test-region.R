# The region of one network's coefficient at every size, the tolerance that
# decides re-normalisation on unbalanced panels, and linearly dependent
# networks.

# A network whose links only run downstream: strictly upper triangular,
# eigenvalues all 0.  `reach` downstream neighbours, row-normalised.
rg_nilpotent <- function(N, reach = 3) {
  w <- matrix(0, N, N)
  for (i in seq_len(N - 1L)) {
    j <- (i + 1L):min(N, i + reach)
    w[i, j] <- 1 / length(j)
  }
  w
}

# Pairs: unit 2i-1 links to unit 2i (w %*% w = 0), so any rho is admissible
# and the process stays tame for large rho.
rg_pairs <- function(N) {
  w <- matrix(0, N, N)
  w[cbind(seq(1, N, 2), seq(2, N, 2))] <- 1
  w
}

# The pooled model's profile log-likelihood from its definition: y stacked
# period-major, S = I_T (x) (I - rho w), beta by OLS of S y on (1, x1).
rg_pooled_loglik <- function(d, w, rho) {
  d <- d[order(d$period, d$unit), ]
  T <- length(unique(d$period))
  N <- nrow(w)
  Sy <- d$y - rho * as.vector(w %*% matrix(d$y, N))
  X <- cbind(1, d$x1)
  e <- Sy - X %*% qr.solve(X, Sy)
  T * as.numeric(determinant(diag(N) - rho * w)$modulus) - length(Sy) / 2 * log(sum(e^2))
}

rg_pooled_mle <- function(d, w, interval) {
  stats::optimize(function(r) rg_pooled_loglik(d, w, r), interval, maximum = TRUE,
                  tol = 1e-10)$maximum
}

test_that("one network's region: eigen route and iterative route on the same networks", {
  set.seed(1)
  knn <- knn_fixture(40, 6)                 # directed; smallest eigenvalue -0.41
  A <- 1 * (knn > 0 | t(knn) > 0)           # symmetric binary
  rn <- A / rowSums(A)                       # symmetrisable (D^-1 A)
  ring <- matrix(0, 20, 20)
  ring[cbind(1:20, c(2:20, 1))] <- ring[cbind(c(2:20, 1), 1:20)] <- 0.5  # bipartite: -1 and 1
  cases <- list(
    list(what = "symmetric binary", w = A, iterative = "lanczos"),
    list(what = "row-normalised symmetrisable", w = rn, iterative = "lanczos"),
    list(what = "directed kNN", w = knn, iterative = "arnoldi"),
    list(what = "bipartite ring, bounds reached", w = ring, iterative = "bound"),
    # Arnoldi's Ritz values of a nilpotent matrix are not 0 (its eigenvalues
    # are ill-conditioned): the estimated interval is narrower, never wider
    list(what = "nilpotent", w = rg_nilpotent(30), iterative = "arnoldi", inside = TRUE),
    list(what = "no negative eigenvalue", w = rn %*% rn, iterative = "arnoldi")
  )
  for (cs in cases) {
    ev <- eigen(cs$w, only.values = TRUE)$values
    rad <- max(Mod(ev))
    re <- Re(ev)[abs(Im(ev)) < 1e-9]
    want <- c(if (any(re < -1e-9)) 1 / min(re) else -Inf,
              if (any(re > 1e-9)) 1 / max(re) else Inf)
    exact <- sorvane:::network_interval(cs$w)
    iter <- sorvane:::network_interval(Matrix::Matrix(cs$w, sparse = TRUE), eigen_max = 5L)
    expect_equal(c(exact$lower, exact$upper), want, tolerance = 1e-10, label = cs$what)
    expect_identical(exact$rule, "eigenvalues")
    expect_null(exact$check)
    expect_identical(iter$rule, cs$iterative, label = cs$what)
    if (isTRUE(cs$inside)) {
      expect_true(iter$lower >= want[1] && iter$upper <= want[2], label = cs$what)
    } else {
      expect_equal(c(iter$lower, iter$upper), want, tolerance = 1e-6, label = cs$what)
    }
    # the search box of an unbounded side: 10 / spectral radius (row sum if 0)
    scale <- if (rad > 1e-9) rad else max(rowSums(abs(cs$w)))
    expect_equal(exact$box_lower, -10 / scale, tolerance = 1e-8, label = cs$what)
    # the check of the iterative route: inside passes, beyond a real
    # eigenvalue fails (Cholesky of the symmetric form, sign of det otherwise)
    if (!is.null(iter$check)) {
      for (b in want[is.finite(want)]) {
        expect_true(iter$check(0.99 * b), label = paste(cs$what, b))
        expect_false(iter$check(1.01 * b), label = paste(cs$what, b))
      }
    }
  }
})

test_that("fits outside (-1, 1): true rho -1.2 and a nilpotent network, on either route", {
  set.seed(1)
  knn <- knn_fixture(40, 6)
  d <- pnam_simulate(40, 3, W = knn, rho = -1.2, beta = 1, effects = "pooled")
  want <- rg_pooled_mle(d, knn, c(-2.4, 0.99))
  for (eigen_max in c(2000L, 5L)) {
    old <- options(sorvane.region_eigen_max = eigen_max)
    fit <- expect_silent(pnam(y ~ x1, d, W = knn, effects = "pooled", se = FALSE))
    expect_equal(coef(fit)[["rho"]], want, tolerance = 1e-6)
    expect_lt(coef(fit)[["rho"]], -1)
    # a start at the true value is inside the region and accepted
    fit2 <- pnam(y ~ x1, d, W = knn, effects = "pooled", se = FALSE, start = c(rho = -1.2))
    expect_equal(coef(fit2)[["rho"]], want, tolerance = 1e-6)
    expect_match(summary(fit)$bounds,
                 if (eigen_max == 5L) "Arnoldi iterations" else "all eigenvalues of the 40 x 40")
    options(old)
  }
  expect_error(pnam(y ~ x1, d, W = knn, effects = "pooled", start = c(rho = -2.6)),
               "rho = -2.6 is not in \\(-2.46")

  # nilpotent: no finite region; the estimate goes past 1 without warning,
  # per-period too (judged period by period)
  nil <- rg_nilpotent(30)
  d <- pnam_simulate(30, 4, W = nil, rho = 1.3, beta = 1, effects = "pooled")
  want <- rg_pooled_mle(d, nil, c(0, 5))
  fit <- expect_silent(pnam(y ~ x1, d, W = nil, effects = "pooled", se = FALSE))
  expect_equal(coef(fit)[["rho"]], want, tolerance = 1e-6)
  expect_match(summary(fit)$bounds, paste0("rho in \\(-Inf, Inf\\) \\(no negative real eigenvalue: searched from -10; ",
                                       "no positive real eigenvalue: searched to 10\\)"))
  fitp <- pnam(y ~ x1, d, W = pnam_network(rep(list(nil), 4)), effects = "pooled", se = FALSE)
  expect_equal(coef(fitp)[["rho"]], want, tolerance = 1e-6)
  expect_match(summary(fitp)$bounds, "in each of the 4 periods")
})

test_that("an estimate on a face of the search box warns, and a start beyond it widens the box", {
  set.seed(2)
  w <- rg_pairs(20)
  d <- pnam_simulate(20, 4, W = w, rho = 25, beta = 1, effects = "pooled")
  want <- rg_pooled_mle(d, w, c(0, 60))
  expect_gt(want, 10)
  expect_warning(fit <- pnam(y ~ x1, d, W = w, effects = "pooled", se = FALSE),
                 "on the edge of the search box: rho at 10 ")
  expect_false(fit$optim$converged)
  fit <- expect_silent(pnam(y ~ x1, d, W = w, effects = "pooled", se = FALSE,
                            start = c(rho = 20)))
  expect_equal(coef(fit)[["rho"]], want, tolerance = 1e-6)
  expect_match(summary(fit)$bounds, "search box widened to hold the start \\(rho in \\(-10, 40\\)\\)",
               all = FALSE)
})

test_that("the region's own bound: the warning names it; a failed check moves it", {
  # the optimum beyond the largest real eigenvalue's bound 1
  b <- list(lower = c(rho = -2), upper = c(rho = 1 - 1e-7), K = 1L, box = FALSE,
            feasible = function(theta) TRUE,
            kind = list(rho = c(lower = "region", upper = "region")))
  r <- with_warnings(sorvane:::pnam_optimize(list(objective = function(x) (x - 3)^2), b,
                                             c(rho = 0)))
  expect_match(r$warnings, "edge of the admissible region: rho at its upper bound 1, 1 over the largest real eigenvalue")
  # an estimated interval that the check refuses beyond 0.5: the bound moves
  # there and the search runs again
  b$check <- list(rho = function(r) r < 0.5)
  r <- with_warnings(sorvane:::pnam_optimize(list(objective = function(x) (x - 0.7)^2), b,
                                             c(rho = 0)))
  expect_equal(unname(r$value$bounds$upper), 0.5, tolerance = 1e-6)
  expect_lt(r$value$par[["rho"]], 0.5)
  expect_match(r$warnings, "rho at its upper bound 0.5.*factorisation stops")
  expect_match(r$value$bounds$rule, "did not hold at 0.7", all = FALSE)
})

test_that("rounded row-normalised weights are re-normalised on unbalanced panels like exact ones", {
  set.seed(3)
  N <- 14; T <- 4
  w <- knn_fixture(N, 3)
  w[] <- w * (1 + 0:2 / 7)[col(w) %% 3 + 1]                  # weights with long decimals
  w <- w / rowSums(w)
  d <- pnam_simulate(N, T, W = w, rho = 0.5, beta = 1, drop = 0.25)
  exact <- pnam(y ~ x1, d, W = w, se = FALSE)
  rounded <- pnam(y ~ x1, d, W = round(w, 6), se = FALSE)
  expect_gt(max(abs(rowSums(round(w, 6)) - 1)), 1e-10)
  expect_equal(coef(rounded), coef(exact), tolerance = 2e-5)
  binary <- pnam(y ~ x1, d, W = list(a = round(w, 6), b = 1 * (w > 0)), se = FALSE)
  cases <- list(
    list(fit = rounded, text = "networks re-normalised among the units present in each period: W"),
    list(fit = binary, text = "re-normalised among the units present in each period: a\\s*\n.*not re-normalised \\(rows do not sum to 1\\): b"))
  for (cs in cases) {
    expect_match(paste(capture.output(print(cs$fit)), collapse = "\n"), cs$text)
    expect_match(paste(capture.output(summary(cs$fit)), collapse = "\n"), sub("^networks", "Networks", cs$text))
  }
  # balanced: nothing to say
  bal <- pnam(y ~ x1, pnam_simulate(N, T, W = w, rho = 0.5, beta = 1), W = w, se = FALSE)
  expect_false(any(grepl("re-normalised", capture.output(summary(bal)))))
})

test_that("linearly dependent networks are refused, naming them", {
  set.seed(4)
  N <- 10; T <- 3
  d <- pnam_simulate(N, T, W = knn_fixture(N, 2), rho = 0.3, beta = 1)
  a <- knn_fixture(N, 2)
  b <- knn_fixture(N, 3)
  c3 <- knn_fixture(N, 4)
  per <- lapply(1:T, function(t) knn_fixture(N, 2))
  cases <- list(
    list(W = list(a = a, b = b, c = (a + b) / 2),
         error = "networks 'rho_a', 'rho_b', 'rho_c' of 'W' are linearly dependent \\(rho_c = 0.5 rho_a \\+ 0.5 rho_b\\)"),
    list(W = list(a = Matrix::Matrix(a, sparse = TRUE), b = b, c = 2 * a - 3 * b),
         error = "'rho_a', 'rho_b', 'rho_c' of 'W' are linearly dependent \\(rho_c = 2 rho_a - 3 rho_b\\)"),
    list(W = list(a = a, b = b, c = c3, d = 2 * b),
         error = "networks 'rho_b' and 'rho_d' of 'W' are proportional"),
    # per-period networks: the periods stacked
    list(W = list(p = pnam_network(per), s = a,
                  q = pnam_network(lapply(per, function(x) x - a))),
         error = "'rho_p', 'rho_s', 'rho_q' of 'W' are linearly dependent"),
    # dependent in one period only is not dependent
    list(W = list(p = pnam_network(per), s = a,
                  q = pnam_network(c(lapply(per[1:2], function(x) x - a), list(b)))),
         error = NA),
    list(W = list(a = a, b = b, c = c3), error = NA)
  )
  for (cs in cases) {
    if (is.na(cs$error)) {
      expect_s3_class(pnam_frame(y ~ x1, d, W = cs$W), "pnam_frame")
    } else {
      expect_error(pnam_frame(y ~ x1, d, W = cs$W), cs$error)
    }
  }
})

test_that("one parameter searched to a box: the global mode, not the golden section's far one", {
  # M has only complex negative eigenvalues: lambda is searched down to -10,
  # and its profile has a second, lower mode near -2.8 where a plain
  # golden-section search over the box ends
  fx <- unbalanced_fixture()
  set.seed(72)
  db <- pnam_simulate(fx$N, fx$T, W = pnam_network(fx$ws), rho = 0.3, beta = c(1, -1),
                      M = fx$ws[[2]], lambda = 0.4)
  fit <- pnam(y ~ x1 + x2, data = db, M = fx$ws[[2]], se = FALSE)
  expect_equal(unname(fit$bounds$lower), -10)
  obj <- engine_block(fit$frame)$objective
  grid <- seq(-9.95, 0.95, by = 0.05)
  best <- grid[which.min(vapply(grid, obj, 0))]
  want <- optimize(obj, best + c(-0.05, 0.05), tol = 1e-10)$minimum
  expect_equal(fit$theta[["lambda"]], want, tolerance = 1e-6)
  expect_gt(want, 0)
})
