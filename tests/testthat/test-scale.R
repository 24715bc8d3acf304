# The units of the data: a fit of rescaled data is the fit of the original
# data rescaled.  With the response multiplied by cy and regressor x by cx,
# every coefficient of x (and of its Durbin lags) is multiplied by cy / cx,
# the intercept by cy, sigma2 by cy^2, the network coefficients, phi and
# lambda stay, and the log-likelihood drops by n_obs ln(cy) (the Jacobian of
# the change of units).

# Coefficients and standard errors of `f1` (fitted to rescaled data) taken
# back to the units of the original data.
back_to_units <- function(v, cy, cx) {
  b <- setdiff(names(v), c(grep("^rho", names(v), value = TRUE), "phi", "lambda", "sigma2"))
  v[b] <- v[b] / cy
  if ("sigma2" %in% names(v)) v["sigma2"] <- v["sigma2"] / cy^2
  for (k in names(cx)) {
    j <- names(v) == k | endsWith(names(v), paste0(":", k))
    v[j] <- v[j] * cx[[k]]
  }
  v
}

rescale_data <- function(d, cy, cx) {
  d$y <- d$y * cy
  for (k in names(cx)) d[[k]] <- d[[k]] * cx[[k]]
  d
}

# Relative differences, each against max(|reference|, floor).
rel_diff <- function(a, b, floor = 0) max(abs(a - b) / pmax(abs(b), floor))

# The rescalings: powers of ten in both directions (regressors in very
# different units; response and a regressor in very small units), and powers
# of two, which are exact in floating point, so that nothing but the units
# can differ and the fits must agree to rounding.  Under powers of ten the
# data differ in their last bits, and the standard errors then differ by the
# rounding error of the finite-difference Hessian (up to some 4e-8 on this
# fixture, with random effects or network errors; 1e-10 to 1e-9 otherwise).
unit_cases <- list(
  decimal = list(cy = 1e-12, cx = c(x1 = 1e6, x2 = 1e-12), tol = 1e-8, tol_se = 1e-7),
  response = list(cy = 1e6, cx = c(x2 = 1e-3), tol = 1e-8, tol_se = 1e-7),
  binary = list(cy = 2^-40, cx = c(x1 = 2^30, x2 = 2^-40), tol = 1e-13, tol_se = 1e-13))

# The models: every engine and every kind of effects, plain and with
# network errors and Durbin terms, plus the Lee-Yu transformation and an
# unbalanced panel.
unit_models <- local({
  eff <- c("fixed", "time", "twoways", "random", "pooled")
  grid <- expand.grid(effects = eff, engine = c("dense", "structured", "block"),
                      errors = c(FALSE, TRUE), stringsAsFactors = FALSE)
  out <- lapply(seq_len(nrow(grid)), function(i)
    list(effects = grid$effects[i], engine = grid$engine[i], errors = grid$errors[i]))
  names(out) <- sprintf("%s/%s%s", grid$engine, grid$effects,
                        ifelse(grid$errors, "+M+durbin", ""))
  c(out, list(`structured/lee_yu twoways` = list(effects = "twoways", engine = "structured",
                                                 errors = FALSE, lee_yu = TRUE),
              `block/unbalanced fixed+M` = list(effects = "fixed", engine = "block",
                                               errors = TRUE, unbalanced = TRUE),
              `block/unbalanced random` = list(effects = "random", engine = "block",
                                              errors = FALSE, unbalanced = TRUE)))
})

fit_units <- function(model, d) {
  fx <- variant_fixture()
  if (isTRUE(model$unbalanced)) {
    ub <- unbalanced_fixture()
    net <- pnam_network(ub$ws)
    return(pnam(y ~ x1 + x2, data = d, W = net, M = if (model$errors) net,
                effects = model$effects, engine = model$engine, durbin = model$errors))
  }
  pnam(y ~ x1 + x2, data = d, W = fx$w, M = if (model$errors) fx$w,
       effects = model$effects, engine = model$engine, durbin = model$errors,
       lee_yu = isTRUE(model$lee_yu))
}

