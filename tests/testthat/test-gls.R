# GLS steps of the lag model and of the error model.

gls_data <- function(N = 5, T = 3, seed = 31) {
  set.seed(seed)
  n <- N * T
  W <- panel_network(rand_network(N), T)
  S <- diag(n) - 0.3 * W
  X <- cbind(1, rnorm(n), runif(n))
  y <- rnorm(n)
  list(n = n, N = N, T = T, S = S, X = X, y = y)
}

test_that("unweighted beta is the least-squares coefficient of S y on X", {
  d <- gls_data()
  Sy <- drop(d$S %*% d$y)
  b <- gls_compute_beta(d$S, d$S, d$X, d$y, FALSE)
  expect_identical(dim(b), c(3L, 1L))
  expect_equal(drop(b), unname(lm.fit(d$X, Sy)$coefficients), tolerance = 1e-10)
  expect_equal(drop(b), qr.solve(d$X, Sy), tolerance = 1e-10)
  # the weight is not read: any matrix will do, even a 1 x 1 one
  expect_identical(gls_compute_beta(d$S, matrix(7), d$X, d$y, FALSE), b)
  v <- gls_compute_v(d$S, b, d$X, d$y)
  expect_equal(drop(v), unname(lm.fit(d$X, Sy)$residuals), tolerance = 1e-10)
  expect_identical(gls_compute_sigma2(v, matrix(7), FALSE), gls_compute_sigma2(v, d$S, FALSE))
  expect_equal(gls_compute_sigma2(v, d$S, FALSE), mean(v^2), tolerance = 1e-14)
  # with S = I: ordinary least squares of y on X
  expect_equal(drop(gls_compute_beta(diag(d$n), diag(d$n), d$X, d$y, FALSE)),
               unname(lm.fit(d$X, d$y)$coefficients), tolerance = 1e-10)
})

test_that("weighted beta and sigma2 are the GLS estimates under the weight", {
  d <- gls_data()
  A <- inv_omega(0.8, d$N, d$T)
  Sy <- drop(d$S %*% d$y)
  # GLS as least squares of the whitened problem: A = R'R
  R <- chol(A)
  fit <- lm.fit(R %*% d$X, R %*% Sy)
  b <- gls_compute_beta(d$S, A, d$X, d$y, TRUE)
  expect_equal(drop(b), unname(fit$coefficients), tolerance = 1e-10)
  expect_equal(drop(b), drop(solve(t(d$X) %*% A %*% d$X, t(d$X) %*% A %*% Sy)), tolerance = 1e-10)
  v <- gls_compute_v(d$S, b, d$X, d$y)
  expect_equal(drop(v), Sy - drop(d$X %*% b), tolerance = 1e-12)
  expect_equal(gls_compute_sigma2(v, A, TRUE), sum(fit$residuals^2) / d$n, tolerance = 1e-10)
  expect_equal(gls_compute_sigma2(v, A, TRUE), drop(t(v) %*% A %*% v) / d$n, tolerance = 1e-12)
  # an identity weight gives the unweighted estimates
  I <- diag(d$n)
  expect_equal(gls_compute_beta(d$S, I, d$X, d$y, TRUE), gls_compute_beta(d$S, I, d$X, d$y, FALSE),
               tolerance = 1e-12)
  expect_equal(gls_compute_sigma2(v, I, TRUE), gls_compute_sigma2(v, I, FALSE), tolerance = 1e-14)
})

test_that("sigma2 divides by n, without a degrees-of-freedom correction", {
  expect_identical(gls_compute_sigma2(c(1, -1, 1, -1), diag(4), FALSE), 1)
  expect_identical(gls_compute_sigma2(c(1, -1, 1, -1), diag(4), TRUE), 1)
  expect_identical(gls_compute_sigma2(numeric(0), diag(4), FALSE), NaN)
  expect_identical(gls_compute_sigma2(numeric(0), matrix(0, 0, 0), TRUE), NaN)
  expect_identical(gls_compute_sigma2_error(numeric(0), matrix(0, 0, 0)), NaN)
})

