# Gradients of the profile objective.
#
# The objective of an engine is F(theta) = -ln L(theta, beta(theta),
# sigma2(theta)) with beta and sigma2 at their GLS values:
#
#   F = 1/2 ln|Omega| - ln|S| - ln|A| + (n/2) ln(q / n) + const,
#
# where n counts the observations of the likelihood, ln|S| and ln|A| are
# the weighted sums of the filters' log-determinants the engine uses, and
# q(theta, beta) = (A(S y - X beta))' Omega^-1 (A(S y - X beta)) is the
# weighted residual sum of squares (fixed effects concentrated out are
# coefficients like beta).  Since beta (and any concentrated effects) minimise
# q at given theta, and sigma2 = q / n maximises ln L at given (theta,
# beta), the envelope theorem gives the total derivative as the partial one
# at fixed beta:
#
#   dF/dtheta_j = 1/2 d ln|Omega|/dtheta_j - d ln|S|/dtheta_j
#                 - d ln|A|/dtheta_j + n / (2 q) dq/dtheta_j |beta,
#
# so no derivative of beta is needed.  With v = S y - X beta (linear in
# rho: dv/drho_k = -W_k y) and, for the structured engine's networks
# kron(I_T, w_k), kron(I_T, m):
#
#  - no random effects, no error network: q = v'v,
#      dq/drho_k = -2 v' W_k y;
#  - unit random effects: q = |v_w|^2 + T g |v_b|^2, g = 1 / (1 + T phi)
#    (within part and unit means of v), ln|Omega| = N ln(1 + T phi),
#      dq/drho_k = -2 (Omega^-1 v)' W_k y,   dq/dphi = -T^2 g^2 |v_b|^2,
#      d ln|Omega|/dphi = N T g;
#  - an error network: q = e'e, e = A(v - D c) (D c the concentrated
#    effects, if any, at their optimum; e = P⊥ A v), A = I - lambda M,
#      dq/drho_k = -2 e' A W_k y,   dq/dlambda = -2 e' M (v - D c);
#  - random effects and an error network: q = |A v_w|^2 + T z' (A v_b)
#    with z = H^-1 A v_b, H = I + t A A', t = T phi (unit means of the
#    N x T panel; R/engine-structured.R), and
#    ln|Omega| = ln|H| - 2 T ln|A_N|.  With dH/dt = A A' and
#    dH/dlambda = -t (m A' + A m'),
#      dq/drho_k   = -2 [(A v_w)' (A W_k y)_w + T z' (A W_k y)_b],
#      dq/dphi     = -T^2 |A' z|^2,
#      dq/dlambda  = -2 (A v_w)' (M v)_w - 2 T z' (M v)_b
#                    + 2 T t (m' z)' (A' z).
#
# The derivatives of the log-determinants are those of the exact
# log-determinant functions of one or two scalar arguments (ln|S_N| of rho,
# ln|A_N| of lambda, ln|H| of (t, lambda)), taken as central differences of
# the factorisations the engine uses: each costs two numerical
# factorisations per argument (the symbolic analysis is reused), and their
# error, O(h^2) with h = 1e-5 (relative), is far below the optimiser's
# tolerance (forward differences during quasi-Newton steps, central ones
# for Newton steps, whose Hessian reuses their values, and where the optimum
# is polished; see .gr_ld() and block_derivatives()).  The gradient is taken where the
# objective has just been evaluated (nlminb asks for both at each accepted
# point): the engine remembers its state at the last two points
# (remembered_state()), so that the gradient pays only for the factorisations
# at the shifted arguments.
#
# On the approximate (stochastic Lanczos) route the log-determinants are the
# quadrature estimates, smooth deterministic functions of their arguments
# (probes drawn once, a fixed number of steps), and their derivatives are
# taken the same way, as differences of the estimates: the gradient is that
# of the objective the optimiser actually minimises.  The derivative of the
# estimate is not free from the Lanczos decompositions in general: only for
# a family d I + c L with one symmetric L does one decomposition (of L)
# serve every member, and there a difference costs a quadrature over the
# stored Ritz values, no new product; the members of the other families
# (ln|S| with several networks or a non-symmetrisable one, through S'S;
# ln|H|) are decomposed afresh, so that each difference costs one more
# Lanczos run, as one of nlminb's own differences would.

