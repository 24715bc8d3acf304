# The engine interface.  An engine is one answer to the question "what is
# the profile log-likelihood of this model frame at these parameters?";
# pnam() and everything after the fit (standard errors, plots, inference)
# talk to the model only through it.  Every engine is a list with
#
#   name                      a short label ("dense", "structured", ...);
#   params                    names of the nonlinear parameters, in order:
#                             the network coefficients, then "phi" (random
#                             effects), then "lambda" (error network);
#   objective(theta)          minus the profile log-likelihood at the unnamed
#                             vector theta (beta and sigma2 at their GLS
#                             values); Inf (or NaN) where it is undefined;
#   gls(theta)                list(beta (named), sigma2, residuals, fitted),
#                             stacked period-major as the frame;
#   loglik(theta, beta, sigma2)
#                             the full Gaussian log-likelihood,
#   gradient(theta, accurate = FALSE)
#                             the gradient of objective (NULL, or absent,
#                             where the engine has none; R/gradient.R),
#   hessian(theta)            its Hessian, for Newton steps (where the
#                             gradient exists),
#   full_hessian(theta, beta, sigma2)
#                             the Hessian of loglik in all its parameters,
#                             in the engine's own units (with hessian),
#
# such that loglik(theta, g$beta, g$sigma2) == -objective(theta) for
# g <- gls(theta).  Engines may add descriptive elements (storage,
# factorisation).  The engines:
#   engine_dense()       the native routines on n x n matrices (any network,
#                        balanced panels);
#   engine_structured()  Kronecker structure of time-invariant N x N networks
#                        (balanced panels): the block engine's static case;
#   engine_block()       networks that link units within periods only, the same
#                        or different in every period: T factorisations of
#                        per-period matrices (balanced and unbalanced panels).

# Engine choice.  "auto" takes the structured engine for time-invariant
# N x N networks, the block engine when every network stays within periods
# (and always for an unbalanced panel), the dense one otherwise.  The
# structured and block engines (other files of the package) are looked up by
# name, so the dense engine works on its own.  `logdet` chooses exact or
# approximate log-determinants where the engine offers both.  The engine
# works on the frame in equilibrated units and answers in the user's
# (R/scale.R).  The engine records the options it was built with
# (`options`: the engine it resolved to, `logdet` and `logdet_control`), so
# that a refit of the same model to another response builds the same engine
# (engine_refit()).
pnam_engine <- function(frame, engine = c("auto", "dense", "structured", "block"),
                        logdet = "auto", logdet_control = list()) {
  engine <- choose_arg(engine, pnam_engines, "engine")
  logdet <- choose_arg(logdet, pnam_logdets, "logdet")
  engine_build(frame, engine, logdet, logdet_control)
}

# The engine of checked options (pnam() checks its arguments once) for a
# frame that frame_validate() accepts.
engine_build <- function(frame, engine, logdet, logdet_control = list()) {
  frame <- frame_validate(frame)
  sc <- design_scales(frame)
  eng <- scaled_engine(select_engine(scale_frame(frame, sc), engine, logdet, logdet_control),
                       frame, sc)
  eng$options <- list(engine = if (is.null(eng$name)) engine else eng$name,
                      logdet = logdet, logdet_control = logdet_control)
  eng
}

# The options an engine was built with (an engine of an older fit records
# only its name).
engine_options <- function(engine) {
  if (!is.null(engine$options)) return(engine$options)
  list(engine = if (is.null(engine$name)) "auto" else engine$name)
}

# An engine for `frame` (the model of a fit with another response: bootstrap
# replicates) built with the recorded `options` of the fit's engine.
engine_refit <- function(frame, options) {
  do.call(pnam_engine, c(list(frame), options))
}