test_that("an exactly singular system prints the singular warning on the console only", {
  X <- cbind(1, 0, 1:5)                     # a column of zeros
  y <- c(2, 1, 4, 3, 6)
  expect_no_warning(out <- console_text(gls_compute_beta(diag(5), diag(5), X, y, FALSE)))
  expect_identical(out$text, singular_text)
  # the least-squares solution of minimum norm
  expect_equal(drop(out$value), c(unname(lm.fit(X[, -2], y)$coefficients[1]), 0,
                                  unname(lm.fit(X[, -2], y)$coefficients[2])),
               tolerance = 1e-10)
  # the same text as R sees it through capture.output()
  expect_identical(capture.output(invisible(gls_compute_beta(diag(5), diag(5), X, y, FALSE)),
                                  type = "message"),
                   c("", "warning: solve(): system is singular; attempting approx solution"))
  # the computation goes on: no condition of any kind is signalled
  signalled <- list()
  withCallingHandlers(console_text(gls_compute_beta(diag(5), diag(5), X, y, TRUE)),
                      condition = function(cnd) signalled[[length(signalled) + 1]] <<- cnd)
  expect_length(signalled, 0)
  # the error model's step prints the same
  out_e <- console_text(gls_compute_beta_error(diag(5), diag(5), X, y))
  expect_identical(out_e$text, singular_text)
})

test_that("a close-to-singular system prints rcond with six significant digits", {
  # X = I makes G the weight itself, exactly
  for (G in list(matrix(c(1, 1, 1, 1 + 2^-51), 2),
                 matrix(c(1, 1e-10, 0.3, 1e-10, 2, 1e-10, 0.3, 1e-10, 0.09 + 1e-17), 3))) {
    p <- nrow(G)
    rc <- rcond(G)
    expect_true(rc > 0 && rc < .Machine$double.eps)
    expect_no_warning(out <- console_text(gls_compute_beta(diag(p), G, diag(p), seq_len(p), TRUE)))
    expect_identical(out$text, close_singular_text(rc))
    expect_true(all(is.finite(out$value)))
  }
})

test_that("a well-conditioned system prints nothing", {
  d <- gls_data()
  out <- console_text(gls_compute_beta(d$S, d$S, d$X, d$y, FALSE))
  expect_identical(out$text, "")
  # NaN in y alone: G is fine, so no warning and a NaN estimate
  y <- d$y; y[4] <- NaN
  out <- console_text(gls_compute_beta(d$S, d$S, d$X, y, FALSE))
  expect_identical(out$text, "")
  expect_true(all(is.nan(out$value)))
})

test_that("X holding NaN prints a warning, then fails with 'solution not found'", {
  d <- gls_data()
  X <- d$X; X[2, 2] <- NaN
  for (w in c(FALSE, TRUE)) {
    out <- console_text(err <- error_of(gls_compute_beta(d$S, d$S, X, d$y, w)))
    expect_match(out$text, "^\nwarning: solve\\(\\): system is [a-z ]*singular")
    expect_identical(conditionMessage(err), "solve(): solution not found")
    expect_s3_class(err, "C++Error")
  }
  out <- console_text(err <- error_of(gls_compute_beta_error(d$S, d$S, X, d$y)))
  expect_identical(conditionMessage(err), "solve(): solution not found")
})

test_that("gls_compute_beta_error is gls_compute_beta weighted, bit for bit", {
  d <- gls_data()
  B <- create_B(panel_network(rand_network(d$N), d$T), 0.5)
  L <- create_LAMBDA(B)
  expect_identical(gls_compute_beta_error(d$S, L, d$X, d$y),
                   gls_compute_beta(d$S, L, d$X, d$y, TRUE))
  X <- cbind(d$X, 0)
  a <- console_text(gls_compute_beta_error(d$S, L, X, d$y))
  b <- console_text(gls_compute_beta(d$S, L, X, d$y, TRUE))
  expect_identical(a, b)
  expect_identical(a$text, singular_text)
  v <- gls_compute_v(d$S, gls_compute_beta_error(d$S, L, d$X, d$y), d$X, d$y)
  expect_identical(gls_compute_sigma2_error(v, L), gls_compute_sigma2(v, L, TRUE))
})

test_that("gls_compute_e solves with B", {
  d <- gls_data()
  M <- panel_network(rand_network(d$N), d$T)
  B <- create_B(M, 0.5)
  b <- gls_compute_beta_error(d$S, create_LAMBDA(B), d$X, d$y)
  r <- gls_compute_v(d$S, b, d$X, d$y)
  e <- gls_compute_e(d$S, b, B, d$X, d$y)
  expect_identical(dim(e), c(as.integer(d$n), 1L))
  expect_equal(e, solve(B, r), tolerance = 1e-10)
  expect_equal(e, (diag(d$n) - 0.5 * M) %*% r, tolerance = 1e-10)
  # B = I: e is v
  expect_equal(gls_compute_e(d$S, b, diag(d$n), d$X, d$y), r, tolerance = 1e-14)
  # a close-to-singular B is solved without a word
  B2 <- matrix(c(1, 1, 1, 1 + 1e-15), 2)
  out <- console_text(gls_compute_e(diag(2), 0, B2, matrix(0, 2, 1), c(1, 2)))
  expect_identical(out$text, "")
  expect_equal(drop(out$value), solve(B2, c(1, 2)), tolerance = 1e-6)
})