# Differences of the scalar function f at the vector x: central ones, or
# forward ones from the value f0 = f(x) when it is given.
.gr_fd <- function(f, x, h = 1e-5, f0 = NULL) {
  vapply(seq_along(x), function(j) {
    d <- h * max(1, abs(x[j]))
    xp <- xm <- x
    xp[j] <- x[j] + d
    if (!is.null(f0)) return((f(xp) - f0) / d)
    xm[j] <- x[j] - d
    (f(xp) - f(xm)) / (2 * d)
  }, 0)
}

# The derivatives of a log-determinant function f (remembered at x by the
# engine, so that f(x) costs nothing): forward differences at the step
# .gr_h, one factorisation per argument (relative error about 1e-7, ample
# for the optimiser's search), or, `accurate`, central differences at 1e-5
# (two factorisations per argument, error about 1e-10: the polishing step,
# which fixes the reported optimum, uses these).
.gr_h <- 1e-7
.gr_ld <- function(f, x, f0 = f(x), accurate = FALSE) {
  if (accurate) .gr_fd(f, x, h = .gr_step) else .gr_fd(f, x, h = .gr_h, f0 = f0)
}

# The gradient handed to nlminb by pnam_optimize(): the engine's analytic
# gradient in its own units (the same as in the user's, R/scale.R), NULL
# when the engine has none (nlminb then differences the objective).  Where
# the analytic gradient fails or is not finite, central differences of the
# optimiser's objective `f` stand in.  The closure counts its calls
# (`count`); `accurate` asks the engine for its most accurate gradient.
# options(sorvane.gradient = FALSE) withholds the gradient (the
# optimiser then differences the objective itself), for comparisons.
optimizer_gradient <- function(engine, f) {
  g <- engine_derivative(engine, "gradient")
  if (!is.function(g) || isFALSE(getOption("sorvane.gradient"))) return(NULL)
  # A gradient costs about one and a half evaluations of the objective
  # (the derivatives of the log-determinants are differences of the
  # objective's own), a Newton step (with optimizer_hessian()) about three.
  # Newton steps pay everywhere (10,000 units, T = 10, error network:
  # random effects 162 evaluations without derivatives against 7 and 5
  # Newton steps, 3.5 to 3.7 times faster; unit effects 77 evaluations
  # against 11 Newton steps, 1.3 times; bench/RESULTS-gradient.md).  Quasi-Newton
  # steps on the gradient alone paid only for random effects (1.6 times;
  # unit effects 1.05), so without the Hessian the gradient goes to random
  # effects only, unless options(sorvane.gradient = TRUE) asks for it.
  newton <- is.function(engine_derivative(engine, "hessian")) &&
    !isFALSE(getOption("sorvane.hessian"))
  if (!isTRUE(getOption("sorvane.gradient")) && !newton && !("phi" %in% engine$params))
    return(NULL)
  count <- 0L
  function(theta, accurate = FALSE) {
    count <<- count + 1L
    val <- tryCatch(g(theta, accurate), error = function(e) NULL)
    if (length(val) == length(theta) && all(is.finite(val))) return(val)
    .gr_fd(f, theta, h = 1e-6)
  }
}

# The Hessian handed to nlminb (and to the polishing step) with the
# gradient `grad` of optimizer_gradient(): the engine's (R/gradient.R),
# NULL where it has none, where the gradient is withheld, or under
# options(sorvane.hessian = FALSE) (nlminb then takes quasi-Newton steps).
# Where the engine's Hessian fails, forward differences of the accurate
# gradient stand in.  The closure counts its calls (`count`).
optimizer_hessian <- function(engine, grad) {
  h <- engine_derivative(engine, "hessian")
  if (!is.function(h) || is.null(grad) || isFALSE(getOption("sorvane.hessian"))) return(NULL)
  count <- 0L
  function(theta) {
    count <<- count + 1L
    q <- length(theta)
    val <- tryCatch(h(theta), error = function(e) NULL)
    if (is.matrix(val) && all(dim(val) == q) && all(is.finite(val))) return(val)
    .gr_jacobian(function(x) grad(x, TRUE), theta, .gr_step * pmax(1, abs(theta)))
  }
}

