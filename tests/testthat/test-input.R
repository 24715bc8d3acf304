# What pnam() makes of its inputs: each input either fits the model it
# names or is refused with a message that says why (never a silently
# different model), and the extractors of a fit (sigma, model.matrix,
# model.frame, formula, terms, update).

# A panel of 8 units ("u1".."u8", rows scrambled, index columns not first)
# on a directed random network, so that any mismatch of network rows and
# units changes the estimates.
input_fixture <- function() {
  set.seed(12)
  N <- 8; T <- 3
  w <- rand_network(N, 0.35)
  d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1))
  d$unit <- paste0("u", d[[1]])
  d$period <- d[[2]] + 2000L
  d <- d[sample(nrow(d)), c("y", "x1", "x2", "period", "unit")]
  rownames(d) <- NULL
  list(d = d, w = w, N = N, T = T, ids = paste0("u", seq_len(N)))
}

input_fit <- function(...) pnam(..., index = c("unit", "period"), se = FALSE)

test_that("inputs either fit the model they name or are refused with a reason", {
  fx <- input_fixture()
  d <- fx$d; w <- fx$w; ids <- fx$ids
  ref <- coef(input_fit(y ~ x1 + x2, d, W = w))
  has_spdep <- requireNamespace("spdep", quietly = TRUE)
  has_plm <- requireNamespace("plm", quietly = TRUE)
  # a listw of w whose region ids are the unit ids, its rows in another order
  perm <- c(5, 2, 8, 1, 3, 7, 4, 6)
  lw_ids <- if (has_spdep) spdep::mat2listw(w[perm, perm], row.names = ids[perm], style = "W")
  lw_pos <- if (has_spdep) spdep::mat2listw(w, style = "W")      # ids "1".."8"
  lw_cell <- if (has_spdep) spdep::nb2listw(spdep::cell2nb(2, 4))  # ids like "1:1"
  lw_some <- if (has_spdep) spdep::mat2listw(w, row.names = c(ids[-8], "u9"), style = "W")
  lw_big <- if (has_spdep)
    spdep::mat2listw(kronecker(diag(3), w), row.names = paste0("r", 1:24), style = "W")
  pd <- if (has_plm) plm::pdata.frame(d, index = c("unit", "period"))
  pd_drop <- if (has_plm) plm::pdata.frame(d, index = c("unit", "period"), drop.index = TRUE)

  # need: the package the input is built with; fit: the model must be `ref`;
  # error: the message expected (and no warning before it)
  cases <- list(
    list("listw matched by unit ids", quote(input_fit(y ~ x1 + x2, d, W = lw_ids)),
         need = "spdep", fit = ref),
    list("listw without ids matched by position", quote(input_fit(y ~ x1 + x2, d, W = lw_pos)),
         need = "spdep", fit = ref),
    list("listw of grid cells", quote(input_fit(y ~ x1 + x2, d, W = lw_cell)),
         need = "spdep", error = "region ids of 'W' do not match the units of the panel: ids '1:1', '2:1'.* match no unit"),
    list("listw with one foreign id", quote(input_fit(y ~ x1 + x2, d, W = lw_some)),
         need = "spdep", error = "id 'u9' matches no unit"),
    list("listw of the stacked panel with ids", quote(input_fit(y ~ x1 + x2, d, W = lw_big)),
         need = "spdep", error = "rows of the stacked panel with region ids \\(r1, r2"),
    list("bar in the formula", quote(input_fit(y ~ x1 + x2 | unit + period, d, W = w)),
         error = "the formula has a '\\|' \\(x1 \\+ x2 \\| unit \\+ period\\).*'effects' argument"),
    list("logical or inside I() is a regressor",
         quote(input_fit(y ~ x1 + x2 + I(x1 > 0 | x2 > 0), d, W = w)), fit = NULL),
    list("lag() on a data.frame", quote(input_fit(y ~ lag(x1) + x2, d, W = w)),
         error = "uses lag\\(x1\\): 'data' is a plain data.frame.*stats::lag\\(\\)"),
    list("stats::lag() inside I()", quote(input_fit(y ~ I(stats::lag(x1)) + x2, d, W = w)),
         error = "uses stats::lag\\(x1\\)"),
    list("diff() on a data.frame", quote(input_fit(y ~ diff(x1), d, W = w)),
         error = "uses diff\\(x1\\)"),
    list("pdata.frame: index from the object",
         quote(pnam(y ~ x1 + x2, pd, W = w, se = FALSE)), need = "plm", fit = ref),
    list("pdata.frame without its index columns",
         quote(pnam(y ~ x1 + x2, pd_drop, W = w, se = FALSE)), need = "plm", fit = ref),
    list("pdata.frame with lag()", quote(pnam(y ~ lag(x1) + x2, pd, W = w)),
         need = "plm", error = "uses lag\\(x1\\): pnam\\(\\) does not compute panel lags"),
    list("pdata.frame with plm::Lead()", quote(pnam(y ~ plm::Lead(x1, 2) + x2, pd, W = w)),
         need = "plm", error = "uses plm::Lead\\(x1, 2\\)")
  )
  for (cs in cases) {
    if (!is.null(cs$need) && !requireNamespace(cs$need, quietly = TRUE)) next
    if (!is.null(cs$error)) {
      expect_no_warning(err <- error_of(eval(cs[[2]])))
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), cs$error, label = cs[[1]])
      expect_null(conditionCall(err), label = cs[[1]])
    } else {
      # no warning and no message (Matrix once printed one for a listw)
      expect_silent(fit <- eval(cs[[2]]))
      expect_s3_class(fit, "pnam")
      if (!is.null(cs$fit)) expect_equal(coef(fit), cs$fit, tolerance = 1e-8, label = cs[[1]])
    }
  }
})

