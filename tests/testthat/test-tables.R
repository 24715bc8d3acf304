# Regression tables through modelsummary (from tidy() and glance()) and the
# plot of impact measures.

tables_fits <- function() {
  w <- region_networks$contig
  list(fixed = pnam(y ~ x1 + x2, data = regions, W = w),
       random = pnam(y ~ x1 + x2, data = regions, W = w, effects = "random"))
}

test_that("modelsummary tabulates fits: coefficients, standard errors, N, log-likelihood", {
  skip_if_not_installed("modelsummary")
  skip_if_not_installed("broom")
  fits <- tables_fits()
  gof <- data.frame(raw = c("nobs", "logLik", "AIC"), clean = c("Num.Obs.", "Log.Lik.", "AIC"),
                    fmt = c(0, 4, 4))
  tab <- modelsummary::modelsummary(fits, output = "data.frame", fmt = 4,
                                    statistic = "std.error", gof_map = gof)
  expect_identical(names(tab)[-(1:3)], c("fixed", "random"))
  cell <- function(term, stat, model) {
    v <- tab[tab$term == term & tab$statistic == stat, model]
    expect_length(v, 1L)
    v
  }
  for (m in names(fits)) {
    f <- fits[[m]]
    se <- sqrt(diag(vcov(f)))
    for (term in c("rho", "x1", "x2")) {
      expect_identical(cell(term, "estimate", m), sprintf("%.4f", coef(f)[[term]]), info = m)
      expect_identical(cell(term, "std.error", m), sprintf("(%.4f)", se[[term]]), info = m)
    }
    g <- tab[tab$part == "gof", c("term", m)]
    expect_identical(g$term, c("Num.Obs.", "Log.Lik.", "AIC"))
    expect_identical(g[[m]], c("288", sprintf("%.4f", c(as.numeric(logLik(f)), AIC(f)))))
  }
  # phi is a parameter of the random-effects fit only; the intercept too
  expect_identical(cell("phi", "estimate", "fixed"), "")
  expect_identical(cell("phi", "estimate", "random"),
                   sprintf("%.4f", coef(fits$random)[["phi"]]))

  # impacts: one row per regressor and kind of impact, grouped by `effect`
  set.seed(9)
  im <- impacts(fits$fixed, R = 100)
  ti <- tidy(im, conf.int = TRUE)
  s <- summary(im)
  expect_setequal(names(ti), c("term", "effect", "estimate", "std.error", "statistic",
                               "p.value", "conf.low", "conf.high"))
  itab <- modelsummary::modelsummary(list(impacts = im), output = "data.frame", fmt = 4,
                                     shape = term + effect ~ model, statistic = "std.error")
  for (e in c("direct", "indirect", "total")) for (r in c("x1", "x2")) {
    v <- itab[itab$term == r & itab$effect == e, "impacts"]
    expect_identical(v, c(sprintf("%.4f", s[[e]][r, "Estimate"]),
                          sprintf("(%.4f)", s[[e]][r, "Std. Error"])), info = paste(e, r))
  }
  expect_identical(itab[itab$part == "gof" & itab$term == "draws", "impacts"], "100")
})

test_that("plot() of impacts draws the estimates and the quantile intervals of the draws", {
  fit <- tables_fits()$fixed
  set.seed(21)
  im <- impacts(fit, R = 200)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  mfrow <- graphics::par("mfrow")
  for (level in c(0.95, 0.8)) {
    drawn <- withVisible(plot(im, level = level))
    expect_false(drawn$visible)
    tab <- drawn$value
    expect_identical(tab$term, rep(c("x1", "x2"), 3))
    expect_identical(tab$effect, rep(c("direct", "indirect", "total"), each = 2))
    s <- summary(im, level = level)
    a <- (1 - level) / 2
    for (i in seq_len(nrow(tab))) {
      e <- tab$effect[i]; r <- tab$term[i]
      expect_equal(tab$estimate[i], s[[e]][r, "Estimate"])
      # the interval: quantiles of the simulated impacts themselves
      expect_equal(c(tab$conf.low[i], tab$conf.high[i]),
                   unname(quantile(im$sres[[e]][, r], c(a, 1 - a))))
    }
  }
  expect_identical(graphics::par("mfrow"), mfrow)
  # a subset of regressors, and graphical parameters passed on
  one <- plot(im, which = "x2", xlab = "effect on y", main = NULL)
  expect_identical(unique(one$term), "x2")
  expect_identical(plot(im, which = 2)$estimate, one$estimate)
  # impacts at several horizons share a panel (the layout of dynamic fits)
  two <- rbind(cbind(one, horizon = "short run"), cbind(one, horizon = "long run"))
  expect_silent(sorvane:::plot_impact_panels(two, "x2", main = "two horizons"))

  expect_error(plot(impacts(fit)), "no simulated draws.*impacts\\(fit, R =")
  expect_error(plot(im, which = "x3"), "'which' must name regressors among x1, x2")
  expect_error(plot(im, which = 3), "'which' must name regressors")
  expect_error(plot(im, which = TRUE), "'which' must give regressor names or positions")
  expect_error(plot(im, level = 2), "'level'")
})