# The engine's `gradient` or `hessian` (`what`), in its own units where it
# has them (R/scale.R: the same derivatives as in the user's).
engine_derivative <- function(engine, what) {
  if (is.null(engine$internal)) engine[[what]] else engine$internal[[what]]
}

# The engine's state(theta) remembered at its last two (numeric) points:
# nlminb asks for the gradient where it has just evaluated the objective,
# and the gradient then reuses that evaluation's factorisations and solves.
# Anything else (an empty theta too: models without nonlinear parameters)
# goes to state() itself, which checks it.
remembered_state <- function(state) {
  force(state)
  memo <- .st_memo(state, size = 2L)
  function(theta) {
    if (is.numeric(theta) && !is.object(theta) && length(theta)) memo(theta) else state(theta)
  }
}

# The derivative closures of the block engine (and of the structured engine,
# its static route), in the engine's environment `env`, on the exact and the
# approximate route alike: `gradient(theta, accurate)` and
# `hessian(theta)`.  With s(V) = Z'V the sums by unit, T_i the periods of
# unit i and G = Z'A'AZ = diag(T_i) - lambda L1 + lambda^2 L2
# (L1 = Z'(M + M')Z, L2 = Z'M'MZ):
#
#  - random effects: q = v'v - sum_i g_i s_i(v)^2, g_i = phi / (1 + phi T_i),
#    ln|Omega| = sum_i ln(1 + phi T_i);
#  - random effects with an error network: q = e'e - phi u' H^-1 u with
#    e = A v, u = Z'A'A v, H = I + phi G (unit fixed effects with an error
#    network: phi = 1 and H = G, whose effects are concentrated out), so
#      dq/drho_k  = -2 e' A W_k y + 2 phi z' Z'A'A W_k y,   z = H^-1 u,
#      dq/dphi    = -u'z + phi z'G z,
#      dq/dlambda = -2 e' M v - phi (2 z' du/dlambda - z' dH/dlambda z),
#    du/dlambda = Z'(-(M + M') + 2 lambda M'M) v,
#    dH/dlambda = phi (-L1 + 2 lambda L2);
#    ln|Omega| = ln|H| - 2 ln|A|.
# The other variants are those above.
#
# The Hessian.  The objective is F = -D(theta) + (n/2) ln q*(theta), where
# D = ln|S| + ln|A| - 1/2 ln|Omega| is a sum of log-determinant functions
# of few arguments each (ln|S| of rho, ln|A| of lambda, ln|H| of (phi,
# lambda)) and q* the profiled weighted sum of squares.  The Hessian of D is
# taken from second differences of those functions at the points of the
# accurate (central) gradient, whose values are remembered, plus one point
# per pair of arguments of one function: one more factorisation of H, none
# for a single network.  The Hessian of the second part is the forward
# difference of its analytic gradient n / (2 q) dq/dtheta, which at the
# shifted points needs the GLS state only (the factorisations there are
# those of the central differences, remembered).  The Hessian steers
# Newton steps (nlminb's trust region, the polishing step); its accuracy
# (about 1e-5 relative from the steps, 1e-3 at worst from rounding in the
# second differences of log-determinants of 10^4 units) does not move the
# optimum, which the gradient alone defines.
block_derivatives <- function(env) {
  # built in a child of the engine's environment, whose products,
  # factorisations and helpers (state(), split_theta(), ...) it reads
  eval(quote({
    ik <- seq_len(K)
    iphi <- K + 1L
    il <- length(params)
    # the log-determinant functions D is made of: the coordinates of theta
    # each reads, its weight in D, and the function itself
    ld_parts <- list(list(idx = ik, w = 1, f = ldS))
    if (random && !has_M) {
      ld_parts[[2L]] <- list(idx = iphi, w = -0.5, f = function(x) sum(log1p(x * Ti)))
    } else if (has_M) {
      ld_parts[[2L]] <- list(idx = il, w = 1, f = ldA)
      if (random) {
        ldH <- .st_memo(function(x) factor_H(x[1L], x[2L])$logdet, size = 64L)
        ld_parts[[3L]] <- list(idx = c(iphi, il), w = -0.5, f = ldH)
      }
    }
    if (!K) ld_parts[[1L]] <- NULL

    # the derivatives of D: by forward differences, or central ones
    # (`accurate`), with the Hessian too when `hessian` (at the steps d, by
    # the four-point rule for the pairs when `central`; see .gr_hess())
    ld_derivs <- function(theta, accurate, hessian = FALSE,
                          d = .gr_step * pmax(1, abs(theta)), central = FALSE) {
      npar <- length(params)
      g <- numeric(npar)
      H <- matrix(0, npar, npar)
      for (pt in ld_parts) {
        x <- theta[pt$idx]
        if (hessian) {
          d2 <- .gr_hess(pt$f, x, d = d[pt$idx], central = central)
          g[pt$idx] <- g[pt$idx] + pt$w * d2$gradient
          H[pt$idx, pt$idx] <- H[pt$idx, pt$idx] + pt$w * d2$hessian
        } else {
          g[pt$idx] <- g[pt$idx] + pt$w * .gr_ld(pt$f, x, accurate = accurate)
        }
      }
      list(gradient = g, hessian = H)
    }

    # q and dq/dtheta at theta and beta (the GLS beta where NULL); NULL
    # where the state has no GLS step
    q_parts <- function(theta, beta = NULL) {
      st <- state(theta)
      npar <- length(params)
      if (is.null(st) || is.null(st$solve_beta)) return(NULL)
      pt <- split_theta(theta)
      beta <- as.numeric(if (is.null(beta)) st$solve_beta() else beta)
      r <- st$resid(beta)
      q <- r$q
      a <- c(1, -pt$rho)
      dq <- numeric(npar)
      Rk <- R0[, -1L, drop = FALSE]
      lin <- function(P, Q) drop(P %*% a) - drop(Q %*% beta)   # P a - Q beta
      if (!random && !has_M) {
        dq[ik] <- -2 * drop(crossprod(Rk, r$v))
      } else if (random && !has_M) {
        g <- pt$phi / (1 + pt$phi * Ti)
        sv <- lin(sR0, sX)
        dq[ik] <- -2 * (drop(crossprod(Rk, r$v)) -
                          drop(crossprod(sR0[, -1L, drop = FALSE], g * sv)))
        dq[iphi] <- -sum(sv * sv / (1 + pt$phi * Ti)^2)
      } else if (!random && !unit_fe_M) {
        l <- pt$lambda
        AR0 <- R0 - l * MR0
        u_A <- lin(AR0, X - l * MX)
        if (is.null(project_at)) {
          e <- u_A
          Mu <- lin(MR0, MX)
        } else {
          e <- drop(project_at(l)$resid(u_A))
          Mu <- drop(apply_net(m, r$v()))
        }
        dq[ik] <- -2 * drop(crossprod(AR0[, -1L, drop = FALSE], e))
        dq[il] <- -2 * sum(e * Mu)
      } else {
        l <- pt$lambda
        ph <- if (random) pt$phi else 1
        fH <- factor_H(ph, l)
        AR0 <- R0 - l * MR0
        e <- lin(AR0, X - l * MX)
        gR <- s_R0 - l * s_MR0 + l^2 * s_MtMR0                    # Z'A'A R0
        u <- lin(gR, s_X - l * s_MX + l^2 * s_MtMX)
        z <- drop(as.matrix(fH$solve(u)))
        L1z <- drop(as.matrix(L1 %*% z))
        L2z <- drop(as.matrix(L2 %*% z))
        du <- -lin(s_MR0, s_MX) + 2 * l * lin(s_MtMR0, s_MtMX)
        dq[ik] <- -2 * drop(crossprod(AR0[, -1L, drop = FALSE], e)) +
          2 * ph * drop(crossprod(gR[, -1L, drop = FALSE], z))
        dq[il] <- -2 * sum(e * lin(MR0, MX)) -
          ph * (2 * sum(z * du) - ph * sum(z * (-L1z + 2 * l * L2z)))
        if (random) {
          zGz <- sum(Ti * z * z) - l * sum(z * L1z) + l^2 * sum(z * L2z)
          dq[iphi] <- -sum(u * z) + ph * zGz
        }
      }
      list(q = q, dq = dq, st = st)
    }

    # n / (2 q) dq/dtheta at the GLS beta (= the derivative of (n/2) ln q*)
    q_gradient <- function(theta) {
      qp <- q_parts(theta)
      if (is.null(qp)) return(rep(NaN, length(params)))
      n_obs / (2 * qp$q) * qp$dq
    }

    gradient <- function(theta, accurate = FALSE) {
      qg <- q_gradient(theta)
      if (!all(is.finite(qg))) return(qg)
      qg - ld_derivs(theta, accurate)$gradient
    }

    hessian <- function(theta) {
      npar <- length(params)
      qg <- q_gradient(theta)
      if (!all(is.finite(qg))) return(matrix(NaN, npar, npar))
      ld <- ld_derivs(theta, TRUE, hessian = TRUE)
      # at the shifted points of the central differences (.gr_hess), whose
      # factorisations are remembered
      .gr_jacobian(q_gradient, theta, .gr_step * pmax(1, abs(theta)), qg) - ld$hessian
    }
    # The Hessian of the full log-likelihood
    #   l = D(theta) - (n/2) ln(2 pi sigma2) - q(theta, beta) / (2 sigma2)
    # in (theta, beta, sigma2), in the engine's units:
    #   d2l/dtheta2       = d2D/dtheta2 - d2q/dtheta2 / (2 sigma2),
    #   d2l/dtheta dbeta  = -d2q/dtheta dbeta / (2 sigma2),
    #   d2l/dtheta dsigma2 = dq/dtheta / (2 sigma2^2),
    #   d2l/dbeta2        = -G / sigma2 (G the GLS normal matrix: q is
    #                       quadratic in beta with Hessian 2 G),
    #   d2l/dbeta dsigma2 = dq/dbeta / (2 sigma2^2),
    #   d2l/dsigma2^2     = n / (2 sigma2^2) - q / sigma2^3.
    # dq/dtheta is analytic (q_parts()); its derivatives in theta are central
    # differences at the steps d (1e-4 max(1, |theta_j|), less near a bound:
    # pnam_hessian()), those in beta central
    # differences too, exact but for rounding (dq/dtheta is at most
    # quadratic in beta, q quadratic); D's second derivatives are central
    # differences of its log-determinant functions at the same steps, with
    # the four-point rule for the pairs.  The truncation error is then
    # O(1e-8) relative, below that of a Richardson-extrapolated numerical
    # Hessian of l, at the cost of a few factorisations per parameter
    # instead of some 2 n^2 evaluations of l.
    # `tick()` is called 2 + 2 (length(theta) + length(beta)) times, once
    # per stage (a progress bar's steps)
    full_hessian <- function(theta, beta, sigma2, d = 1e-4 * pmax(1, abs(theta)),
                             tick = function() NULL) {
      npar <- length(params)
      p <- length(beta)
      beta <- as.numeric(beta)
      qp <- q_parts(theta, beta)
      tick()
      if (is.null(qp) || is.null(qp$st$normal) || !is.finite(sigma2) || sigma2 <= 0)
        return(NULL)
      D2 <- ld_derivs(theta, TRUE, hessian = TRUE, d = d, central = TRUE)$hessian
      tick()
      dq_at <- function(th, b) {
        tick()
        r <- q_parts(th, b)
        if (is.null(r)) rep(NaN, npar) else r$dq
      }
      Qtt <- vapply(seq_len(npar), function(j) {
        xp <- xm <- theta
        xp[j] <- theta[j] + d[j]
        xm[j] <- theta[j] - d[j]
        (dq_at(xp, beta) - dq_at(xm, beta)) / (2 * d[j])
      }, numeric(npar))
      Qtt <- matrix(Qtt, npar, npar)
      Qtt <- (Qtt + t(Qtt)) / 2
      st <- qp$st
      db <- pmax(1, abs(beta))
      qb <- numeric(p)
      Qtb <- matrix(0, npar, p)
      for (k in seq_len(p)) {
        bp <- bm <- beta
        bp[k] <- beta[k] + db[k]
        bm[k] <- beta[k] - db[k]
        qb[k] <- (st$resid(bp)$q - st$resid(bm)$q) / (2 * db[k])
        Qtb[, k] <- (dq_at(theta, bp) - dq_at(theta, bm)) / (2 * db[k])
      }
      G <- as.matrix(st$normal())
      H <- matrix(0, npar + p + 1L, npar + p + 1L)
      it <- seq_len(npar)
      ib <- npar + seq_len(p)
      is <- npar + p + 1L
      H[it, it] <- D2 - Qtt / (2 * sigma2)
      H[it, ib] <- -Qtb / (2 * sigma2)
      H[it, is] <- qp$dq / (2 * sigma2^2)
      H[ib, ib] <- -G / sigma2
      H[ib, is] <- qb / (2 * sigma2^2)
      H[is, is] <- n_obs / (2 * sigma2^2) - qp$q / sigma2^3
      H[lower.tri(H)] <- t(H)[lower.tri(H)]
      H
    }
    list(gradient = gradient, hessian = hessian, full_hessian = full_hessian)
  }), new.env(parent = env))
}

