# Covariance structures: the closed forms of the random-effects covariance,
# the network-error matrices and the covariance that combines both.

too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
size_msg <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)

# kron(I_T + phi J_T, I_N), formed by base R
omega_r <- function(phi, N, T) kronecker(diag(T) + phi, diag(N))

test_that("inv_omega and det_omega are the inverse and determinant of Omega", {
  for (cs in list(c(0.7, 3, 4), c(2, 1, 5), c(0.1, 4, 1), c(-0.2, 2, 3))) {
    phi <- cs[1]; N <- cs[2]; T <- cs[3]
    Om <- omega_r(phi, N, T)
    Oi <- inv_omega(phi, N, T)
    expect_equal(Oi %*% Om, diag(N * T), tolerance = 1e-12)
    expect_equal(Oi, solve(Om), tolerance = 1e-12)
    # the closed form, entry by entry: A(t, u) on the unit's positions
    w <- phi / (T * phi + 1)
    expect_identical(Oi, kronecker(diag(T) - w * matrix(1, T, T), diag(N)))
    expect_equal(det_omega(phi, N, T), det(Om), tolerance = 1e-12)
    expect_identical(det_omega(phi, N, T), (phi * T + 1)^N)
  }
})

test_that("the closed forms' special cases", {
  # phi = 0: the identity and 1
  expect_identical(inv_omega(0, 3, 2), diag(6))
  expect_identical(det_omega(0, 3, 2), 1)
  # T = 1: one minus the quotient, times I_N
  expect_identical(inv_omega(0.3, 4, 1), diag(4) * (1 - 0.3 / 1.3))
  expect_identical(det_omega(0.3, 4, 1), 1.3^4)
  # N = 2, T = 3, phi = 1: w = 1/4
  O <- inv_omega(1, 2, 3)
  same_unit <- outer(1:6, 1:6, function(r, s) (r - s) %% 2 == 0)
  expect_identical(O, ifelse(diag(6) == 1, 0.75, ifelse(same_unit, -0.25, 0)))
  expect_identical(det_omega(1, 2, 3), 16)
  # N = 0 or T = 0
  expect_identical(inv_omega(1, 0, 3), matrix(0, 0, 0))
  expect_identical(inv_omega(1, 3, 0), matrix(0, 0, 0))
  expect_identical(det_omega(1, 0, 3), 1)
  expect_identical(det_omega(1, 3, 0), 1)
  # 1 + T*phi = 0: infinite where the unit is shared, NaN elsewhere
  O <- inv_omega(-0.5, 2, 2)
  expect_identical(O, ifelse(outer(1:4, 1:4, function(r, s) (r - s) %% 2 == 0), Inf, NaN))
  expect_identical(det_omega(-0.5, 2, 2), 0)
  # det_omega keeps returning the power, overflow included
  expect_identical(det_omega(0.5, 1100, 2), Inf)
})

test_that("fractional counts are truncated for sizes and used as given in formulas", {
  O <- inv_omega(1, 2, 2.5)
  expect_identical(dim(O), c(4L, 4L))
  expect_identical(O, kronecker(diag(2) - (1 / 3.5) * matrix(1, 2, 2), diag(2)))
  expect_identical(det_omega(1, 2, 2.5), 12.25)
  expect_identical(inv_omega(0.4, 3.9, 2), inv_omega(0.4, 3, 2))
  expect_identical(dim(inv_omega(0.4, 0.5, 2)), c(0L, 0L))
})

test_that("negative, NaN and infinite counts are refused, naming the argument", {
  M <- diag(6)
  for (bad in list(-1, -0.5, NaN, NA, Inf, -Inf)) {
    for (fn in list(function(N, T) inv_omega(0.5, N, T),
                    function(N, T) omega_error(0.5, N, T, M, 0.1))) {
      err <- error_of(fn(bad, 3))
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "\\bN\\b")
      err <- error_of(fn(2, bad))
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "\\bT\\b")
    }
  }
})

test_that("counts beyond the 32-bit element limit are refused before allocating", {
  expect_cpp_error(inv_omega(0, 70000, 1), too_large, "std::logic_error")
  expect_cpp_error(inv_omega(0, 1, 70000), too_large, "std::logic_error")
  expect_cpp_error(inv_omega(0, 300, 300), too_large, "std::logic_error")
  expect_cpp_error(inv_omega(0, 1e12, 1), too_large, "std::logic_error")
})

test_that("create_B and create_LAMBDA: worked examples", {
  M <- matrix(c(0, 1, 1, 0), 2)
  B <- create_B(M, 0.5)
  expect_equal(B, matrix(c(4, 2, 2, 4) / 3, 2), tolerance = 1e-15)
  L <- create_LAMBDA(B)
  expect_equal(L, matrix(c(1.25, -1, -1, 1.25), 2), tolerance = 1e-14)
  expect_identical(L, t(L))
  # lambda = 0 or M = 0: the identity
  set.seed(4)
  R <- matrix(rnorm(16), 4)
  expect_identical(create_B(R, 0), diag(4))
  expect_identical(create_B(matrix(0, 4, 4), 0.7), diag(4))
  expect_identical(create_LAMBDA(diag(3)), diag(3))
  expect_equal(create_LAMBDA(diag(c(2, -4, 0.5))), diag(1 / c(2, -4, 0.5)^2), tolerance = 1e-15)
  # 1 x 1 and 0 x 0
  expect_equal(create_B(matrix(2), 0.25), matrix(2), tolerance = 1e-15)
  expect_identical(create_B(matrix(0, 0, 0), 0.5), matrix(0, 0, 0))
  expect_identical(create_LAMBDA(matrix(0, 0, 0)), matrix(0, 0, 0))
})

