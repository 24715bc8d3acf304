test_that("the filter of one symmetric pair", {
  M <- matrix(c(0, 1, 1, 0), 2)
  expect_equal(netfilter(list(M), 0.5), matrix(c(1, -0.5, -0.5, 1), 2))
})