# Forward differences of the vector function g at x (g0 = g(x)), at the
# steps d, symmetrised: the Hessian of the function whose gradient g is.
.gr_jacobian <- function(g, x, d, g0 = g(x)) {
  q <- length(x)
  J <- vapply(seq_len(q), function(j) {
    y <- x
    y[j] <- x[j] + d[j]
    (g(y) - g0) / d[j]
  }, numeric(length(g0)))
  J <- matrix(J, length(g0), q)
  (J + t(J)) / 2
}

# The gradient and the Hessian of a function f of a few arguments at x from
# central differences at the steps d (by default .gr_step * max(1, |x_j|),
# the points of .gr_fd(), whose values f may remember) and forward mixed
# differences for the pairs (one more value per pair), or, `central`, the
# four-point rule (error O(step^2)).
.gr_step <- 1e-5
.gr_hess <- function(f, x, f0 = f(x), d = .gr_step * pmax(1, abs(x)), central = FALSE) {
  q <- length(x)
  shift <- function(j) {
    xp <- xm <- x
    xp[j] <- x[j] + d[j]
    xm[j] <- x[j] - d[j]
    c(f(xp), f(xm))
  }
  pm <- vapply(seq_len(q), shift, numeric(2))
  H <- diag((pm[1L, ] - 2 * f0 + pm[2L, ]) / d^2, q)
  at <- function(i, j, si, sj) {
    y <- x
    y[i] <- x[i] + si * d[i]
    y[j] <- x[j] + sj * d[j]
    f(y)
  }
  for (i in seq_len(q - 1L)) for (j in (i + 1L):q) {
    H[i, j] <- H[j, i] <- if (central)
      (at(i, j, 1, 1) - at(i, j, 1, -1) - at(i, j, -1, 1) + at(i, j, -1, -1)) / (4 * d[i] * d[j])
    else (at(i, j, 1, 1) - pm[1L, i] - pm[1L, j] + f0) / (d[i] * d[j])
  }
  list(gradient = (pm[1L, ] - pm[2L, ]) / (2 * d), hessian = H)
}