test_that("a pdata.frame is read in its own index, whatever its column order", {
  skip_if_not_installed("plm")
  fx <- input_fixture()
  # index columns last, and a pdata.frame puts its rows in (unit, period) order
  pd <- plm::pdata.frame(fx$d, index = c("unit", "period"))
  fit <- pnam(y ~ x1 + x2, pd, W = fx$w, se = FALSE)
  expect_identical(fit$units, fx$ids)
  expect_identical(names(fitted(fit)), rownames(pd))
  expect_equal(unname(fitted(fit) + residuals(fit)), as.numeric(pd$y))
  # its regressors are those plm builds from the pdata.frame
  expect_equal(unname(model.matrix(fit)),
               unname(model.matrix(plm::plm(y ~ x1 + x2, pd, model = "pooling"))[, -1]))
})

# ---- the extractors --------------------------------------------------------

test_that("sigma, model.matrix, model.frame, formula, terms and update answer on every variant", {
  fx <- input_fixture()
  d <- fx$d
  m <- rand_network(fx$N, 0.35)
  # each variant, and the effects update() switches it to
  v <- function(effects, other, M = NULL, W = fx$w, lee_yu = FALSE, durbin = FALSE)
    list(effects = effects, other = other, M = M, W = W, lee_yu = lee_yu, durbin = durbin)
  variants <- list(
    v("fixed", "random"), v("random", "fixed"),
    v("fixed", "random", M = m), v("random", "fixed", M = m),
    v("time", "twoways"), v("twoways", "time", lee_yu = TRUE),
    v("pooled", "random", durbin = TRUE), v("random", "pooled", durbin = ~ x1),
    v("fixed", "random", M = m, W = NULL)
  )
  # the fit is made inside a function from local variables, so update()
  # cannot find them where it is called
  make <- function(v) {
    dd <- d; ww <- v$W; mm <- v$M; ly <- v$lee_yu; dur <- v$durbin
    pnam(y ~ ., dd, index = c("unit", "period"), W = ww, effects = v$effects,
         M = mm, lee_yu = ly, durbin = dur, se = FALSE)
  }
  direct <- function(formula, v)
    pnam(formula, d, index = c("unit", "period"), W = v$W, effects = v$effects,
         M = v$M, lee_yu = v$lee_yu, durbin = v$durbin, se = FALSE)
  for (v in variants) {
    fit <- make(v)
    lab <- paste(v$effects, if (v$lee_yu) "Lee-Yu", if (is.null(v$W)) "no W",
                 if (is.null(v$M)) "" else "+ M", if (!isFALSE(v$durbin)) "Durbin")
    expect_identical(sigma(fit), sqrt(fit$sigma2), label = lab)
    expect_identical(formula(fit), y ~ x1 + x2, ignore_attr = TRUE)
    expect_identical(attr(terms(fit), "term.labels"), c("x1", "x2"))
    mf <- model.frame(fit)
    expect_identical(rownames(mf), rownames(d))
    expect_identical(mf$x2, d$x2)
    # the untransformed regressors in the data's row order, one column per
    # regression coefficient (no intercept under fixed effects; the Durbin
    # lags are checked in test-models.R)
    X <- model.matrix(fit)
    lmX <- model.matrix(lm(y ~ x1 + x2, d))
    expect_identical(colnames(X), names(fit$beta))
    own <- intersect(colnames(X), colnames(lmX))
    expect_identical(setdiff(colnames(X), own), fit$durbin$coef, label = lab)
    expect_equal(X[, own], lmX[, own, drop = FALSE], ignore_attr = TRUE)
    expect_identical(rownames(X), rownames(d))
    # update: a smaller formula, and the other effects (Lee-Yu kept)
    u <- update(fit, . ~ . - x2)
    expect_equal(coef(u), coef(direct(y ~ x1, v)), tolerance = 1e-8, label = lab)
    expect_identical(deparse(formula(u)), "y ~ x1")
    other <- v$other
    u2 <- update(fit, effects = other)
    expect_equal(coef(u2), coef(direct(y ~ x1 + x2, modifyList(v, list(effects = other)))),
                 tolerance = 1e-8, label = lab)
    expect_identical(u2$call$effects, quote(other))   # as update.default writes it
    expect_identical(u2$effects, other)
    expect_identical(u2$lee_yu, v$lee_yu)
  }
  # a Lee-Yu fit switched to random effects is refused, not refitted without Lee-Yu
  ly <- make(variants[[6]])
  expect_error(update(ly, effects = "random"), "does not apply to effects = \"random\"")
  # new arguments are evaluated where update() is called, and a refit can be
  # updated again
  fit <- make(variants[[1]])
  add_m <- function(fit) { mloc <- m; update(fit, M = mloc) }
  u <- update(add_m(fit), . ~ . - x1)
  expect_equal(coef(u), coef(direct(y ~ x2, variants[[3]])), tolerance = 1e-8)
  expect_identical(deparse(u$call, width.cutoff = 500L), "pnam(formula = y ~ x2, data = dd, index = c(\"unit\", \"period\"), W = ww, effects = v$effects, M = mloc, lee_yu = ly, durbin = dur, se = FALSE)")
  # evaluate = FALSE gives the call; misuse is refused
  expect_identical(update(fit, effects = "random", evaluate = FALSE)$effects, "random")
  expect_error(update(fit, efects = "random"), "'efects' is not an argument of pnam\\(\\)")
  expect_error(update(fit, "random"), "must be a formula such as")
})