test_that("estimates, log-likelihood and standard errors do not depend on the units", {
  fx <- variant_fixture()
  for (mn in names(unit_models)) {
    model <- unit_models[[mn]]
    d0 <- if (isTRUE(model$unbalanced)) unbalanced_fixture()$d else fx$d
    # On this fixture the maximum of random effects with network errors and
    # Durbin terms lies on phi = 0 (log-likelihood -49.16; the inferior
    # interior maximum at -49.54 is where quasi-Newton steps stop, as in the
    # dense engine): there the standard errors are undefined and every fit
    # says so, in any units; estimates and log-likelihood are compared.
    bound_warning <- function(expr) {
      msg <- NULL
      val <- withCallingHandlers(expr, warning = function(w) {
        if (grepl("phi is on its bound 0", conditionMessage(w))) {
          msg <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        }
      })
      list(value = val, message = msg)
    }
    b0 <- bound_warning(fit_units(model, d0))
    f0 <- b0$value
    on_bound <- b0$message
    if (!is.null(on_bound)) expect_equal(f0$theta[["phi"]], 0, label = mn)
    se0 <- suppressWarnings(sqrt(diag(f0$vcov)))
    if (is.null(on_bound)) expect_true(all(is.finite(se0)), label = mn)
    for (cn in names(unit_cases)) {
      cs <- unit_cases[[cn]]
      lab <- sprintf("%s, %s units", mn, cn)
      # no warning, and nothing on the console (the native solves print
      # there when they meet a system they judge singular)
      refit <- function() fit_units(model, rescale_data(d0, cs$cy, cs$cx))
      ct <- console_text(if (is.null(on_bound)) expect_no_warning(refit()) else {
        b1 <- bound_warning(refit())
        expect_identical(b1$message, on_bound, label = lab)
        b1$value
      })
      expect_identical(ct$text, "", label = lab)
      f1 <- ct$value
      expect_identical(names(coef(f1)), names(coef(f0)))
      # network coefficients, phi and lambda live in (-1, 1) or near it:
      # compared absolutely; the regression coefficients relatively
      b1 <- back_to_units(c(coef(f1), sigma2 = f1$sigma2), cs$cy, cs$cx)
      b0 <- c(coef(f0), sigma2 = f0$sigma2)
      expect_lt(rel_diff(b1, b0, floor = ifelse(names(b0) %in% names(f0$theta), 1, 0)),
                cs$tol, label = lab)
      expect_lt(abs(as.numeric(logLik(f1)) - (as.numeric(logLik(f0)) - nobs(f0) * log(cs$cy))),
                cs$tol * abs(as.numeric(logLik(f0))), label = lab)
      if (!is.null(on_bound)) next
      se1 <- back_to_units(sqrt(diag(f1$vcov)), cs$cy, cs$cx)
      expect_lt(rel_diff(se1, se0), cs$tol_se, label = lab)
    }
  }
})

