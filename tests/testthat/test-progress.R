# Progress of long work (progressr conditions) and the optimiser's trace.

# The progression conditions signalled while `expr` runs (progressr is off by
# default in batch runs, so it is switched on here), grouped by progressor:
# per progressor its initiate, update and finish conditions in order.
progressions <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  seen <- list()
  value <- withCallingHandlers(expr, progression = function(p) {
    seen[[length(seen) + 1L]] <<- p
  })
  ids <- vapply(seen, `[[`, "", "progressor_uuid")
  bars <- lapply(unique(ids), function(id) {
    ps <- seen[ids == id]
    type <- vapply(ps, `[[`, "", "type")
    upd <- ps[type == "update"]
    list(type = type, steps = ps[[1L]]$steps,
         amount = sum(vapply(upd, function(p) as.numeric(p$amount), 0)),
         updates = length(upd),
         messages = vapply(ps, function(p) paste(p$message, collapse = ""), ""))
  })
  list(value = value, bars = bars)
}

# The bar whose messages match `pattern`.
bar_of <- function(bars, pattern) {
  hit <- Filter(function(b) any(grepl(pattern, b$messages)), bars)
  expect_length(hit, 1L)
  hit[[1L]]
}

test_that("a fit reports the log-determinant set-up, every objective evaluation and the Hessian", {
  cases <- list(
    list(name = "one network, optimize(), approximate log-determinants",
         args = list(W = region_networks$contig, logdet = "approximate"), engine_hessian = TRUE),
    list(name = "two networks and random effects, nlminb()",
         args = list(W = region_networks, effects = "random"), engine_hessian = TRUE),
    list(name = "two networks and random effects, dense engine, numerical Hessian",
         args = list(W = region_networks, effects = "random", engine = "dense",
                     control = list(hessian_r = 3L)), r = 3L))
  for (cs in cases) {
    run <- progressions(do.call(pnam, c(list(y ~ x1 + x2, data = regions), cs$args)))
    fit <- run$value
    bars <- run$bars
    # every bar is opened first and closed last
    for (b in bars) {
      expect_identical(b$type[1L], "initiate", label = cs$name)
      expect_identical(tail(b$type, 1L), "finish", label = cs$name)
    }
    # (the dense engine's log-determinants need no set-up)
    if (!identical(cs$args$engine, "dense")) {
      setup <- bar_of(bars, sprintf("^log-determinants, N = %d: set-up$", fit$N))
      expect_identical(setup$amount, 0, label = cs$name)
      if (identical(cs$args$logdet, "approximate"))
        expect_true(any(grepl("^log-determinants, N = [0-9]+: [0-9]+ probes$", setup$messages)),
                    label = cs$name)
    }
    # one step per evaluation of the objective (sent in batches at most every
    # 0.1 s), and the best log-likelihood
    opt <- bar_of(bars, "^optimiser [0-9]+: logL ")
    expect_gte(opt$updates, 1L)
    expect_identical(opt$amount, as.numeric(fit$optim$evaluations), label = cs$name)
    last <- tail(opt$messages[opt$type == "update"], 1L)
    expect_match(last, sprintf("^optimiser %d: logL ", fit$optim$evaluations), label = cs$name)
    best <- as.numeric(sub(".*logL ", "", last))
    # the estimate is one of the points evaluated, printed to 10 digits
    expect_true(best >= as.numeric(logLik(fit)) - 1e-9 * abs(best), label = cs$name)
    expect_equal(best, as.numeric(logLik(fit)), tolerance = 1e-9, label = cs$name)
    # numDeriv's Hessian of n parameters with r Richardson steps takes
    # r n (n + 1) log-likelihood values around the estimate and two at it,
    # each counted once; the engine's two stages and two GLS states per
    # parameter
    n <- length(coef(fit)) + 1L
    hs <- bar_of(bars, "^standard errors: Hessian$")
    expect_equal(hs$steps, if (isTRUE(cs$engine_hessian)) 2 + 2 * (n - 1)
                           else 2 + cs$r * n * (n + 1), label = cs$name)
    expect_equal(hs$amount, hs$steps, label = cs$name)
  }
  # without standard errors there is no Hessian to report
  run <- progressions(pnam(y ~ x1, data = regions, W = region_networks$contig, se = FALSE))
  expect_false(any(vapply(run$bars, function(b) any(grepl("^standard errors", b$messages)), NA)))
})