test_that("size errors of the GLS steps name the product that fails first", {
  set.seed(8)
  m <- function(r, c) matrix(runif(r * c), r, c)
  S6 <- m(6, 6); A6 <- m(6, 6); y6 <- runif(6)
  cases <- list(
    # G = X' A X is formed before c = X' A S y
    list(quote(gls_compute_beta(S6, m(4, 4), m(6, 2), y6, TRUE)), mult_error("2x6", "4x4")),
    list(quote(gls_compute_beta(S6, m(4, 4), m(6, 2), runif(5), TRUE)), mult_error("2x6", "4x4")),
    list(quote(gls_compute_beta(S6, A6, m(5, 2), y6, TRUE)), mult_error("2x5", "6x6")),
    list(quote(gls_compute_beta(S6, m(6, 5), m(6, 2), y6, TRUE)), mult_error("2x5", "6x2")),
    # with p > 1, c is X' (A (S y)): S y is the first product
    list(quote(gls_compute_beta(m(4, 4), A6, m(6, 2), y6, TRUE)), mult_error("4x4", "6x1")),
    list(quote(gls_compute_beta(S6, A6, m(6, 2), runif(5), TRUE)), mult_error("6x6", "5x1")),
    list(quote(gls_compute_beta(S6, A6, m(6, 3), runif(5), FALSE)), mult_error("6x6", "5x1")),
    list(quote(gls_compute_beta(m(4, 4), A6, m(6, 2), y6, FALSE)), mult_error("4x4", "6x1")),
    list(quote(gls_compute_beta(S6, A6, m(5, 2), y6, FALSE)), mult_error("2x5", "6x1")),
    # with p = 1, c is a chain of row vectors from the left
    list(quote(gls_compute_beta(m(4, 4), A6, m(6, 1), y6, TRUE)), mult_error("1x6", "4x4")),
    list(quote(gls_compute_beta(S6, A6, m(6, 1), runif(5), TRUE)), mult_error("1x6", "5x1")),
    list(quote(gls_compute_beta(m(4, 4), A6, m(6, 1), y6, FALSE)), mult_error("1x6", "4x4")),
    list(quote(gls_compute_beta_error(m(4, 4), A6, m(6, 1), y6)), mult_error("1x6", "4x4")),
    list(quote(gls_compute_beta_error(S6, m(4, 4), m(6, 2), y6)), mult_error("2x6", "4x4")),
    # the residual: S y, then X beta, then their difference
    list(quote(gls_compute_v(m(4, 4), c(1, 1), m(3, 2), runif(4))),
         "subtraction: incompatible matrix dimensions: 4x1 and 3x1"),
    list(quote(gls_compute_v(m(4, 4), c(1, 1, 1), m(3, 2), runif(3))), mult_error("4x4", "3x1")),
    list(quote(gls_compute_v(m(4, 4), c(1, 1, 1), m(4, 2), runif(4))), mult_error("4x2", "3x1")),
    # the weighted mean square: v' A first
    list(quote(gls_compute_sigma2(runif(5), A6, TRUE)), mult_error("1x5", "6x6")),
    list(quote(gls_compute_sigma2_error(runif(5), A6)), mult_error("1x5", "6x6")),
    # gls_compute_e: the residual before B, B square before B against r
    list(quote(gls_compute_e(m(4, 4), c(1, 1), m(5, 5), m(3, 2), runif(4))),
         "subtraction: incompatible matrix dimensions: 4x1 and 3x1"),
    list(quote(gls_compute_e(m(4, 4), c(1, 1), m(5, 5), m(4, 2), runif(4))), mult_error("5x5", "4x1")),
    list(quote(gls_compute_e(m(4, 4), c(1, 1), m(3, 4), m(4, 2), runif(4))),
         "inv(): given matrix must be square sized"),
    list(quote(gls_compute_e(m(4, 4), c(1, 1), matrix(0, 4, 4), m(4, 2), runif(4))),
         "matrix multiplication: problem with matrix inverse; suggest to use solve() instead")
  )
  for (cs in cases) expect_cpp_error(eval(cs[[1]]), cs[[2]])
  err <- error_of(gls_compute_beta(S6, m(4, 4), m(6, 2), y6, TRUE))
  expect_s3_class(err, "std::logic_error")
})
