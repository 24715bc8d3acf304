# Inputs that used to give a wrong or misleading answer without a word:
# each is either refused with a message that names the fault, or gives the
# same result as the corrected (renamed, reordered) input.

# 6 units on a directed random network over 3 periods, rows sorted
# period-major, with a factor that changes over time.
trust_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    set.seed(191)
    N <- 6; T <- 3
    w <- rand_network(N, 0.4)
    v <- rand_network(N, 0.5)
    d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), M = w, lambda = 0.2)
    d <- d[order(d$period, d$unit), ]
    rownames(d) <- NULL
    d$g <- factor(c("a", "b", "c")[(d$unit + d$period) %% 3 + 1])
    fx <<- list(N = N, T = T, w = w, v = v, d = d)
    fx
  }
})

# The warnings an expression raises, as text (its value is dropped).
warnings_of <- function(expr) {
  out <- character(0)
  withCallingHandlers(tryCatch(expr, error = function(e) NULL),
                      warning = function(w) {
                        out <<- c(out, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  out
}

test_that("inputs that cannot be honoured are refused with a message naming the fault", {
  fx <- trust_fixture()
  w <- fx$w; d <- fx$d; N <- fx$N; T <- fx$T
  nb <- structure(lapply(seq_len(N), function(i) as.integer(c(i %% N + 1, (i - 2) %% N + 1))),
                  class = "nb")
  with_col <- function(name, value) { d[[name]] <- value; d }
  d_inf <- with_col("x1", replace(d$x1, 3, Inf))
  d_zero <- with_col("z", replace(abs(d$x1) + 1, 5, 0))
  w_dup <- w
  dimnames(w_dup) <- list(c(1:5, 5), 1:6)
  # an exact lag model, y = S^-1 (1 + x1 - x2), rows period-major
  d_perfect <- with_col("y", as.numeric(solve(diag(N) - 0.3 * w, matrix(1 + d$x1 - d$x2, N))))
  d_rh <- with_col("rh", factor(rep(c("a", "o"), length.out = nrow(d))))
  d_a <- with_col("ay", d$x2)
  d_a$a <- factor(rep(c("x", "y"), length.out = nrow(d)))
  fit <- pnam(y ~ x1 + x2, d, W = w)
  cases <- list(
    inf_regressor = list(quote(pnam(y ~ x1 + x2, d_inf, W = w)),
                         "regressor 'x1' has non-finite values .* in rows 3\\b"),
    log_zero = list(quote(pnam(y ~ log(z) + x2, d_zero, W = w)),
                    "regressor 'log\\(z\\)' has non-finite values .* in rows 5\\b"),
    nb_as_W = list(quote(pnam(y ~ x1 + x2, d, W = nb)),
                   "^'W' is a neighbours list: convert it with spdep::nb2listw\\(\\)"),
    nb_in_list = list(quote(pnam(y ~ x1 + x2, d, W = list(a = w, b = nb))),
                      "\\('rho_b'\\) of 'W' is a neighbours list: convert it with spdep::nb2listw\\(\\)"),
    nb_as_M = list(quote(pnam(y ~ x1 + x2, d, W = w, M = nb)),
                   "^'M' is a neighbours list: convert it with spdep::nb2listw\\(\\)"),
    duplicated_names = list(quote(pnam(y ~ x1 + x2, d, W = w_dup)),
                            "row names of 'W' are duplicated \\(5\\)"),
    # regressors named like parameters, directly or by a factor level
    named_lambda = list(quote(pnam(y ~ x1 + lambda, with_col("lambda", d$x2), W = w, M = w)),
                        "regressor column 'lambda' has the name of a model parameter"),
    named_rho = list(quote(pnam(y ~ x1 + rho, with_col("rho", d$x2), W = w)),
                     "column 'rho' has the name"),
    named_rho_net = list(quote(pnam(y ~ x1 + rho_b, with_col("rho_b", d$x2),
                                    W = list(a = w, b = fx$v))), "column 'rho_b' has the name"),
    named_sigma2 = list(quote(pnam(y ~ x1 + sigma2, with_col("sigma2", d$x2), W = w)),
                        "column 'sigma2' has the name"),
    named_eta = list(quote(pnam(y ~ x1 + eta, with_col("eta", d$x2), W = w)),
                     "column 'eta' has the name"),
    factor_level = list(quote(pnam(y ~ x1 + rh, d_rh, W = w)),
                        "column 'rho' \\(from the term 'rh'\\) has the name"),
    name_twice = list(quote(pnam(y ~ a + ay, d_a, W = w)), "column 'ay' would appear twice"),
    perfect_fit = list(quote(pnam(y ~ x1 + x2, d_perfect, W = w, effects = "pooled")),
                       "fits the response exactly \\(a perfect fit\\)"),
    se_fit = list(quote(predict(fit, d, se.fit = TRUE)),
                  "'se.fit' and 'interval' are not available"),
    interval = list(quote(predict(fit, interval = "prediction")),
                    "'se.fit' and 'interval' are not available"),
    other_argument = list(quote(predict(fit, d, level = 0.9)),
                          "takes 'newdata' and 'type' only; unknown argument: 'level'"),
    simulate_rho_region = list(quote(pnam_simulate(N, T, W = w, rho = 1.2, beta = 1)),
                               "'rho' \\(rho = 1.2\\) is outside the admissible region"),
    simulate_two_rho_region = list(quote(pnam_simulate(N, T, W = list(w, fx$v), rho = c(0.7, 0.7),
                                                       beta = 1)),
                                   "\\(rho1 = 0.7, rho2 = 0.7\\) is outside the admissible region"),
    simulate_lambda_region = list(quote(pnam_simulate(N, T, W = w, rho = 0.2, beta = 1, M = w,
                                                      lambda = -3)),
                                  "'lambda' \\(-3\\) is outside the admissible interval"),
    simulate_rho_length = list(quote(pnam_simulate(N, T, W = w, rho = c(0.1, 0.2), beta = 1)),
                               "'rho' has 2 values, but 'W' has 1 network")
  )
  for (nm in names(cases))
    expect_error(eval(cases[[nm]][[1L]]), cases[[nm]][[2L]], info = nm)
  # the neutral values of predict.lm()'s arguments are accepted
  expect_identical(predict(fit, se.fit = FALSE, interval = "none"), predict(fit))
})

test_that("self-loops are fitted with one warning per network, naming it", {
  fx <- trust_fixture()
  loop <- fx$w
  diag(loop) <- 0.2
  msgs <- warnings_of(pnam(y ~ x1 + x2, fx$d, W = list(a = fx$v, b = loop, c = fx$w),
                           M = loop))
  expect_length(grep("non-zero diagonal", msgs), 2L)
  expect_match(msgs, "^network 2 \\('rho_b'\\) of 'W' has 6 non-zero diagonal entries",
               all = FALSE)
  expect_match(msgs, "^'M' has 6 non-zero diagonal entries", all = FALSE)
  # a network per period: one warning, not one per period
  msgs <- warnings_of(pnam(y ~ x1 + x2, fx$d, W = pnam_network(rep(list(loop), fx$T))))
  expect_length(grep("non-zero diagonal", msgs), 1L)
  expect_match(msgs, "^'W' has 18 non-zero diagonal entries", all = FALSE)
})

test_that("an iteration limit is reported as the limit given", {
  fx <- trust_fixture()
  msgs <- warnings_of(pnam(y ~ x1 + x2, fx$d, W = list(fx$w, fx$v),
                           control = list(iter.max = 1)))
  expect_match(msgs, "iteration limit reached without convergence \\(iter.max = 1;",
               all = FALSE)
  expect_false(any(grepl("(10)", msgs, fixed = TRUE)))
})

test_that("tidy() types lambda as a network coefficient and phi as a variance ratio", {
  fx <- trust_fixture()
  fit <- suppressWarnings(pnam(y ~ x1, fx$d, W = fx$w, M = fx$w, effects = "random"))
  td <- tidy(fit)
  expect_identical(td$type[match(c("rho", "phi", "lambda", "x1"), td$term)],
                   c("network", "variance", "network", "regression"))
})

test_that("predict(newdata) evaluates data-dependent terms on the fit's basis", {
  fx <- trust_fixture()
  d <- fx$d
  rows <- which(d$period == 2)
  # the rows of period 2 alone, the factor holding only the levels they use
  nd <- d[rows, ]
  nd$g <- droplevels(nd$g)
  forms <- list(poly = y ~ poly(x1, 2) + x2, scale = y ~ scale(x1) + x2,
                ns = y ~ splines::ns(x1, 3) + x2, factor = y ~ x1 + g)
  for (nm in names(forms)) {
    fit <- pnam(forms[[nm]], d, W = fx$w)
    for (type in c("response", "linear"))
      expect_equal(unname(predict(fit, nd, type = type)),
                   unname(predict(fit, type = type)[rows]),
                   tolerance = 1e-12, info = paste(nm, type))
  }
  # a factor given as one of its levels only (as character) takes the
  # fit's levels too
  one <- d[rows, ]
  one$g <- "a"
  fit <- pnam(y ~ x1 + g, d, W = fx$w)
  b <- coef(fit)
  S <- diag(fx$N) - b[["rho"]] * fx$w
  lin <- b[["x1"]] * one$x1 + predict(fit, type = "effects")[as.character(one$unit)]
  expect_equal(unname(predict(fit, one)), unname(solve(S, lin)), tolerance = 1e-12)
})

test_that("units are matched to unnamed networks in one order in every locale", {
  fx <- trust_fixture()
  ids <- c("a", "B", "c", "D", "e", "F")
  d <- fx$d
  d$unit <- ids[d$unit]
  old <- Sys.getlocale("LC_COLLATE")
  on.exit(Sys.setlocale("LC_COLLATE", old), add = TRUE)
  fit_in <- function(locale) {
    if (!nzchar(suppressWarnings(Sys.setlocale("LC_COLLATE", locale)))) return(NULL)
    coef(pnam(y ~ x1 + x2, d, W = fx$w))
  }
  fits <- lapply(c("C", "C.UTF-8", "en_US.UTF-8"), fit_in)
  fits <- fits[!vapply(fits, is.null, NA)]
  if (length(fits) < 2L) skip("no second collation locale available")
  for (f in fits[-1L]) expect_identical(f, fits[[1L]])
  # the order is that of the bytes: the same fit as the network named by unit
  wn <- fx$w
  dimnames(wn) <- rep(list(c("B", "D", "F", "a", "c", "e")), 2)
  expect_equal(coef(pnam(y ~ x1 + x2, d, W = wn)), fits[[1L]], tolerance = 1e-12)
})