test_that("a bootstrap reports its replicates only, not the stages of each refit", {
  fit <- pnam(y ~ x1, data = regions, W = region_networks$contig)
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  set.seed(4)
  run <- progressions(pnam_bootstrap(fit, R = 3))
  expect_length(run$bars, 1L)
  expect_identical(run$bars[[1L]]$amount, 3)
  expect_setequal(run$bars[[1L]]$messages[run$bars[[1L]]$type == "update"],
                  sprintf("bootstrap: replicate %d of 3", 1:3))
})

test_that("nothing is printed unless progress handlers are enabled", {
  for (enable in c(FALSE, TRUE)) {
    old <- options(progressr.enable = enable)
    expect_silent(fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks,
                              effects = "random"))
    expect_silent(pnam(y ~ x1, data = regions, W = region_networks$trade,
                       logdet = "approximate"))
    set.seed(1)
    expect_silent(pnam_bootstrap(fit, R = 2))
    options(old)
  }
})

# The trace: a header, one line per evaluation, a last line `optimum`.
read_trace <- function(lines) {
  cells <- strsplit(trimws(lines), " +")
  list(header = cells[[1L]],
       path = do.call(rbind, lapply(cells[-c(1L, length(cells))], as.numeric)),
       optimum = cells[[length(cells)]])
}

test_that("control$trace prints the optimiser's path for optimize() and nlminb() alike", {
  cases <- list(
    list(args = list(W = region_networks$contig), method = "optimize"),
    list(args = list(W = region_networks, effects = "random", M = region_networks$contig),
         method = "nlminb"))
  for (cs in cases) {
    lines <- capture.output(fit <- do.call(pnam, c(list(y ~ x1 + x2, data = regions, se = FALSE,
                                                        control = list(trace = TRUE)), cs$args)))
    expect_identical(fit$optim$method, cs$method)
    tr <- read_trace(lines)
    params <- names(fit$theta)
    expect_identical(tr$header, c("eval", params, "-logL"))
    # every evaluation of the objective, numbered in order
    expect_identical(nrow(tr$path), fit$optim$evaluations)
    expect_identical(tr$path[, 1L], as.numeric(seq_len(nrow(tr$path))))
    obj <- tr$path[, ncol(tr$path)]
    # the printed values are the model's profile objective at the printed
    # points: recomputed at the start and at the best point of the path
    for (i in c(1L, which.min(obj))) {
      th <- tr$path[i, 1L + seq_along(params)]
      expect_equal(fit$engine$objective(th), obj[i], tolerance = 1e-9)
    }
    # the last line is the estimate and -logLik(fit), which the path reached:
    # its best value is -logLik up to the polishing step's improvements
    expect_identical(tr$optimum[1L], "optimum")
    expect_equal(as.numeric(tr$optimum[1L + seq_along(params)]), unname(fit$theta),
                 tolerance = 1e-9)
    expect_equal(as.numeric(tail(tr$optimum, 1L)), -as.numeric(logLik(fit)), tolerance = 1e-11)
    expect_lte(min(obj), -as.numeric(logLik(fit)) + 1e-11 * abs(min(obj)))
  }
  for (bad in list("yes", NA, c(TRUE, TRUE), 1))
    expect_error(pnam(y ~ x1, data = regions, W = region_networks$contig,
                      control = list(trace = bad)),
                 "control\\$trace must be TRUE or FALSE")
})
