# LM tests against splm's slmtest() and bsktest() on the same panel.

test_that("LM statistics equal splm's slmtest() and bsktest()", {
  skip_if_not_installed("splm")
  skip_if_not_installed("spdep")
  set.seed(71)
  N <- 25; T <- 4
  w <- knn_fixture(N, 4)
  d <- pnam_simulate(N, T, W = w, rho = 0.2, beta = c(1, -1), effects = "random",
                     M = w, lambda = 0.3)
  lw <- spdep::mat2listw(w, style = "W")
  idx <- c("unit", "period")
  cases <- rbind(
    expand.grid(effects = c("fixed", "pooled"), test = c("lml", "lme", "rlml", "rlme"),
                stringsAsFactors = FALSE),
    data.frame(effects = "random", test = c("LMH", "LM1", "LM2", "CLMlambda", "CLMmu")))
  ours <- list(fixed = pnam_lmtest(y ~ x1 + x2, d, W = w),
               pooled = pnam_lmtest(y ~ x1 + x2, d, W = w, effects = "pooled"),
               random = pnam_lmtest(y ~ x1 + x2, d, W = w, effects = "random",
                                    test = c("LMH", "LM1", "LM2", "CLMlambda", "CLMmu")))
  for (i in seq_len(nrow(cases))) {
    e <- cases$effects[i]; t <- cases$test[i]
    ref <- if (e == "random")
      splm::bsktest(y ~ x1 + x2, data = d, index = idx, listw = lw, test = t)
    else splm::slmtest(y ~ x1 + x2, data = d, index = idx, listw = lw, test = t,
                       model = if (e == "fixed") "within" else "pooling")
    # the conditional tests sit at ML fits: equal up to the optimisers
    tol <- if (startsWith(t, "CLM")) 1e-6 else 1e-10
    expect_equal(unname(ours[[e]][[t]]$statistic), as.numeric(ref$statistic), tolerance = tol,
                 label = paste(e, t))
    if (t != "LM1")
      expect_equal(ours[[e]][[t]]$p.value, as.numeric(ref$p.value), tolerance = 1e-6,
                   label = paste(e, t, "p value"))
  }
  # LM1 is one-sided: half of splm's doubled normal tail
  expect_equal(ours$random$LM1$p.value, pnorm(unname(ours$random$LM1$statistic), lower.tail = FALSE))
  expect_output(print(ours$fixed), "rlme")
})

test_that("an n x n network gives the tests of its N x N block; bad calls are refused", {
  w <- region_networks$contig
  a <- pnam_lmtest(y ~ x1 + x2, regions, W = w)
  b <- pnam_lmtest(y ~ x1 + x2, regions, W = Matrix::Matrix(kronecker(diag(6), w), sparse = TRUE))
  expect_equal(vapply(a, `[[`, 0, "statistic"), vapply(b, `[[`, 0, "statistic"))
  expect_s3_class(a$lml, "htest")
  expect_error(pnam_lmtest(y ~ x1, regions, W = region_networks), "one network at a time")
  expect_error(pnam_lmtest(y ~ x1, regions, W = w, test = "LMH"), "'test' must be among")
  expect_error(pnam_lmtest(y ~ x1, regions, W = w, effects = "twoways"), "'effects' must be")
  expect_error(pnam_lmtest(y ~ x1, regions, W = kronecker(diag(6), w), effects = "random"),
               "N x N")
})
