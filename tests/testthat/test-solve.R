# Solves with the network filter (R/solve.R): every layout of networks by
# each route against a dense solve() of the stacked n x n filter.

periodic <- function(ws) structure(lapply(ws, function(w) Matrix::Matrix(w, sparse = TRUE)),
                                   class = "pnam_periodic")

test_that("net_solve() equals the dense solve for every layout and route", {
  set.seed(71)
  N <- 7; T <- 3; n <- N * T
  w <- rand_network(N, 0.4)
  pair <- knn_pair_fixture(N)
  ws <- lapply(seq_len(T), function(t) rand_network(N, 0.4))
  cross <- rand_network(n, 0.2)                                 # links periods
  fx <- unbalanced_fixture()
  ub <- lapply(seq_len(fx$T), function(t) {                     # the observed units
    s <- fx$ws[[t]][fx$keep[, t], fx$keep[, t], drop = FALSE]
    s / pmax(rowSums(s), 1)
  })
  ub_period <- col(fx$keep)[fx$keep]
  sp <- function(x) Matrix::Matrix(x, sparse = TRUE)
  # nets, coefficients, the dense stacked networks, N, T, layout
  cases <- list(
    static = list(list(sp(w)), 0.5, list(kronecker(diag(T), w)), N, T, NULL),
    static_dense = list(list(w), -0.6, list(kronecker(diag(T), w)), N, T, NULL),
    zero = list(list(sp(w)), 0, list(kronecker(diag(T), w)), N, T, NULL),   # S = I: one step
    stacked = list(list(sp(cross)), 0.7, list(cross), N, T, NULL),
    per_period = list(list(periodic(ws)), 0.6, list(block_diagonal(ws)), N, T, NULL),
    unbalanced = list(list(periodic(ub)), 0.8, list(block_diagonal(ub)), fx$N, fx$T,
                      list(row_period = ub_period)),
    # two networks with rho_1 + rho_2 = 0.995, near the edge of the region
    two_near_edge = list(list(sp(pair$a), sp(pair$b)), c(0.6, 0.395),
                         list(kronecker(diag(T), pair$a), kronecker(diag(T), pair$b)), N, T, NULL),
    # per-period and period-linking networks together
    mixed = list(list(periodic(ws), sp(cross)), c(0.3, 0.4),
                 list(block_diagonal(ws), cross), N, T, NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    m <- nrow(cs[[3]][[1]])
    S <- diag(m)
    for (k in seq_along(cs[[3]])) S <- S - cs[[2]][k] * cs[[3]][[k]]
    B <- matrix(rnorm(2 * m), m, 2)
    ref <- solve(S, B)
    for (route in c("direct", "iterative", "auto")) {
      withr::local_options(sorvane.solve = route)
      got <- net_solve(cs[[1]], cs[[2]], B, cs[[4]], cs[[5]], cs[[6]])
      expect_equal(got, ref, tolerance = 1e-8, info = paste(nm, route))
      expect_equal(net_solve(cs[[1]], cs[[2]], B[, 1], cs[[4]], cs[[5]], cs[[6]]),
                   ref[, 1], tolerance = 1e-8, info = paste(nm, route, "vector"))
    }
  }
})

test_that("the direct route factors a symmetrisable filter by Cholesky, others by LU", {
  set.seed(72)
  g <- matrix(rbinom(100, 1, 0.4), 10); g <- (g + t(g) > 0) * 1; diag(g) <- 0
  for (i in which(rowSums(g) == 0)) { g[i, i %% 10 + 1] <- 1; g[i %% 10 + 1, i] <- 1 }
  w <- g / rowSums(g)                               # symmetric after D^(1/2) . D^(-1/2)
  B <- matrix(rnorm(20), 10)
  for (rho in c(0.9, -0.9)) {
    S <- Matrix::Diagonal(10) - rho * Matrix::Matrix(w, sparse = TRUE)
    expect_false(is.null(solve_symmetrised(S, B)))
    expect_equal(solve_symmetrised(S, B), solve(diag(10) - rho * w, B), tolerance = 1e-10)
  }
  # not positive definite beyond the region: left to LU
  S <- Matrix::Diagonal(10) - 1.5 * Matrix::Matrix(w, sparse = TRUE)
  expect_null(solve_symmetrised(S, B))
  withr::local_options(sorvane.solve = "direct")
  expect_equal(solve_system(S, B), solve(diag(10) - 1.5 * w, B), tolerance = 1e-8)
  # a directed network has no such form
  expect_null(solve_symmetrised(Matrix::Diagonal(10) - 0.5 *
                                  Matrix::Matrix(rand_network(10), sparse = TRUE), B))
})

test_that("solves that cannot reach the tolerance are errors that say what to do", {
  set.seed(73)
  N <- 30
  pair <- knn_pair_fixture(N)
  nets <- list(Matrix::Matrix(pair$a, sparse = TRUE), Matrix::Matrix(pair$b, sparse = TRUE))
  b <- rnorm(N)
  withr::local_options(sorvane.solve = "iterative", sorvane.solve_maxit = 3)
  expect_error(net_solve(nets, c(0.6, 0.39), b, N, 1L),
               "did not reach the relative residual 1e-10 in 3 products.*sorvane.solve_maxit")
  # a singular filter (rows of W sum to one, rho = 1): no convergence either way
  withr::local_options(sorvane.solve_maxit = 200)
  expect_error(net_solve(nets[1], 1, b, N, 1L), "edge of the region")
  withr::local_options(sorvane.solve = "direct")
  expect_error(net_solve(nets[1], 1, b, N, 1L), "singular at the given coefficients")
  # a looser tolerance is honoured, and no further
  withr::local_options(sorvane.solve = "iterative", sorvane.solve_tol = 1e-4,
                       sorvane.solve_maxit = 5000)
  S <- diag(N) - 0.6 * pair$a - 0.39 * pair$b
  x <- net_solve(nets, c(0.6, 0.39), b, N, 1L)
  expect_lte(sqrt(sum((S %*% x - b)^2)) / sqrt(sum(b^2)), 1e-4)
  for (bad in list(list(sorvane.solve = "lu"), list(sorvane.solve_tol = 0),
                   list(sorvane.solve_maxit = NA)))
    expect_error(withr::with_options(bad, net_solve(nets, c(0.6, 0.39), b, N, 1L)),
                 names(bad), fixed = TRUE)
})

test_that("pnam_simulate() solves every network of a mixed list", {
  # per-period networks together with one linking periods; with sigma2
  # negligible and no regressors y = S^-1 1
  set.seed(74)
  N <- 6; T <- 3; n <- N * T
  ws <- lapply(seq_len(T), function(t) rand_network(N, 0.4))
  cross <- rand_network(n, 0.2)
  S <- diag(n) - 0.3 * block_diagonal(ws) - 0.4 * cross
  for (W in list(list(a = pnam_network(ws), b = cross), list(b = cross, a = pnam_network(ws)))) {
    rho <- if (names(W)[1] == "a") c(0.3, 0.4) else c(0.4, 0.3)
    d <- pnam_simulate(N, T, W = W, rho = rho, beta = numeric(0), effects = "pooled",
                       intercept = 1, sigma2 = 1e-20)
    d <- d[order(d$period, d$unit), ]
    expect_equal(d$y, solve(S, rep(1, n)), tolerance = 1e-8)
  }
})

test_that("predictions, simulations and the BLUP are the same by either route", {
  fx <- unbalanced_fixture()
  fits <- list(
    balanced_error = suppressWarnings(pnam(y ~ x1 + x2, data = variant_fixture()$d,
                                           W = variant_fixture()$w, M = variant_fixture()$w,
                                           effects = "random")),
    unbalanced_error = pnam(y ~ x1 + x2, data = fx$d, W = pnam_network(fx$ws),
                            M = pnam_network(fx$ws), effects = "random"),
    unbalanced_fixed = pnam(y ~ x1 + x2, data = fx$d, W = pnam_network(fx$ws)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    run <- function(route) withr::with_options(list(sorvane.solve = route), list(
      predict(fit), simulate(fit, nsim = 3, seed = 2),
      if (fit$effects == "random") predict(fit, type = "effects")))
    expect_equal(run("iterative"), run("direct"), tolerance = 1e-8, info = nm)
  }
})

test_that("the BLUP with an n x n error network equals phi (iota' x I) Omega^-1 r", {
  set.seed(75)
  N <- 6; T <- 3; n <- N * T
  w <- knn_fixture(N, 2)
  m <- rand_network(n, 0.15)                         # links units across periods
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1, effects = "random", phi = 1,
                     M = m, lambda = 0.4)
  d <- d[order(d$period, d$unit), ]
  fit <- suppressWarnings(pnam(y ~ x1, data = d, W = w, M = m, effects = "random"))
  fr <- fit$frame
  th <- fit$theta
  r <- as.numeric((diag(n) - th[["rho"]] * kronecker(diag(T), w)) %*% fr$y_raw -
                    cbind(1, fr$X_raw) %*% fit$beta)
  Om <- th[["phi"]] * kronecker(matrix(1, T, T), diag(N)) +
    tcrossprod(solve(diag(n) - th[["lambda"]] * m))
  ref <- th[["phi"]] * as.numeric(kronecker(t(rep(1, T)), diag(N)) %*% solve(Om, r))
  for (route in c("direct", "iterative"))
    expect_equal(unname(withr::with_options(list(sorvane.solve = route),
                                            predict(fit, type = "effects"))),
                 ref, tolerance = 1e-8, info = route)
})