test_that("what is reported after the fit stays in the user's units", {
  fx <- variant_fixture()
  cy <- 1e-9; cx <- c(x1 = 1e7)
  d1 <- rescale_data(fx$d, cy, cx)
  f0 <- pnam(y ~ x1 + x2, data = fx$d, W = fx$w, effects = "twoways", durbin = TRUE)
  f1 <- pnam(y ~ x1 + x2, data = d1, W = fx$w, effects = "twoways", durbin = TRUE)
  expect_equal(fitted(f1), fitted(f0) * cy, tolerance = 1e-8)
  expect_equal(residuals(f1), residuals(f0) * cy, tolerance = 1e-8)
  expect_equal(predict(f1, newdata = d1), predict(f0, newdata = fx$d) * cy, tolerance = 1e-8)
  expect_equal(model.matrix(f1)[, "x1"], d1$x1, ignore_attr = TRUE)
  expect_equal(back_to_units(confint(f1)[, 1L], cy, cx), confint(f0)[, 1L], tolerance = 1e-6)
  expect_equal(confint(f1, "rho", method = "profile"), confint(f0, "rho", method = "profile"),
               tolerance = 1e-6)
  e0 <- effects(f0); e1 <- effects(f1)
  expect_equal(e1$unit, e0$unit * cy, tolerance = 1e-8)
  im0 <- impacts(f0); im1 <- impacts(f1)
  for (k in c("direct", "indirect", "total"))
    expect_equal(back_to_units(im1[[k]], cy, cx), im0[[k]], tolerance = 1e-8)
  s <- summary(f1)$coefficients
  expect_equal(s["x1", "Estimate"], coef(f1)[["x1"]])
  expect_equal(unname(s[, "z value"]), unname(summary(f0)$coefficients[, "z value"]),
               tolerance = 1e-6)
  expect_equal(generics::tidy(f1)$statistic, generics::tidy(f0)$statistic, tolerance = 1e-6)
  # a bootstrap replicate draws the same errors in the other units
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  set.seed(5); b0 <- suppressWarnings(pnam_bootstrap(f0, R = 2))
  set.seed(5); b1 <- suppressWarnings(pnam_bootstrap(f1, R = 2))
  for (r in 1:2)
    expect_equal(back_to_units(b1$t[r, ], cy, cx), b0$t[r, ], tolerance = 1e-6)
})

test_that("Produc with capital in dollars and unemployment as a rate", {
  skip_if_not_installed("plm")
  skip_if_not_installed("splm")
  data("Produc", package = "plm", envir = environment())
  data("usaww", package = "splm", envir = environment())
  P <- Produc
  P$pcap_usd <- P$pcap * 1e6
  P$urate <- P$unemp / 100
  for (eff in c("fixed", "pooled")) {
    f0 <- pnam(log(gsp) ~ pcap + unemp, P, W = usaww, effects = eff)
    f1 <- expect_no_warning(pnam(log(gsp) ~ pcap_usd + urate, P, W = usaww, effects = eff))
    b1 <- coef(f1)
    b1[c("pcap_usd", "urate")] <- b1[c("pcap_usd", "urate")] * c(1e6, 1 / 100)
    expect_equal(unname(b1), unname(coef(f0)), tolerance = 1e-8)
    expect_equal(as.numeric(logLik(f1)), as.numeric(logLik(f0)), tolerance = 1e-10)
    se <- sqrt(diag(f1$vcov))[c("pcap_usd", "urate")] * c(1e6, 1 / 100)
    expect_equal(unname(se), unname(sqrt(diag(f0$vcov))[c("pcap", "unemp")]), tolerance = 1e-6)
  }
})

test_that("variation and rank are judged in each column's own units", {
  fx <- variant_fixture()
  d <- fx$d
  # a regressor that is truly constant within units is still dropped, in any units
  d$z <- d$unit * 1e-12
  expect_warning(f <- pnam(y ~ x1 + z, data = d, W = fx$w),
                 "regressor 'z' does not vary over time within units")
  expect_identical(f$dropped, "z")
  # a response that truly does not vary within units is still refused
  d$y0 <- d$unit * 1e-12
  expect_error(pnam(y0 ~ x1, data = d, W = fx$w),
               "the response does not vary over time within any unit")
  # truly collinear regressors in very different units are refused by name
  d$x3 <- 1e6 * d$x1 - 1e-6 * d$x2
  expect_error(pnam(y ~ x1 + x2 + x3, data = d, W = fx$w, effects = "pooled"),
               "the regressors are collinear: 'x3' is a linear combination of the others")
  d$x3 <- 1e-8 * d$x1 + 1e-8 * d$x2
  expect_error(pnam(y ~ x1 + x2 + x3, data = d, W = fx$w),
               "the regressors are collinear: 'x3' is a linear combination of the others")
})
