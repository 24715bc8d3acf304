# The dense engine's log-likelihood keeps the theta-only pieces (the
# log-determinants and the whitened S y and X) of its last few theta.  It
# must agree with the native log-likelihoods at every point, whatever the
# order in which theta values come and go.

variant_fixture <- function(effects, errors) {
  set.seed(11)
  N <- 8; T <- 3
  w <- rand_network(N)
  m <- if (errors) rand_network(N)
  d <- pnam_simulate(N = N, T = T, W = w, rho = 0.3, beta = c(1, -0.5),
                     effects = effects, phi = 0.7, M = m,
                     lambda = if (errors) 0.25 else 0)
  d$x2 <- stats::rnorm(nrow(d))
  frame <- pnam_frame(y ~ x1 + x2, d, W = w, effects = effects, M = m)
  list(frame = frame, data = d, w = w, m = m, N = N, T = T, W = panel_network(w, T),
       M = if (errors) panel_network(m, T))
}

# The log-likelihood straight from the native routines, nothing kept.
direct_loglik <- function(fx, theta, beta, sigma2) {
  f <- fx$frame
  random <- identical(f$effects, "random")
  rho <- theta[1]
  phi <- if (random) theta[2] else 0
  lambda <- theta[length(theta)]
  S <- netfilter(list(fx$W), rho)
  v <- gls_compute_v(S, beta, f$X, f$y)
  if (is.null(fx$M) && !random) pnam_ll_fixed(S, sigma2, v, fx$N, fx$T)
  else if (is.null(fx$M)) pnam_ll_random(S, sigma2, v, fx$N, fx$T, phi)
  else if (!random) {
    B <- create_B(fx$M, lambda)
    pnam_ll_fixed_error(S, B, sigma2, gls_compute_e(S, beta, B, f$X, f$y),
                        fx$N, fx$T)
  } else pnam_ll_random_error(S, sigma2, v,
                              omega_error(phi, fx$N, fx$T, fx$M, lambda),
                              fx$N, fx$T)
}

variants <- list(
  list(effects = "fixed", errors = FALSE, thetas = list(0.3, -0.4, 0.6)),
  list(effects = "random", errors = FALSE,
       thetas = list(c(0.3, 0.7), c(0.3, 1.5), c(-0.2, 0.7))),
  list(effects = "fixed", errors = TRUE,
       thetas = list(c(0.3, 0.25), c(0.3, -0.4), c(0.1, 0.25))),
  list(effects = "random", errors = TRUE,
       thetas = list(c(0.3, 0.7, 0.25), c(0.3, 0.7, -0.3), c(0.5, 0.2, 0.25)))
)

test_that("the dense loglik matches the native routines at repeated and interleaved theta", {
  for (vt in variants) {
    fx <- variant_fixture(vt$effects, vt$errors)
    eng <- engine_dense(fx$frame)
    label <- paste(vt$effects, if (vt$errors) "with error network")
    # Interleaved and repeated theta, then more distinct values than the
    # engine keeps, so that entries are dropped and rebuilt.
    extra <- lapply(c(0.05, -0.15), function(r) { t <- vt$thetas[[1]]; t[1] <- r; t })
    all_thetas <- c(vt$thetas, extra)
    sweep <- lapply(seq(-0.5, 0.5, length.out = 20), function(r) {
      t <- vt$thetas[[2]]; t[1] <- r; t })
    all_thetas <- c(all_thetas, sweep)
    order <- c(1, 2, 1, 3, 2, 4, 5, 1, 3, 3, 4, 2, 5, 1,
               5 + seq_along(sweep), 1, 2, 5 + 1:3, 3)
    set.seed(3)
    for (k in order) {
      theta <- all_thetas[[k]]
      beta <- stats::rnorm(ncol(fx$frame$X), sd = 0.5)
      sigma2 <- stats::runif(1, 0.5, 2)
      got <- eng$loglik(theta, beta, sigma2)
      want <- direct_loglik(fx, theta, beta, sigma2)
      expect_equal(got, want, tolerance = 1e-12, label = label)
    }
    # And the profile identity still holds at the GLS estimates.
    g <- eng$gls(vt$thetas[[2]])
    expect_equal(eng$loglik(vt$thetas[[2]], g$beta, g$sigma2),
                 -eng$objective(vt$thetas[[2]]), tolerance = 1e-12, label = label)
  }
})

# The Hessian divides log-likelihood differences by squared steps of about
# 1e-4 of each parameter's scale, so a change of the log-likelihood in its
# last bit (reordered sums) moves standard errors by about 1e-7 relative;
# beyond that they must not move.
test_that("standard errors are those of the native log-likelihood", {
  for (vt in variants) {
    fx <- variant_fixture(vt$effects, vt$errors)
    eng <- engine_dense(fx$frame)
    fit <- suppressWarnings(pnam(y ~ x1 + x2, fx$data, W = fx$w,
                                 effects = vt$effects, M = fx$m, engine = "dense"))
    theta <- unname(fit$theta)
    beta <- unname(fit$beta)
    bounds <- sorvane:::pnam_bounds(fx$frame)
    sc <- sorvane:::hessian_scale(fx$frame, bounds, theta, beta, fit$sigma2)
    uncached <- list(loglik = function(theta, beta, sigma2)
      direct_loglik(fx, theta, beta, sigma2))
    H0 <- sorvane:::pnam_hessian(uncached, theta, beta, fit$sigma2, scale = sc)
    se0 <- sqrt(diag(solve(-H0)))
    se1 <- unname(sqrt(diag(fit$vcov)))
    expect_equal(se1, se0, tolerance = 1e-6,
                 label = paste(vt$effects, if (vt$errors) "with error network"))
  }
})
