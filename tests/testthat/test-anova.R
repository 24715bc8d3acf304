# Likelihood-ratio tests between nested fits.

test_that("anova() orders nested fits and tests each against the previous", {
  f1 <- pnam(y ~ x1, data = regions, W = region_networks$contig)
  f2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
  f3 <- pnam(y ~ x1 + x2, data = regions, W = region_networks)
  tab <- anova(f3, f1, f2)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("f1", "f2", "f3"))
  expect_equal(tab$Df, c(f1$df, f2$df, f3$df))
  expect_equal(tab$logLik, c(f1$loglik, f2$loglik, f3$loglik))
  lr <- 2 * (f3$loglik - f2$loglik)
  expect_equal(tab[["LR stat"]][3], lr)
  expect_equal(tab[["Pr(>Chisq)"]][3], pchisq(lr, 1, lower.tail = FALSE))
  expect_equal(tab$AIC, c(AIC(f1), AIC(f2), AIC(f3)))
  expect_equal(tab$BIC, c(BIC(f1), BIC(f2), BIC(f3)))
  expect_output(print(tab), "Likelihood-ratio")
  # an error network nests the model without it
  f4 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig, M = region_networks$trade)
  expect_equal(anova(f2, f4)[["Df diff"]][2], 1)
})

test_that("anova() refuses fits it cannot compare", {
  f1 <- pnam(y ~ x1, data = regions, W = region_networks$contig)
  f2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
  re <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig, effects = "random")
  other <- transform(regions, y = y + rnorm(nrow(regions)))
  fo <- pnam(y ~ x1 + x2, data = other, W = region_networks$contig)
  ft <- pnam(y ~ x1 + x2, data = regions, W = region_networks$trade)
  fx <- pnam(y ~ x2, data = regions, W = list(region_networks$contig, region_networks$trade))
  cases <- list(
    list(list(f1, re), "differently transformed data"),
    list(list(f1, fo), "not fits of the same data"),
    list(list(f1, ft), "not nested.*network rho"),
    list(list(f1, fx), "not nested.*regressors x1"),
    list(list(f2, ft), "same number of parameters"),
    list(list(f1, lm(y ~ x1, regions)), "must be a pnam fit"),
    list(list(f1), "at least two"))
  for (cs in cases) expect_error(do.call(anova, cs[[1]]), cs[[2]])
  # the likelihood record of a fit takes precedence over its effects
  f2b <- f2
  f2b$likelihood <- list(effects = "fixed", transformation = "twoways")
  f1_old <- f1
  f1_old$likelihood <- NULL                       # a fit without the record
  expect_error(anova(f1_old, f2b), "different versions")
  f1b <- f1
  f1b$likelihood <- list(effects = "fixed", transformation = "individual")
  expect_error(anova(f1b, f2b), "differently transformed")
  # records of the same transformation: compared (a pooled fit is a random-
  # effects fit without phi), and random effects are not nested in a pooled fit
  re1 <- pnam(y ~ x1, data = regions, W = region_networks$contig, effects = "random")
  pooled <- f1
  pooled$likelihood <- list(effects = "pooled", transformation = "none")
  pooled$frame$y_raw <- re1$frame$y_raw
  re2 <- re
  re2$likelihood <- list(effects = "random", transformation = "none")
  expect_equal(anova(pooled, re2)[["Df diff"]][2], re2$df - pooled$df)
  re1$likelihood <- re2$likelihood
  pooled_big <- f2
  pooled_big$likelihood <- pooled$likelihood
  pooled_big$df <- re1$df + 1
  expect_error(anova(re1, pooled_big), "not nested.*random effects")
})

test_that("anova() of the model variants: nested ones tested, others refused", {
  fx <- variant_fixture()
  f <- function(...) fit_variant(list(...), fx)
  pooled <- f(effects = "pooled")
  random <- f(effects = "random")
  tab <- anova(pooled, random)
  lr <- 2 * (random$loglik - pooled$loglik)
  expect_equal(tab[["LR stat"]][2], lr)
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(lr, 1, lower.tail = FALSE))
  expect_output(print(tab), "boundary")
  fixed <- f()
  durbin <- f(durbin = TRUE)
  tab <- anova(durbin, fixed)
  expect_identical(rownames(tab), c("fixed", "durbin"))
  expect_equal(tab[["Df diff"]][2], 2)
  expect_output(print(tab), "Durbin terms")
  expect_false(any(grepl("boundary", capture.output(print(tab)))))
  # Lee-Yu fits among themselves
  ly <- f(effects = "twoways", lee_yu = TRUE)
  ly_d <- f(effects = "twoways", lee_yu = TRUE, durbin = ~ x1)
  expect_equal(anova(ly, ly_d)[["LR stat"]][2], 2 * (ly_d$loglik - ly$loglik))
  cases <- list(
    list(list(fixed, f(lee_yu = TRUE, durbin = TRUE)), "same lee_yu"),
    list(list(fixed, random), "differently transformed"),
    list(list(fixed, f(effects = "time", durbin = TRUE)), "differently transformed"),
    list(list(f(effects = "twoways"), ly_d), "differently transformed"),
    list(list(durbin, f(W = NULL, M = fx$w)), "not nested"))
  for (cs in cases) expect_error(do.call(anova, cs[[1]]), cs[[2]])
})