select_engine <- function(frame, engine, logdet, logdet_control) {
  ns <- asNamespace("sorvane")
  found <- function(a, b) exists(a, envir = ns, inherits = FALSE) &&
    exists(b, envir = ns, inherits = FALSE)
  have <- found("engine_structured", "structured_applies")
  have_block <- found("engine_block", "block_applies")
  applies <- function() have && isTRUE(get("structured_applies", envir = ns)(frame))
  applies_block <- function() have_block && isTRUE(get("block_applies", envir = ns)(frame))
  balanced <- is.null(frame$present) || all(frame$present)
  if (engine == "block" || (engine == "auto" && !applies() && applies_block())) {
    if (!have_block) stop("the block engine is not available in this build of sorvane",
                          call. = FALSE)
    if (!applies_block())
      stop(paste0("the block engine needs every network (W and M) to link units within ",
                  "periods only (given per period, or N x N); use engine = \"dense\""),
           call. = FALSE)
    return(get("engine_block", envir = ns)(frame, logdet = logdet,
                                            logdet_control = logdet_control))
  }
  if (!balanced)
    stop(sprintf(paste0("the panel is unbalanced (%d of %d unit-period pairs observed): ",
                        "only the block engine fits it (engine = \"auto\" or \"block\"), ",
                        "with networks that link units within periods"),
                 sum(frame$present), length(frame$present)), call. = FALSE)
  if (engine == "structured") {
    if (!have) stop("the structured engine is not available in this build of sorvane",
                    call. = FALSE)
    if (!applies())
      stop("the structured engine needs every network (W and M) to be N x N, the same in every period; use engine = \"dense\"",
           call. = FALSE)
  }
  if (engine == "structured" || (engine == "auto" && applies()))
    return(get("engine_structured", envir = ns)(frame, logdet = logdet,
                                                 logdet_control = logdet_control))
  # the dense engine's log-determinants are exact, from n x n LU factors
  if (logdet == "approximate")
    stop(paste0("approximate log-determinants need the structured or the block engine: every network ",
                "(W and M) N x N, or given per period (pnam_network()), linking units within periods"),
         call. = FALSE)
  engine_dense(frame)
}

# The objective, gls and loglik closures of an engine that profiles the
# likelihood in R (the structured and block engines), from its
# `state(theta)`: NULL where theta is not a finite point, else a list with
# the log-determinant terms ldS (filter), ldB (error filter) and ldO
# (covariance) and, unless the covariance is singular, `solve_beta()` (the
# GLS coefficients) and `resid(beta)`, list(v = S y - X beta, q = its
# weighted square; v may be a function that forms it on demand).  The
# log-likelihood counts `n_obs` observations; y is the stacked response.
profile_closures <- function(state, y, p, xnames, n_obs) {
  n <- length(y)
  h <- -n_obs / 2
  ln2pi <- 1.8378770664093453

  loglik_value <- function(st, sigma2, q) {
    (-0.5 * st$ldO) + (h * ln2pi + h * log(sigma2)) + st$ldS + st$ldB -
      (1 / (2 * sigma2)) * q
  }

  profile <- function(theta) {
    st <- state(theta)
    if (is.null(st)) return(NULL)
    if (is.null(st$solve_beta)) return(list(st = st, beta = rep(NaN, p)))
    beta <- st$solve_beta()
    r <- st$resid(beta)
    list(st = st, beta = beta, v = r$v, q = r$q, sigma2 = r$q / n_obs)
  }

  objective <- function(theta) {
    pr <- profile(theta)
    if (is.null(pr)) return(NaN)
    if (is.null(pr$q)) return(Inf)
    -loglik_value(pr$st, pr$sigma2, pr$q)
  }

  gls <- function(theta) {
    pr <- profile(theta)
    if (is.null(pr) || is.null(pr$q)) {
      beta <- rep(NaN, p); sigma2 <- NaN; v <- rep(NaN, n)
    } else {
      beta <- pr$beta; sigma2 <- pr$sigma2; v <- pr$v
      if (is.function(v)) v <- v()      # formed on demand (R/concentrate.R)
    }
    names(beta) <- xnames
    list(beta = beta, sigma2 = sigma2, residuals = v, fitted = y - v)
  }

  loglik <- function(theta, beta, sigma2) {
    if (!is.numeric(beta) || length(beta) != p)
      stop(sprintf("'beta' must be numeric of length %d", p), call. = FALSE)
    if (!is.numeric(sigma2) || length(sigma2) != 1L)
      stop("'sigma2' must be a number", call. = FALSE)
    st <- state(theta)
    if (is.null(st) || !all(is.finite(beta))) return(NaN)
    if (is.null(st$resid)) return(-Inf)
    r <- st$resid(as.numeric(beta))
    loglik_value(st, as.numeric(sigma2), r$q)
  }

  list(objective = objective, gls = gls, loglik = loglik)
}

