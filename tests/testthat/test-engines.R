# The engine contract (R/engine.R) over every engine and every model variant.
#
# An engine answers objective(theta), gls(theta) and loglik(theta, beta,
# sigma2), such that loglik(theta, g$beta, g$sigma2) = -objective(theta) for
# g = gls(theta).  Every engine that takes a model must give the dense
# engine's values (the native routines on the stacked n x n panel) at every
# theta: objective, beta, sigma2, residuals, and the full log-likelihood away
# from the GLS point.  An engine that cannot take a model refuses it with an
# error that says why.  The approximate log-determinant routes keep the
# contract exactly and agree with the exact objective within their stated
# error; their GLS step is the exact one.  Unbalanced panels have no dense
# engine: there the block engine is the reference (its likelihood is checked
# against the definition in test-block.R).

# Networks and panels of the cases: 8 units over 4 periods, balanced
# (variant_fixture()) and unbalanced (unbalanced_fixture(), its per-period
# networks), with networks of every kind.
ct_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    vf <- variant_fixture(); ub <- unbalanced_fixture()
    N <- vf$N; T <- vf$T
    set.seed(83)
    w2 <- Matrix::Matrix(rand_network(N, 0.35), sparse = TRUE)
    m <- rand_network(N, 0.3) * stats::runif(N, 0.5, 1.2)      # rows not summing to 1
    m1 <- rand_network(N, 0.3)                                   # rows summing to 1
    ms <- lapply(seq_len(T), function(t) rand_network(N, 0.3) * stats::runif(N, 0.5, 1.2))
    # a stacked network with links across periods (the dense engine's only)
    cross <- kronecker(diag(T), vf$w)
    cross[cbind(1:N, N + c(2:N, 1))] <- 1
    cross <- cross / rowSums(cross)
    fx <<- list(N = N, T = T, balanced = vf$d, unbalanced = ub$d, w = vf$w, w2 = w2, m = m, m1 = m1,
                ws = ub$ws, ms = ms, cross = cross)
    fx
  }
})

# The networks of a case: `net` names the lag networks, `errors` the error
# network ("none", "static", "normalised" (static, rows summing to 1: Lee-Yu
# with period effects needs it), "periodic").
ct_networks <- function(net, errors, fx) {
  W <- switch(net,
    none = NULL,
    static = fx$w,
    static2 = list(a = fx$w, b = fx$w2),
    periodic = pnam_network(fx$ws),
    mixed = list(a = pnam_network(fx$ws), b = fx$w2),
    cross = fx$cross)
  M <- switch(errors, none = NULL, static = fx$m, normalised = fx$m1, periodic = pnam_network(fx$ms))
  list(W = W, M = M)
}

# The cases.  `unbalanced` draws the rows of unbalanced_fixture(); `durbin`
# is "no", "yes" (every regressor) or "x1".
ct_cases <- local({
  eff <- c("pooled", "fixed", "time", "twoways", "random")
  grid <- function(...) expand.grid(..., stringsAsFactors = FALSE)
  all <- rbind(
    # one lag network, static or per period, with and without errors, Durbin
    # terms, error-only models: every kind of effects
    grid(net = c("static", "periodic"), errors = "none", durbin = "no", effects = eff),
    grid(net = "static", errors = "static", durbin = "no", effects = eff),
    grid(net = "periodic", errors = "periodic", durbin = "no", effects = eff),
    grid(net = "periodic", errors = "none", durbin = "yes", effects = eff),
    grid(net = "static", errors = "static", durbin = "yes", effects = c("twoways", "random")),
    grid(net = "none", errors = c("static", "periodic"), durbin = "no", effects = eff),
    # two lag networks (one of them sparse), one static and one per period
    grid(net = c("static2", "mixed"), errors = "none", durbin = "no",
         effects = c("fixed", "random", "twoways")),
    grid(net = c("static2", "mixed"), errors = c("static", "periodic"), durbin = "no",
         effects = c("fixed", "random")),
    # periodic lags, static errors; Durbin terms of one regressor
    grid(net = "periodic", errors = "static", durbin = c("no", "x1"),
         effects = c("random", "pooled")),
    # the SLX model: Durbin terms, no lag and no error network
    grid(net = "none", errors = "none", durbin = "yes", effects = c("fixed", "random")),
    # networks that link periods
    grid(net = "cross", errors = c("none", "static"), durbin = "no",
         effects = c("fixed", "random", "time")))
  all$lee_yu <- FALSE
  all$unbalanced <- FALSE
  lee_yu <- rbind(
    grid(net = c("static", "static2"), errors = c("none", "normalised"), durbin = "no",
         effects = c("fixed", "time", "twoways")),
    grid(net = "static", errors = "static", durbin = "no", effects = "fixed"),
    grid(net = "static", errors = "normalised", durbin = "yes", effects = "twoways"))
  lee_yu$lee_yu <- TRUE
  lee_yu$unbalanced <- FALSE
  unbalanced <- rbind(
    grid(net = "periodic", errors = c("none", "periodic"), durbin = "no", effects = eff),
    grid(net = c("static", "mixed"), errors = "static", durbin = "no",
         effects = c("fixed", "random", "twoways")),
    grid(net = "periodic", errors = "static", durbin = c("yes", "x1"),
         effects = c("random", "twoways")),
    grid(net = "none", errors = "periodic", durbin = "no", effects = c("time", "random")))
  unbalanced$lee_yu <- FALSE
  unbalanced$unbalanced <- TRUE
  all <- rbind(all, lee_yu, unbalanced)
  all$name <- with(all, sprintf("%s W, %s M, durbin %s, %s%s%s", net, errors, durbin, effects,
                                ifelse(lee_yu, ", Lee-Yu", ""),
                                ifelse(unbalanced, ", unbalanced", "")))
  all
})