test_that("create_B inverts I - lambda M and create_LAMBDA forms H'H of one inverse", {
  set.seed(5)
  M <- panel_network(rand_network(5), 2)
  B <- create_B(M, 0.6)
  E <- diag(10) - 0.6 * M
  expect_equal(B, solve(E), tolerance = 1e-12)
  L <- create_LAMBDA(B)
  expect_equal(L, crossprod(E), tolerance = 1e-12)
  expect_identical(L, t(L))
  R <- matrix(rnorm(9), 3)
  expect_equal(create_LAMBDA(R), crossprod(solve(R)), tolerance = 1e-12)
})

test_that("create_B and create_LAMBDA failures", {
  singular <- "inv(): matrix is singular"
  expect_cpp_error(create_B(matrix(2), 0.5), singular)
  expect_cpp_error(create_LAMBDA(matrix(0)), singular)
  expect_cpp_error(create_LAMBDA(rbind(c(1, 2), c(0, 0))), singular)
  expect_cpp_error(create_B(matrix(0, 3, 4), 0.5), size_msg("subtraction", "3x3", "3x4"),
                   "std::logic_error")
  expect_cpp_error(create_LAMBDA(matrix(1, 3, 4)), "inv(): given matrix must be square sized",
                   "std::logic_error")
})

test_that("omega_error combines the unit effect and the network errors", {
  set.seed(6)
  N <- 3; T <- 2
  M <- panel_network(rand_network(N), T)
  # lambda = 0: the random-effects covariance
  expect_identical(omega_error(0.8, N, T, M, 0), omega_r(0.8, N, T))
  # phi = 0: B B'
  B <- create_B(M, 0.4)
  expect_equal(omega_error(0, N, T, M, 0.4), B %*% t(B), tolerance = 1e-14)
  # in general, against base R
  O <- omega_error(0.8, N, T, M, 0.4)
  Bi <- solve(diag(N * T) - 0.4 * M)
  expect_equal(O, 0.8 * kronecker(matrix(1, T, T), diag(N)) + tcrossprod(Bi), tolerance = 1e-12)
  expect_identical(O, t(O))
  # the worked example: N = 1, T = 2, phi = 1, lambda = 0.5
  expect_equal(omega_error(1, 1, 2, matrix(c(0, 1, 1, 0), 2), 0.5),
               matrix(c(29, 25, 25, 29) / 9, 2), tolerance = 1e-14)
  # fractional counts are truncated: N = 2.7, T = 3 needs a 6 x 6 M
  M6 <- panel_network(rand_network(2), 3)
  expect_identical(omega_error(0.5, 2.7, 3, M6, 0.3), omega_error(0.5, 2, 3, M6, 0.3))
  # a non-finite phi makes the positions outside the unit NaN
  O <- omega_error(Inf, 2, 1, diag(2), 0)
  expect_identical(O, matrix(c(Inf, NaN, NaN, Inf), 2))
  O <- omega_error(NaN, 2, 1, diag(2), 0)
  expect_identical(O, matrix(NaN, 2, 2))
  # N = 0 or T = 0 with a 0 x 0 M
  expect_identical(omega_error(1, 0, 3, matrix(0, 0, 0), 0.5), matrix(0, 0, 0))
  expect_identical(omega_error(1, 3, 0, matrix(0, 0, 0), 0.5), matrix(0, 0, 0))
})

test_that("omega_error fails in the stated order", {
  set.seed(7)
  M4 <- matrix(rnorm(16), 4) + 4 * diag(4)
  cases <- list(
    # the M of a 2 x 3 panel must be 6 x 6
    list(quote(omega_error(1, 2, 3, M4, 0.5)), size_msg("addition", "6x6", "4x4")),
    list(quote(omega_error(1, 0, 3, diag(3), 0.5)), size_msg("addition", "0x0", "3x3")),
    # a non-square M, whatever N and T
    list(quote(omega_error(1, 2, 3, matrix(0, 6, 5), 0.5)), size_msg("subtraction", "6x6", "6x5")),
    list(quote(omega_error(1, 1, 1, matrix(0, 6, 5), 0.5)), size_msg("subtraction", "6x6", "6x5")),
    # the inverse comes before the sizes are compared
    list(quote(omega_error(1, 2, 3, 2 * diag(4), 0.5)), "inv(): matrix is singular"),
    # J_T and I_N too large: before M is looked at
    list(quote(omega_error(1, 70000, 1, matrix(0, 6, 5), 0.5)), too_large),
    list(quote(omega_error(1, 1, 70000, matrix(0, 6, 5), 0.5)), too_large),
    # Z too large: after the inverse, before the addition
    list(quote(omega_error(1, 300, 300, M4, 0.5)), too_large),
    list(quote(omega_error(1, 300, 300, matrix(0, 6, 5), 0.5)), size_msg("subtraction", "6x6", "6x5")),
    list(quote(omega_error(1, 300, 300, 2 * diag(4), 0.5)), "inv(): matrix is singular")
  )
  for (cs in cases) expect_cpp_error(eval(cs[[1]]), cs[[2]])
})
