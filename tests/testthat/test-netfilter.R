# The network filter S = I - rho_1 W_1 - ... - rho_K W_K.

pair <- matrix(c(0, 1, 1, 0), 2)

test_that("one symmetric pair gives 1 on the diagonal and -rho off it", {
  expect_identical(netfilter(list(pair), 0.5), matrix(c(1, -0.5, -0.5, 1), 2))
  # coefficients after the K-th are ignored
  expect_identical(netfilter(list(pair), c(0.5, 9)), netfilter(list(pair), 0.5))
})

test_that("the terms are subtracted in list order, each product rounded first", {
  set.seed(21)
  W <- lapply(1:3, function(k) matrix(runif(25), 5))
  rho <- c(0.3, -0.7, 1 / 3)
  expect_identical(netfilter(W, rho), filter_r(W, rho))
  expect_identical(netfilter(W[3:1], rho[3:1]), filter_r(W[3:1], rho[3:1]))
  # a network panel: the same network in every period
  w <- rand_network(4)
  S <- netfilter(list(panel_network(w, 3)), 0.4)
  expect_equal(S, kronecker(diag(3), diag(4) - 0.4 * w), tolerance = 1e-15)
})

test_that("integer and logical 0/1 matrices are read as doubles", {
  ref <- netfilter(list(pair, diag(2)), c(0.5, 0.25))
  expect_identical(netfilter(list(pair == 1, diag(2) == 1), c(0.5, 0.25)), ref)
  expect_identical(netfilter(list(matrix(c(0L, 1L, 1L, 0L), 2), diag(2L)), c(0.5, 0.25)), ref)
  expect_identical(netfilter(list(pair), 1L), matrix(c(1, -1, -1, 1), 2))
})

test_that("a 0 x 0 list gives a 0 x 0 filter", {
  S <- netfilter(list(matrix(0, 0, 0), matrix(0, 0, 0)), c(1, 2))
  expect_identical(S, matrix(0, 0, 0))
  expect_identical(dim(S), c(0L, 0L))
})

test_that("NaN and infinite coefficients propagate, also where W holds 0", {
  expect_identical(netfilter(list(pair), NaN), matrix(NaN, 2, 2))
  expect_identical(netfilter(list(pair), Inf), matrix(c(NaN, -Inf, -Inf, NaN), 2))
  expect_identical(netfilter(list(pair), -Inf), matrix(c(NaN, Inf, Inf, NaN), 2))
})

test_that("size and conversion failures name the offending matrix", {
  sub <- function(a, b) sprintf("subtraction: incompatible matrix dimensions: %s and %s", a, b)
  cases <- list(
    # n comes from the rows of the first matrix
    list(list(matrix(0, 2, 3)), 1, sub("2x2", "2x3"), "std::logic_error"),
    list(list(diag(3), diag(4)), c(1, 1), sub("3x3", "4x4"), "std::logic_error"),
    list(list(diag(3), diag(3), matrix(0, 3, 2)), c(1, 1, 1), sub("3x3", "3x2"), "std::logic_error"),
    list(list(1:4, diag(2)), c(1, 1), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(diag(2), 1:4), c(1, 1), "Not a matrix.", "Rcpp::not_a_matrix"),
    # elements are read in turn: the second fails before the third is seen
    list(list(diag(2), 1:4, diag(5)), c(1, 1, 1), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(diag(2), diag(5), 1:4), c(1, 1, 1), sub("2x2", "5x5"), "std::logic_error"),
    list(list(diag(2), matrix("a", 2, 2)), c(1, 1),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    # a matrix instead of a list becomes a list of one-element vectors
    list(diag(2), 1, "Not a matrix.", "Rcpp::not_a_matrix")
  )
  for (cs in cases) expect_cpp_error(netfilter(cs[[1]], cs[[2]]), cs[[3]], cs[[4]])
})

test_that("an empty list is refused with a clear error and no warning", {
  expect_no_warning(err <- error_of(netfilter(list(), 1)))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "empty")
  expect_no_warning(err <- error_of(netfilter(list(), numeric(0))))
  expect_match(conditionMessage(err), "empty")
  # the profile objectives pass the refusal on
  set.seed(1)
  X <- cbind(1, rnorm(4)); y <- rnorm(4)
  expect_no_warning(err <- error_of(pnam_ll_fixed_find(y, X, list(), 2, 2, 0.1)))
  expect_match(conditionMessage(err), "empty")
})

test_that("a rho shorter than the list is refused with a clear error and no warning", {
  expect_no_warning(err <- error_of(netfilter(list(pair, pair), 0.5)))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "rho")
  expect_match(conditionMessage(err), "2 network matrices")
  expect_no_warning(err <- error_of(netfilter(list(pair), numeric(0))))
  expect_match(conditionMessage(err), "rho")
  set.seed(1)
  X <- cbind(1, rnorm(2)); y <- rnorm(2)
  expect_no_warning(err <- error_of(pnam_ll_fixed_find(y, X, list(pair, pair), 1, 2, 0.1)))
  expect_match(conditionMessage(err), "rho")
})