ct_frame <- function(cs, fx) {
  nets <- ct_networks(cs$net, cs$errors, fx)
  durbin <- switch(cs$durbin, no = FALSE, yes = TRUE, x1 = ~ x1)
  pnam_frame(y ~ x1 + x2, if (cs$unbalanced) fx$unbalanced else fx$balanced,
             W = nets$W, M = nets$M, effects = cs$effects, lee_yu = cs$lee_yu,
             durbin = durbin, durbin_W = if (cs$net == "none" && cs$errors == "none") fx$w)
}

# The engines.  `route` is the engine whose models it takes ("none": no
# model); `approximate` marks the stochastic log-determinant routes.
ct_engines <- list(
  dense = list(route = "dense", build = function(fr) pnam_engine(fr, "dense")),
  structured = list(route = "structured", build = function(fr) pnam_engine(fr, "structured")),
  block = list(route = "block", build = function(fr) pnam_engine(fr, "block")),
  `block, sparse storage` = list(route = "block",
                                 build = function(fr) engine_block(fr, storage = "sparse")),
  `block, dense storage` = list(route = "block",
                                build = function(fr) engine_block(fr, storage = "dense")),
  `structured, approximate` = list(route = "structured", approximate = TRUE,
    build = function(fr) pnam_engine(fr, "structured", logdet = "approximate")),
  `block, approximate` = list(route = "block", approximate = TRUE,
    build = function(fr) pnam_engine(fr, "block", logdet = "approximate")),
  `dense, approximate` = list(route = "none",
    build = function(fr) pnam_engine(fr, "dense", logdet = "approximate")))

# What a case asks of the engines: a balanced panel (dense and structured),
# networks the same in every period (structured), networks within periods
# (block).  The refusal each engine gives otherwise; NULL when it takes the
# case.
ct_refusal <- function(route, cs) {
  static <- cs$net %in% c("none", "static", "static2") && cs$errors != "periodic"
  unbalanced <- "the panel is unbalanced \\(27 of 32 .*only the block engine"
  switch(route,
    none = if (cs$unbalanced) unbalanced
           else "approximate log-determinants need the structured or the block engine",
    dense = if (cs$unbalanced) unbalanced,
    structured = if (cs$unbalanced) unbalanced
                 else if (!static) "structured engine needs every network \\(W and M\\) to be N x N",
    block = if (cs$net == "cross") "block engine needs every network \\(W and M\\) to link units within periods only")
}

# The engine "auto" picks.
ct_auto <- function(cs) {
  if (cs$net == "cross") "dense"
  else if (is.null(ct_refusal("structured", cs))) "structured"
  else "block"
}

# Points of the parameters: lag coefficients, phi, lambda by name.
ct_points <- function(params) {
  pts <- list(list(rho = c(0.3, -0.2), phi = 0.7, lambda = -0.4),
              list(rho = c(-0.5, 0.25), phi = 2.5, lambda = 0.6),
              list(rho = c(0.6, -0.1), phi = 0, lambda = -0.7))
  K <- sum(!params %in% c("phi", "lambda"))
  lapply(pts, function(p) c(p$rho[seq_len(K)], if ("phi" %in% params) p$phi,
                            if ("lambda" %in% params) p$lambda))
}