# theta -> list(rho, phi, lambda, finite) for the parameters `params`: K
# network coefficients, then phi (random effects), then lambda (error
# network).
theta_splitter <- function(params, K, random, has_M) {
  npar <- length(params)
  function(theta) {
    if (!is.numeric(theta) || length(theta) != npar)
      stop(sprintf("'theta' must be numeric of length %d (%s)", npar,
                   paste(params, collapse = ", ")), call. = FALSE)
    theta <- as.numeric(theta)
    list(rho = theta[seq_len(K)],
         phi = if (random) theta[K + 1L] else 0,
         lambda = if (has_M) theta[npar] else 0,
         finite = all(is.finite(theta)))
  }
}

# The GLS step of the two variants without random effects, shared by the
# block engine (and its static route, the structured engine) and the dense
# engine's direct approach: `a = c(1, -rho)` and `Sy = R0 a`, R0 = [y, W_1 y, ..., W_K y].
# Without errors, ordinary least squares of S y on X (XtX = X'X,
# XtR0 = X'R0); with an error network, of A S y on A X, A = I - lambda M
# (MX = M X, MR0 = M R0), whose residual e gives q = e'e.
gls_state_plain <- function(st, X, XtX, XtR0, a, Sy) {
  st$solve_beta <- function() .st_solve(XtX, XtR0 %*% a)
  st$normal <- function() XtX
  st$resid <- function(beta) {
    v <- Sy - drop(X %*% beta)
    list(v = v, q = sum(v * v))
  }
  st
}

gls_state_error <- function(st, X, MX, R0, MR0, a, Sy, l) {
  AX <- X - l * MX
  ASy <- drop((R0 - l * MR0) %*% a)
  st$solve_beta <- function() .st_solve(crossprod(AX), crossprod(AX, ASy))
  st$normal <- function() crossprod(AX)
  st$resid <- function(beta) {
    e <- ASy - drop(AX %*% beta)
    list(v = Sy - drop(X %*% beta), q = sum(e * e))
  }
  st
}

# The frame's kind of effects, checked (engines may be handed hand-built
# frames).
engine_effects <- function(frame) frame_effects(frame$effects)

# What the engines that profile in R read from a frame, checked once: the
# kind of effects, N and T, the response y and the regressors X (n rows;
# `rows` describes n in messages), the names of the coefficients and of the
# nonlinear parameters (frame_params()), and the likelihood's count of
# observations and log-determinant weight (the Lee-Yu transformation,
# R/variants.R; without it the likelihood counts the n rows).
engine_input <- function(frame, n = length(frame$y), rows = sprintf("%d", n)) {
  frame <- frame_validate(frame)          # the defaults of hand-built frames
  effects <- frame$effects
  N <- as.numeric(frame$N)
  T <- as.numeric(frame$T)
  y <- frame$y
  if (!is.numeric(y) || length(y) != n)
    stop(sprintf("'y' must be numeric of length %s", rows), call. = FALSE)
  y <- as.numeric(y)
  X <- frame$X
  if (is.null(X)) X <- matrix(0, n, 0L)
  if (!is.matrix(X) || !is.numeric(X) || nrow(X) != n)
    stop(sprintf("'X' must be a numeric matrix with %s rows", rows), call. = FALSE)
  storage.mode(X) <- "double"
  if (!all(is.finite(y)) || !all(is.finite(X)))
    stop("'y' and 'X' must hold finite values only", call. = FALSE)
  p <- ncol(X)
  xnames <- colnames(X)
  if (is.null(xnames)) xnames <- if (p) paste0("x", seq_len(p)) else character(0)
  W <- frame$W
  if (is.null(W)) W <- list()
  if (!is.list(W))
    stop("'W' must be a list of networks (empty for a model without lag networks)",
         call. = FALSE)
  frame$W <- W
  params <- frame_params(frame)
  K <- length(W)
  list(effects = effects, N = N, T = T, n = n, y = y, X = X, p = p, xnames = xnames,
       W = W, K = K, M = frame$M, has_M = !is.null(frame$M),
       random = effects == "random", params = params, rho_names = params[seq_len(K)],
       n_obs = frame$n_obs, ld_scale = frame$ld_scale, recentre = isTRUE(frame$recentre))
}

# Names of the nonlinear parameters of a validated frame, in the order every
# engine uses: the lag coefficients (named after the networks), phi for
# random effects, lambda for an error network.
frame_params <- function(frame) {
  K <- length(frame$W)
  rho <- names(frame$W)
  if (K && (is.null(rho) || any(!nzchar(rho))))
    rho <- if (K == 1L) "rho" else paste0("rho", seq_len(K))
  c(if (K) rho, if (identical(frame$effects, "random")) "phi", if (!is.null(frame$M)) "lambda")
}
