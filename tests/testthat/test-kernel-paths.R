# The profile objectives reuse matrices in place: netfilter subtracts two
# networks per pass, logdet and inverse overwrite matrices that are no longer
# needed, inv(B) serves both logdet(inv(B)) and LAMBDA, and one LU of Omega
# gives both its log-determinant and its inverse, except for the matrices the
# linear algebra takes apart (diagonal, triangular, 2 x 2 or smaller).  These
# cases reach every one of those paths and compare with plain R.

kp_ref_fixed_error <- function(y, X, W, N, T, rho, M, lambda) {
  n <- length(y); h <- -N * T / 2
  S <- filter_r(W, rho)
  B <- solve(diag(n) - lambda * M)
  H <- solve(B)
  L <- crossprod(H)
  Sy <- S %*% y
  beta <- solve(crossprod(X, L %*% X), crossprod(X, L %*% Sy))
  r <- Sy - X %*% beta
  e <- solve(B, r)
  sigma2 <- as.numeric(crossprod(r, L %*% r)) / n
  -(h * log(sigma2) + h * log(2 * pi) + logdet_r(H) + logdet_r(S) - sum(e^2) / (2 * sigma2))
}

kp_ref_random_error <- function(y, X, W, N, T, rho, phi, M, lambda) {
  n <- length(y); h <- -N * T / 2
  S <- filter_r(W, rho)
  B <- solve(diag(n) - lambda * M)
  O <- phi * kronecker(matrix(1, T, T), diag(N)) + tcrossprod(B)
  Oi <- solve(O)
  Sy <- S %*% y
  beta <- solve(crossprod(X, Oi %*% X), crossprod(X, Oi %*% Sy))
  v <- Sy - X %*% beta
  q <- as.numeric(crossprod(v, Oi %*% v))
  sigma2 <- q / n
  -((h * log(sigma2) + h * log(2 * pi)) - 0.5 * logdet_r(O) + logdet_r(S) - q / (2 * sigma2))
}

kp_net <- function(n, seed, shape = "general") {
  set.seed(seed)
  W <- matrix(stats::runif(n * n), n) * (matrix(stats::runif(n * n), n) < 0.4)
  diag(W) <- 0
  if (shape == "lower") W[upper.tri(W)] <- 0
  if (shape == "zero") W[] <- 0
  W / pmax(rowSums(W), 1)
}

test_that("netfilter gives R's term-by-term result bit for bit, for any number of networks", {
  n <- 7
  W <- lapply(1:5, function(k) kp_net(n, k))
  W[[3]] <- (W[[3]] > 0) * 1L  # integer storage, converted when reached
  storage.mode(W[[3]]) <- "integer"
  for (K in 1:5) {
    for (rho in list(c(0.3, -0.2, 0.7, 0.05, -1.5), c(Inf, 1, 2, 0, 1), c(0, NaN, 1, 1, 1))) {
      expect_identical(netfilter(W[1:K], rho), filter_r(W[1:K], rho),
                       label = sprintf("K = %d, rho = %s", K, paste(rho, collapse = ",")))
    }
  }
})

test_that("netfilter reports the first faulty network, also within a pair", {
  ok <- diag(4)
  bad_size <- diag(3)
  cases <- list(
    list(W = list(ok, bad_size, "x"), msg = "4x4 and 3x3"),
    list(W = list(ok, "x", bad_size), msg = "Not a matrix"),
    list(W = list(ok, ok, bad_size, "x"), msg = "4x4 and 3x3"),
    list(W = list(ok, ok, "x", bad_size), msg = "Not a matrix"),
    list(W = list(ok, ok, ok, "x"), msg = "Not a matrix"),
    list(W = list(ok, ok, ok, ok, bad_size), msg = "4x4 and 3x3"))
  for (cs in cases) {
    expect_error(netfilter(cs$W, rep(0.1, length(cs$W))), cs$msg, fixed = TRUE)
  }
})

test_that("the error-model objectives agree with plain R on every path of their kernels", {
  # N, T, shape of the networks: general matrices of 2 x 2, of up to 16 rows
  # and of more (LAPACK's workspace query), lower-triangular ones (B and
  # inv(B) triangular) and empty ones (B = I, Omega diagonal for phi = 0)
  cases <- expand.grid(size = c("1x2", "2x1", "3x2", "4x3", "9x3"),
                       shape = c("general", "lower", "zero"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    NT <- as.numeric(strsplit(cases$size[i], "x")[[1]])
    N <- NT[1]; T <- NT[2]; n <- N * T
    W <- list(kp_net(n, 10 + i, cases$shape[i]), kp_net(n, 40 + i, cases$shape[i]))
    M <- kp_net(n, 70 + i, cases$shape[i])
    set.seed(i)
    X <- if (n > 3) cbind(1, stats::rnorm(n)) else matrix(1, n, 1)  # a residual left to fit
    y <- stats::rnorm(n)
    rho <- c(0.3, 0.2)
    label <- sprintf("N = %g, T = %g, %s", N, T, cases$shape[i])
    expect_equal(pnam_ll_fixed_error_find(y, X, W, N, T, rho, M, 0.4),
                 kp_ref_fixed_error(y, X, W, N, T, rho, M, 0.4), tolerance = 1e-10, label = label)
    for (phi in c(0, 0.7)) {
      expect_equal(pnam_ll_random_error_find(y, X, W, N, T, rho, phi, M, 0.4),
                   kp_ref_random_error(y, X, W, N, T, rho, phi, M, 0.4), tolerance = 1e-10,
                   label = paste(label, "phi =", phi))
    }
  }
})

test_that("a singular Omega stops the random-effects error objective, after the filter's checks", {
  # Omega = -0.5 kron(J_2, I_3) + I_6 has eigenvalues 1 and 0
  X <- cbind(1, 1:6)
  expect_error(pnam_ll_random_error_find(1:6, X, list(diag(6) * 0.1), 3, 2, 0.1, -0.5, diag(6) * 0, 0),
               "inv(): matrix is singular", fixed = TRUE)
  expect_error(pnam_ll_random_error_find(1:6, X, list(diag(6), diag(5)), 3, 2, c(0.1, 0.1), -0.5,
                                         diag(6) * 0, 0),
               "subtraction: incompatible matrix dimensions: 6x6 and 5x5", fixed = TRUE)
})