test_that("every engine keeps the contract and agrees with the dense engine, or refuses", {
  fx <- ct_fixture()
  for (i in seq_len(nrow(ct_cases))) {
    cs <- ct_cases[i, ]
    fr <- ct_frame(cs, fx)
    expect_identical(pnam_engine(fr)$name, ct_auto(cs), label = cs$name)
    ref <- pnam_engine(fr, if (cs$unbalanced) "block" else "dense")
    pts <- ct_points(ref$params)
    expect_length(pts[[1]], length(fr$W) + (cs$effects == "random") + (cs$errors != "none"))
    ref_at <- lapply(pts, function(th) list(objective = ref$objective(th), gls = ref$gls(th)))
    for (en in names(ct_engines)) {
      e <- ct_engines[[en]]
      info <- paste0(cs$name, "; engine ", en)
      refusal <- ct_refusal(e$route, cs)
      if (!is.null(refusal)) {
        expect_error(e$build(fr), refusal, info = info)
        next
      }
      eng <- e$build(fr)
      expect_identical(eng$name, e$route, info = info)
      expect_identical(as.character(eng$params), as.character(ref$params), info = info)
      # a model whose log-determinants are all in closed form (the SLX
      # model) takes the exact route when asked for the approximate one
      approximate <- isTRUE(e$approximate) && grepl("^approximate", eng$logdet_route)
      if (isTRUE(e$approximate) && (cs$net != "none" || cs$errors != "none"))
        expect_true(approximate, info = info)
      # the approximate routes at one point (their probes are the cost)
      for (j in if (approximate) 1L else seq_along(pts)) {
        th <- pts[[j]]
        at <- paste0(info, "; theta = ", paste(th, collapse = ", "))
        obj <- eng$objective(th)
        g <- eng$gls(th)
        r <- ref_at[[j]]
        expect_true(is.finite(obj), info = at)
        # the contract
        expect_equal(list(loglik = eng$loglik(th, g$beta, g$sigma2),
                          fitted = unname(g$fitted + g$residuals)),
                     list(loglik = -obj, fitted = fr$y), tolerance = 1e-12, info = at)
        # the reference's values; the GLS step does not depend on the route
        # of the log-determinants
        got <- list(beta = g$beta, sigma2 = g$sigma2, residuals = unname(g$residuals))
        want <- list(beta = r$gls$beta, sigma2 = r$gls$sigma2,
                     residuals = unname(r$gls$residuals))
        if (!approximate) {
          # the objective, and the full likelihood away from the GLS point
          b <- r$gls$beta * 0.9 + 0.1; s2 <- 1.5 * r$gls$sigma2
          got <- c(got, objective = obj, loglik = eng$loglik(th, b, s2))
          want <- c(want, objective = r$objective, loglik = ref$loglik(th, b, s2))
        }
        expect_equal(got, want, tolerance = 1e-9, info = at)
        if (approximate) {
          # within the stated error
          acc <- eng$logdet_accuracy(th)
          expect_lt(abs(obj - r$objective), 4 * acc[["se"]] + acc[["truncation"]] + 1e-6,
                    label = at)
        }
      }
    }
  }
})

test_that("fits on every engine agree with the dense engine's", {
  # the estimates, their standard errors, the fitted values and the
  # likelihood of the automatic engine's fit against the dense engine's
  fx <- ct_fixture()
  d <- fx$balanced
  set.seed(89)
  d$y <- d$y + stats::rnorm(fx$N, sd = 1.5)[d$unit]      # unit effects: phi inside its region
  ms <- pnam_network(fx$ms); ws <- pnam_network(fx$ws)
  w2 <- Matrix::Matrix(as.matrix(fx$w2), sparse = TRUE)
  fits <- list(
    list(engine = "structured", W = list(a = fx$w, b = w2), M = NULL, effects = "fixed"),
    list(engine = "structured", W = list(a = fx$w, b = w2), M = NULL, effects = "random"),
    list(engine = "structured", W = list(a = fx$w, b = w2), M = fx$m, effects = "fixed"),
    list(engine = "structured", W = list(a = fx$w, b = w2),
         M = Matrix::Matrix(fx$m, sparse = TRUE), effects = "random"),
    list(engine = "block", W = ws, M = ms, effects = "random"),
    list(engine = "block", W = ws, M = ms, effects = "twoways", durbin = TRUE),
    list(engine = "block", W = NULL, M = ms, effects = "time"),
    list(engine = "block", W = ws, M = NULL, effects = "pooled", durbin = ~ x1))
  for (f in fits) {
    args <- c(list(y ~ x1 + x2, d), f[names(f) != "engine"])
    b <- do.call(pnam, args)
    a <- do.call(pnam, c(args, engine = "dense"))
    info <- paste(f$engine, f$effects, if (!is.null(f$M)) "with errors")
    expect_identical(b$engine$name, f$engine, info = info)
    expect_identical(a$engine$name, "dense", info = info)
    expect_equal(coef(b), coef(a), tolerance = 1e-7, info = info)
    expect_equal(b$sigma2, a$sigma2, tolerance = 1e-6, info = info)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-9, info = info)
    expect_equal(fitted(b), fitted(a), tolerance = 1e-6, info = info)
    expect_equal(sqrt(diag(vcov(b))), sqrt(diag(vcov(a))), tolerance = 1e-4, info = info)
    expect_output(print(summary(b)), paste("Engine:", f$engine))
  }
})