test_that("anova() of unbalanced fits: nested ones tested, fixed against random refused", {
  fx <- unbalanced_fixture()
  f <- function(...) pnam(y ~ x1 + x2, data = fx$d, W = pnam_network(fx$ws), ...)
  fixed <- f()
  durbin <- f(durbin = TRUE)
  tab <- anova(fixed, durbin)
  expect_equal(tab[["LR stat"]][2], 2 * (durbin$loglik - fixed$loglik))
  expect_equal(tab[["Df diff"]][2], 2)
  random <- f(effects = "random")
  random_err <- f(effects = "random", M = pnam_network(fx$ws))
  expect_equal(anova(random, random_err)[["LR stat"]][2],
               2 * (random_err$loglik - random$loglik))
  expect_error(anova(fixed, random), "differently transformed")
  # a fit of the balanced part of the panel is not a fit of the same data
  keep <- rowSums(fx$keep) == fx$T
  part <- pnam(y ~ x1 + x2, data = fx$d[fx$d$unit %in% which(keep), ], durbin = TRUE,
               W = pnam_network(lapply(fx$ws, function(w) w[keep, keep])))
  expect_error(anova(fixed, part), "not fits of the same data")
})

test_that("AIC(), BIC() and anova() share one rule for comparable likelihoods", {
  fit <- function(f, ..., data = regions)
    pnam(f, data = data, W = region_networks$contig, se = FALSE, ...)
  small <- fit(y ~ x1)
  pooled <- fit(y ~ x1, effects = "pooled")
  same_panel <- "fit 2 is not of the same response and panel as fit 1"
  # pairs of fits, what differs ("" when comparable), and the refusals of
  # anova() and of AIC()/BIC()
  cases <- list(
    same_data = list(small, fit(y ~ x1 + x2), "", NULL, NULL),
    pooled_random = list(pooled, fit(y ~ x1, effects = "random"), "", NULL, NULL),
    other_subset = list(small, fit(y ~ x1 + x2, data = regions[regions$year > 2015, ]),
                        "data", "not fits of the same data", same_panel),
    other_rows = list(small, fit(y ~ x1 + x2, data = regions[-c(3, 50), ]),
                      "data", "not fits of the same data", same_panel),
    response_units = list(small, fit(I(y / 1000) ~ x1 + x2), "data",
                          "not fits of the same data", same_panel),
    lee_yu_direct = list(small, fit(y ~ x1 + x2, lee_yu = TRUE), "transformation",
                         "differently transformed data",
                         "fit 1: fixed effects, direct approach, 288 observations; fit 2: fixed effects, Lee-Yu transformation, 240 observations"),
    fixed_pooled = list(small, fit(y ~ x1 + x2, effects = "pooled"), "transformation",
                        "differently transformed data", "not comparable"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- cs[[1]]
    b <- cs[[2]]
    expect_identical(sorvane:::likelihood_mismatch(a, b), cs[[3]], info = nm)
    if (cs[[3]] == "") {
      ll <- c(a$loglik, b$loglik)
      df <- c(a$df, b$df)
      expect_equal(AIC(a, b)$AIC, -2 * ll + 2 * df, info = nm)
      expect_equal(BIC(a, b)$BIC, -2 * ll + log(nobs(a)) * df, info = nm)
      expect_equal(anova(a, b)[["LR stat"]][2], 2 * (b$loglik - a$loglik), info = nm)
    } else {
      expect_error(anova(a, b), cs[[4]], info = nm)
      expect_error(AIC(a, b), cs[[5]], fixed = nm == "lee_yu_direct", info = nm)
      expect_error(BIC(a, b), cs[[5]], fixed = nm == "lee_yu_direct", info = nm)
    }
  }
})
