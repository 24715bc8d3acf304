# The parametric bootstrap: refits on simulated responses, the same draws
# sequentially and on parallel workers.

test_that("the bootstrap gives the same draws sequentially and on two workers", {
  skip_if_not_installed("future")
  set.seed(81)
  N <- 8; T <- 3
  w <- knn_fixture(N, 2)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = 1)
  fit <- pnam(y ~ x1, data = d, W = w)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  set.seed(1)
  steps <- 0L
  old_opt <- options(progressr.enable = TRUE)             # off by default in batch runs
  on.exit(options(old_opt), add = TRUE)
  seq_run <- withCallingHandlers(pnam_bootstrap(fit, R = 4), progression = function(p) {
    if (identical(p$type, "update")) steps <<- steps + p$amount
  })
  expect_identical(as.integer(steps), 4L)              # one progress step per replicate
  future::plan("multisession", workers = 2)
  set.seed(1)
  par_run <- pnam_bootstrap(fit, R = 4)
  expect_identical(seq_run$t, par_run$t)
  expect_equal(c(seq_run$workers, par_run$workers), c(1, 2))
  expect_identical(dim(seq_run$t), c(4L, 3L))
  expect_identical(colnames(seq_run$t), c("rho", "x1", "sigma2"))
  expect_equal(seq_run$se, apply(seq_run$t, 2, sd))
  expect_equal(unname(seq_run$ci[, 1]),
               unname(apply(seq_run$t, 2, quantile, 0.025, type = 6)))
  expect_output(print(seq_run), "4 replicates")
  expect_equal(confint(seq_run), seq_run$ci)
  expect_identical(rownames(confint(seq_run, "rho", level = 0.5)), "rho")
})

test_that("a replicate refits the simulated response the way pnam() would", {
  fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig, effects = "random")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  set.seed(2)
  bt <- pnam_bootstrap(fit, R = 2)
  # replay the first replicate's stream: future.seed derives it from the
  # seed (an L'Ecuyer-CMRG state, so the session's generator is restored)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  set.seed(2)
  seeds <- future.apply::future_lapply(1:2, function(i) .Random.seed, future.seed = TRUE)
  assign(".Random.seed", seeds[[1]], envir = globalenv())
  y <- simulate(fit, 1)$sim_1
  d2 <- regions; d2$y <- y
  ref <- pnam(y ~ x1 + x2, data = d2, W = region_networks$contig, effects = "random",
              se = FALSE)
  expect_equal(bt$t[1, ], c(ref$theta, ref$beta, sigma2 = ref$sigma2), tolerance = 1e-6)
  expect_error(pnam_bootstrap(fit, R = 1), "'R' must be")
  expect_error(pnam_bootstrap(lm(y ~ x1, regions)), "pnam fit")
})

# The response that the second replicate of pnam_bootstrap(fit, R = 2)
# draws after set.seed(seed): simulate() under the random-number stream
# that future.apply gives the second element.
second_replicate_response <- function(fit, seed) {
  set.seed(seed)
  seeds <- future.apply::future_lapply(1:2, function(i) .Random.seed, future.seed = TRUE)
  assign(".Random.seed", seeds[[2]], envir = globalenv())
  simulate(fit, 1)$sim_1
}

test_that("replicates of the model variants refit the simulated response as pnam() does", {
  fx <- variant_fixture()
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  for (nm in c("lee_yu_twoways", "error_only_time", "durbin_twoways_errors", "pooled")) {
    cs <- variant_cases[[nm]]
    fit <- fit_variant(cs, fx)
    set.seed(3)
    bt <- suppressWarnings(pnam_bootstrap(fit, R = 2))
    d2 <- fx$d
    d2$y <- second_replicate_response(fit, 3)
    ref <- fit_variant(c(cs, list(se = FALSE)), modifyList(fx, list(d = d2)))
    expect_equal(bt$t[2, ], c(ref$theta, ref$beta, sigma2 = ref$sigma2), tolerance = 1e-6,
                 info = nm)
  }
})

test_that("on an unbalanced panel a replicate refits the simulated response as pnam() does", {
  fx <- unbalanced_fixture()
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  cases <- list(fixed_durbin = list(durbin = ~ x1),
                random_error = list(effects = "random", M = pnam_network(fx$ws)))
  for (nm in names(cases)) {
    args <- c(list(y ~ x1 + x2, data = fx$d, W = pnam_network(fx$ws)), cases[[nm]])
    fit <- do.call(pnam, args)
    set.seed(4)
    bt <- suppressWarnings(pnam_bootstrap(fit, R = 2))
    d2 <- fx$d
    d2$y <- second_replicate_response(fit, 4)
    args$data <- d2
    ref <- do.call(pnam, c(args, list(se = FALSE)))
    expect_equal(bt$t[2, ], c(ref$theta, ref$beta, sigma2 = ref$sigma2), tolerance = 1e-6,
                 info = nm)
  }
})

test_that("replicates refit with the fit's log-determinant route, probes and seed", {
  ctl <- list(logdet_probes = 7, logdet_seed = 11)
  fit <- pnam(y ~ x1, data = regions, W = region_networks$contig,
              logdet = "approximate", control = ctl, se = FALSE)
  # the engine a replicate builds from the fit's record
  eng <- sorvane:::engine_refit(fit$frame, fit$engine$options)
  expect_match(eng$logdet_route, "^approximate.*7 probes")
  expect_identical(eng$logdet_route, fit$engine$logdet_route)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  set.seed(5)
  bt <- pnam_bootstrap(fit, R = 2)
  # settings given to the bootstrap replace the fit's
  set.seed(5)
  bt9 <- pnam_bootstrap(fit, R = 2, control = list(logdet_probes = 9))
  d2 <- regions
  d2$y <- second_replicate_response(fit, 5)
  refit <- function(...) {
    f <- pnam(y ~ x1, data = d2, W = region_networks$contig, se = FALSE, ...)
    c(f$theta, f$beta, sigma2 = f$sigma2)
  }
  expect_equal(bt$t[2, ], refit(logdet = "approximate", control = ctl), tolerance = 1e-6)
  # the exact route (what "auto" takes on this network) estimates otherwise
  expect_gt(max(abs(bt$t[2, ] - refit())), 1e-4)
  expect_equal(bt9$t[2, ], refit(logdet = "approximate",
                                 control = list(logdet_probes = 9, logdet_seed = 11)),
               tolerance = 1e-6)
})
