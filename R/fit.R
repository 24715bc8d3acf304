# Engine-agnostic fitting: the optimiser and the Hessian of the full
# log-likelihood (the admissible parameter region is in R/region.R).
# Everything here talks to the model only through the engine's closures
# (objective, gls, loglik) and to the networks through the frame.

# ---- optimisation --------------------------------------------------------------

# Rough phi from pooled OLS residuals: between-unit variance over
# within-unit variance, a start value for the random-effects models.
start_phi <- function(frame) {
  r <- if (ncol(frame$X)) stats::lm.fit(frame$X, frame$y)$residuals
       else frame$y - mean(frame$y)
  residual_phi(r, layout_of(frame)$row_unit, frame$N)
}

# Between-unit over within-unit variance of the residuals r of the units
# `unit` (1..N), within [0.05, 100]; 0.5 where it cannot be formed.
residual_phi <- function(r, unit, N) {
  Ti <- tabulate(unit, N)
  m <- rowsum(r, unit)[, 1L] / Ti
  s2e <- sum((r - m[unit])^2) / (length(r) - N)
  s2u <- stats::var(m) - s2e * mean(1 / Ti)
  if (!is.finite(s2u) || !is.finite(s2e) || s2e <= 0) return(0.5)
  min(max(s2u / s2e, 0.05), 100)
}

pnam_start <- function(frame, engine, bounds, start = NULL) {
  q <- length(engine$params)
  theta <- stats::setNames(rep(0, q), engine$params)
  if ("phi" %in% engine$params) theta["phi"] <- start_phi(frame)
  if (is.null(start) && "phi" %in% engine$params && is.function(engine$hessian)) {
    # Newton steps from a start near the optimum: pnam_optimize() evaluates
    # both starts and begins at the better one (and runs from both where the
    # new one lies far out in an interval)
    alt <- tryCatch(start_iv(frame, theta, bounds), error = function(e) NULL)
    if (!is.null(alt)) attr(theta, "alternative") <- alt
  }
  if (!is.null(start)) {
    if (!is.numeric(start) || anyNA(start))
      stop("'start' must be a numeric vector", call. = FALSE)
    if (is.null(names(start))) {
      if (length(start) != q)
        stop(sprintf("'start' must hold %d values (%s) or be named", q,
                     paste(engine$params, collapse = ", ")), call. = FALSE)
      theta[] <- start
    } else {
      bad <- setdiff(names(start), engine$params)
      if (length(bad))
        stop(sprintf("'start' names unknown parameters: %s (the model has %s)",
                     paste(bad, collapse = ", "), paste(engine$params, collapse = ", ")),
             call. = FALSE)
      theta[names(start)] <- start
    }
    # a start beyond the face of a search box (where the region goes on)
    # widens the box to twice the start
    widened <- FALSE
    for (nm in names(bounds$kind)) for (side in c("lower", "upper")) {
      beyond <- if (side == "lower") theta[[nm]] <= bounds$lower[[nm]]
                else theta[[nm]] >= bounds$upper[[nm]]
      if (bounds$kind[[nm]][[side]] == "box" && beyond) {
        bounds[[side]][[nm]] <- 2 * theta[[nm]]
        widened <- TRUE
      }
    }
    out <- theta <= bounds$lower | theta >= bounds$upper
    if (any(out) || !bounds$feasible(unname(theta)))
      stop("'start' lies outside the admissible region of the parameters",
           if (any(out)) sprintf(": %s", paste(sprintf("%s = %g is not in (%.6g, %.6g)",
                                                       names(theta)[out], theta[out],
                                                       bounds$lower[out], bounds$upper[out]),
                                               collapse = ", ")),
           " (see the Region line of summary())", call. = FALSE)
    if (widened) {
      bounds$rule <- c(bounds$rule, sprintf("search box widened to hold the start (%s)",
        paste(sprintf("%s in (%.4g, %.4g)", names(bounds$kind), bounds$lower[names(bounds$kind)],
                      bounds$upper[names(bounds$kind)]), collapse = ", ")))
      attr(theta, "bounds") <- bounds
    }
  }
  theta
}

# A start from instrumental variables, for random-effects models: the
# network coefficients by two-stage least squares of y on W_k y and X with
# the instruments X, W_k X and W_k W_k X (pooled: consistent whatever the
# effects and the error network); lambda by least squares of the residuals
# u on M u; phi from the unit means and the within spread of the filtered
# residuals u - lambda M u (as start_phi()).  Each value is kept inside
# nine tenths of its interval.  NULL where the start cannot be formed.
start_iv <- function(frame, theta, bounds) {
  lay <- layout_of(frame)
  N <- frame$N
  T <- frame$T
  y <- as.numeric(frame$y)
  X <- as.matrix(frame$X)
  K <- length(frame$W)
  inside <- function(nm, v) {
    lo <- bounds$lower[[nm]]
    hi <- bounds$upper[[nm]]
    lo <- if (is.finite(lo)) lo else -1e6
    hi <- if (is.finite(hi)) hi else 1e6
    mid <- (lo + hi) / 2
    min(max(v, mid - 0.45 * (hi - lo)), mid + 0.45 * (hi - lo))
  }
  u <- y
  if (K) {
    Wy <- net_apply_all(frame$W, y, N, T, lay)
    vary <- X[, apply(X, 2L, function(z) diff(range(z)) > 0), drop = FALSE]
    WX <- lapply(frame$W, function(w) net_apply(w, vary, N, T, lay))
    WWX <- lapply(seq_len(K), function(k) net_apply(frame$W[[k]], WX[[k]], N, T, lay))
    Z <- cbind(X, do.call(cbind, WX), do.call(cbind, WWX))
    fitted_Wy <- qr.fitted(qr(Z), Wy)
    b <- stats::lm.fit(cbind(fitted_Wy, X), y)$coefficients
    if (anyNA(b[seq_len(K)])) return(NULL)
    b[is.na(b)] <- 0
    u <- drop(y - Wy %*% b[seq_len(K)] - X %*% b[-seq_len(K)])
    for (k in seq_len(K)) theta[[k]] <- inside(names(theta)[k], b[[k]])
  } else if (ncol(X)) {
    u <- stats::lm.fit(X, y)$residuals
  }
  if (!is.null(frame$M)) {
    Mu <- drop(net_apply(frame$M, u, N, T, lay))
    if (!(sum(Mu * Mu) > 0)) return(NULL)
    theta[["lambda"]] <- inside("lambda", sum(u * Mu) / sum(Mu * Mu))
    u <- u - theta[["lambda"]] * Mu
  }
  if ("phi" %in% names(theta)) theta[["phi"]] <- residual_phi(u, lay$row_unit, N)
  if (!all(is.finite(theta)) || !isTRUE(bounds$feasible(unname(theta)))) return(NULL)
  theta
}

# Whether a network coefficient of theta (not phi) lies beyond half of the
# way from 0 to a finite bound of its search interval.
far_out <- function(theta, bounds) {
  net <- names(bounds$lower) != "phi"
  lo <- bounds$lower[net]
  hi <- bounds$upper[net]
  x <- theta[net]
  any((is.finite(hi) & x > hi / 2) | (is.finite(lo) & x < lo / 2))
}

# The scales on which the nonlinear parameters are stepped: their size, but
# at least min(1, half the width of their interval).
theta_scale <- function(bounds, theta) {
  half <- pmin(1, (bounds$upper - bounds$lower) / 2)
  unname(pmax(abs(theta), half))
}

# A final local step from the optimiser's best point: Newton steps on the
# profile objective in the scaled parameters u (theta = theta0 + s u).  The
# Hessian is taken once by central differences (step 1e-4 in u); the
# gradient (Richardson-extrapolated central differences) is retaken at each
# accepted point (chord iterations, which converge quickly this close to the
# optimum).  A step is accepted only when it lowers the objective (or, once
# the promised decrease is below the objective's rounding, when it does not
# raise it beyond rounding).  Coordinates whose difference points would
# leave their interval (phi on its bound 0, say) are held fixed.  Returns
# the point, its value and the Newton decrement g' H^-1 g / 2 at it, the
# decrease of the objective that a further step would promise (NA when the
# differences could not be taken; Inf when the Hessian of the free
# coordinates is not positive definite).
polish_optimum <- function(f, par, value, bounds, iter = 4L, h = 1e-4, gradient = NULL,
                           hessian = NULL) {
  q <- length(par)
  s <- theta_scale(bounds, par)
  free <- which(par - 2 * h * s > bounds$lower & par + 2 * h * s < bounds$upper)
  out <- list(par = par, value = value, decrement = NA_real_, steps = 0L)
  if (!length(free) || !is.finite(value)) return(out)
  at <- function(x, i, di, j = NULL, dj = 0) {
    x[i] <- x[i] + di * h * s[i]
    if (!is.null(j)) x[j] <- x[j] + dj * h * s[j]
    f(x)
  }
  # The gradient by central differences at steps h and h/2, combined by
  # Richardson extrapolation: the error of a central difference grows with
  # the third derivatives, and on a profile with one steep and one flat
  # direction (rho and lambda of a Durbin model with network errors, say)
  # that error in the steep direction is as large as the whole gradient in
  # the flat one, so that plain differences stop a good way from the optimum.
  grad <- function(x, fx) {
    fp <- vapply(free, function(i) at(x, i, 1), 0)
    fm <- vapply(free, function(i) at(x, i, -1), 0)
    fp2 <- vapply(free, function(i) at(x, i, 0.5), 0)
    fm2 <- vapply(free, function(i) at(x, i, -0.5), 0)
    g1 <- (fp - fm) / (2 * h)
    g2 <- (fp2 - fm2) / h
    list(g = (4 * g2 - g1) / 3, d2 = (fp - 2 * fx + fm) / h^2)
  }
  # with the engine's gradient (R/gradient.R): the gradient itself, and the
  # Hessian by forward differences of it (q gradients, no objective), or
  # the engine's Hessian where it has one
  if (is.function(gradient)) grad <- function(x, fx) list(g = (gradient(x, TRUE) * s)[free])
  gr <- grad(par, value)
  nf <- length(free)
  if (is.function(hessian)) {
    H <- (hessian(par) * outer(s, s))[free, free, drop = FALSE]
  } else if (is.function(gradient)) {
    # in the scaled coordinates of the free parameters
    H <- .gr_jacobian(function(u) {
      x <- par
      x[free] <- par[free] + u * s[free]
      (gradient(x) * s)[free]
    }, numeric(nf), rep(h, nf), gr$g)
  } else {
    H <- diag(gr$d2, nf)
    for (a in seq_len(nf - 1L)) for (b in (a + 1L):nf) {
      i <- free[a]; j <- free[b]
      H[a, b] <- H[b, a] <- (at(par, i, 1, j, 1) - at(par, i, 1, j, -1) -
                               at(par, i, -1, j, 1) + at(par, i, -1, j, -1)) / (4 * h^2)
    }
  }
  if (!all(is.finite(H)) || !all(is.finite(gr$g))) return(out)
  e <- eigen(H, symmetric = TRUE)
  if (min(e$values) <= 1e-10 * max(abs(e$values))) {
    out$decrement <- Inf
    return(out)
  }
  Hinv <- e$vectors %*% (t(e$vectors) / e$values)
  g <- gr$g
  for (it in seq_len(iter)) {
    step <- -drop(Hinv %*% g)
    dec <- sum(-g * step) / 2
    out$decrement <- dec
    if (dec < 1e-16 * max(1, abs(out$value)) && max(abs(step)) < 1e-10) break
    # Below the rounding level of the objective a lower value cannot be
    # seen; there a full step that does not raise it beyond rounding is
    # taken on the gradient's word.
    noise <- dec < 1e-10 * max(1, abs(out$value))
    slack <- if (noise) 8 * .Machine$double.eps * abs(out$value) else 0
    x0 <- out$par
    alpha <- 1
    accepted <- FALSE
    for (ls in 1:8) {
      x <- x0
      x[free] <- x0[free] + alpha * step * s[free]
      if (all(x[free] > bounds$lower[free] & x[free] < bounds$upper[free])) {
        fx <- f(x)
        if (is.finite(fx) && (fx < out$value || (alpha == 1 && fx <= out$value + slack))) {
          accepted <- TRUE
          break
        }
      }
      alpha <- alpha / 2
    }
    if (!accepted) break
    out$par <- x
    out$value <- fx
    out$steps <- out$steps + 1L
    if (any(x[free] - 2 * h * s[free] <= bounds$lower[free] |
            x[free] + 2 * h * s[free] >= bounds$upper[free])) break
    g <- grad(x, fx)$g
    if (!all(is.finite(g))) break
    out$decrement <- sum(g * drop(Hinv %*% g)) / 2
  }
  out
}

# An interval with a side searched up to a box: the profile may have
# another mode far from 0 (where the network has only complex eigenvalues,
# say), so the best of 40 grid points picks the bracket of the
# golden-section search.
grid_bracket <- function(f, range) {
  grid <- seq(range[1L], range[2L], length.out = 42L)
  fg <- vapply(grid[2:41], f, 0)
  if (!any(is.finite(fg))) return(range)
  k <- which.min(fg) + 1L
  grid[c(k - 1L, k + 1L)]
}

#' @noRd
pnam_optimize <- function(engine, bounds, start, control = list()) {
  q <- length(start)
  evals <- 0L
  first_error <- NULL
  # the objective in the engine's own (equilibrated) units, which differs
  # from the user's by a constant (R/scale.R): the optimiser's tolerances
  # and the polishing step then see the same numbers whatever the units
  internal <- engine$internal
  objective <- if (is.null(internal)) engine$objective else internal$objective
  offset <- if (is.null(internal)) 0 else internal$offset
  # The optimiser sees a finite value or +Inf, never NaN: non-finite
  # parameters, points outside the box or the admissible region and failed
  # evaluations are all +Inf.
  f <- function(theta) {
    evals <<- evals + 1L
    if (length(theta) != q || !all(is.finite(theta)) ||
        any(theta < bounds$lower | theta > bounds$upper) ||
        !isTRUE(bounds$feasible(theta))) return(Inf)
    val <- tryCatch(objective(theta), error = function(e) {
      if (is.null(first_error)) first_error <<- conditionMessage(e)
      NA_real_
    })
    if (length(val) == 1L && is.finite(val)) val else Inf
  }
  f <- watch_objective(f, names(start), bounds, control, offset = offset)
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  if (q == 0L) {
    # no nonlinear parameter (the SLX model without random effects): the
    # profile is a single GLS/OLS fit, nothing to search
    value <- f(numeric(0))
    if (!is.finite(value))
      stop("the objective could not be evaluated",
           if (!is.null(first_error)) paste0(": ", first_error) else "", call. = FALSE)
    return(list(par = stats::setNames(numeric(0), character(0)), value = value + offset,
                converged = TRUE, message = "no nonlinear parameter: one least-squares fit",
                method = "none", iterations = 0L,
                polish = list(steps = 0L, decrement = 0), evaluations = evals))
  }
  grad <- optimizer_gradient(engine, f)
  hess <- optimizer_hessian(engine, grad)
  alt <- attr(start, "alternative")
  attr(start, "alternative") <- NULL
  if (q == 1L && all(is.finite(c(bounds$lower, bounds$upper)))) {
    # (phi alone, of random effects in an SLX model, has no upper bound:
    # nlminb searches it)
    range <- c(bounds$lower, bounds$upper)
    if (any(unlist(bounds$kind) == "box")) range <- grid_bracket(f, range)
    opt <- stats::optimize(f, range, tol = tol)
    res <- list(par = opt$minimum, value = opt$objective, converged = TRUE,
                message = "golden-section search converged",
                method = "optimize", iterations = NA_integer_)
  } else {
    limits <- list(eval.max = if (is.null(control$eval.max)) 400L else control$eval.max,
                   iter.max = if (is.null(control$iter.max)) 300L else control$iter.max)
    # with the Hessian, Newton steps in nlminb's trust region on the
    # accurate gradient; otherwise (or where nlminb cannot use the Hessian)
    # its quasi-Newton steps
    run <- function(x0) {
      if (!is.null(hess)) {
        o <- tryCatch(stats::nlminb(unname(x0), f, gradient = function(theta) grad(theta, TRUE),
                                    hessian = hess, lower = bounds$lower, upper = bounds$upper,
                                    control = c(limits, rel.tol = tol)),
                      error = function(e) NULL)
        if (!is.null(o)) return(o)
      }
      stats::nlminb(unname(x0), f, gradient = grad, lower = bounds$lower,
                    upper = bounds$upper, control = c(limits, rel.tol = tol))
    }
    zero <- start
    if (is.null(alt) || is.null(hess) || !(f(unname(alt)) < f(unname(start)))) alt <- NULL
    else start[] <- alt
    opt <- run(start)
    # A start far out in the interval of a network coefficient (or an
    # optimum found there) may lie in the basin of an inferior optimum where
    # one coefficient stands in for another (rho near 1 in place of lambda
    # near 1, say): the search then runs from the zero start as well, and
    # the better end is kept.
    if (!is.null(alt) && (far_out(alt, bounds) || far_out(opt$par, bounds))) {
      opt0 <- run(zero)
      if (is.finite(opt0$objective) && !(opt$objective <= opt0$objective)) opt <- opt0
    }
    # nlminb ends its messages with the PORT return code, "(10)" for the
    # iteration limit, which reads like the limit itself: state the limit
    msg <- sub(" \\([0-9]+\\)$", "", opt$message)
    if (grepl("^iteration limit", msg))
      msg <- sprintf("%s (iter.max = %d; raise control$iter.max)",
                     msg, limits$iter.max)
    else if (grepl("evaluation limit", msg))
      msg <- sprintf("%s (eval.max = %d; raise control$eval.max)",
                     msg, limits$eval.max)
    res <- list(par = opt$par, value = opt$objective,
                converged = opt$convergence == 0L, message = msg,
                method = "nlminb", iterations = opt$iterations)
    # nlminb reports its best point; make sure it is the one we keep
    if (!is.finite(res$value) || !all(is.finite(res$par))) res$value <- Inf
  }
  if (!is.finite(res$value))
    stop("the objective could not be evaluated anywhere the optimiser looked",
         if (!is.null(first_error)) paste0(": ", first_error) else "",
         call. = FALSE)
  pol <- polish_optimum(f, unname(res$par), res$value, bounds, gradient = grad,
                        hessian = hess)
  res$gradients <- if (is.null(grad)) 0L else environment(grad)$count
  res$hessians <- if (is.null(hess)) 0L else environment(hess)$count
  res$par <- pol$par
  res$value <- pol$value + offset
  res$polish <- list(steps = pol$steps, decrement = pol$decrement)
  names(res$par) <- names(start)
  attr(f, "done")(res$par, res$value)
  # nlminb stops with "singular convergence" or "false convergence" when it
  # starts at (or reaches) a stationary point on a flat profile; the Newton
  # decrement at the polished point tells a true optimum from a stall.
  if (!res$converged && grepl("singular convergence|false convergence", res$message) &&
      is.finite(pol$decrement) && pol$decrement < 1e-6) {
    res$converged <- TRUE
    res$message <- sprintf("%s; stationary point by the gradient check (Newton decrement %.2g)",
                           res$message, pol$decrement)
  }
  # An interval estimated by iterations is checked at the estimate; where
  # the estimate fails the check, the bound moves to the last point between
  # 0 and the estimate that passes it, and the search runs again.
  failed <- Filter(function(nm) !bounds$check[[nm]](res$par[[nm]]), names(bounds$check))
  if (length(failed)) {
    for (nm in failed) {
      ok <- 0
      bad <- res$par[[nm]]
      for (it in 1:40) {
        mid <- (ok + bad) / 2
        if (bounds$check[[nm]](mid)) ok <- mid else bad <- mid
        if (abs(bad - ok) <= 1e-7 * abs(bad)) break
      }
      side <- if (bad < 0) "lower" else "upper"
      bounds[[side]][[nm]] <- ok
      bounds$kind[[nm]][[side]] <- "checked"
      bounds$rule <- c(bounds$rule, sprintf(paste0("%s: the estimated interval did not hold at %.6g; ",
                                                   "%s bound moved to %.6g by factorisations of the filter"),
                                            nm, res$par[[nm]], side, ok))
    }
    bounds$check <- bounds$check[setdiff(names(bounds$check), failed)]
    start[] <- pmin(pmax(start, bounds$lower), bounds$upper)
    start[failed] <- 0
    out <- pnam_optimize(engine, bounds, start, control)
    out$evaluations <- out$evaluations + evals
    out$gradients <- out$gradients + res$gradients
    out$hessians <- out$hessians + res$hessians
    if (is.null(out$bounds)) out$bounds <- bounds
    return(out)
  }
  # An estimate on the edge of the invertibility region (not phi = 0, a
  # legitimate boundary) means the maximum was not found inside it.
  edge <- vapply(seq_len(q), function(i) {
    if (names(start)[i] == "phi") return(FALSE)
    span <- bounds$upper[i] - bounds$lower[i]
    min(abs(res$par[i] - c(bounds$lower[i], bounds$upper[i]))) < 1e-6 * span
  }, NA)
  K <- if (is.null(bounds$K)) q else bounds$K
  out <- unname(res$par)
  out[seq_len(K)] <- out[seq_len(K)] * (1 + 1e-5)
  region_edge <- K > 1L && !isTRUE(bounds$feasible(out))
  if (region_edge) edge[seq_len(K)] <- TRUE
  if (any(edge)) {
    res$converged <- FALSE
    # one-network intervals say which bound was hit
    what <- vapply(which(edge), function(i) {
      nm <- names(start)[i]
      kd <- bounds$kind[[nm]]
      if (is.null(kd) || (region_edge && i <= K)) return(NA_character_)
      side <- if (abs(res$par[i] - bounds$lower[i]) < abs(res$par[i] - bounds$upper[i])) "lower" else "upper"
      switch(kd[[side]],
        box = sprintf(paste0("on the edge of the search box: %s at %.6g (the region is unbounded ",
                             "on that side; give a start beyond the box to search further)"),
                      nm, bounds[[side]][i]),
        region = sprintf(paste0("on the edge of the admissible region: %s at its %s bound %.6g, ",
                                "1 over the %s real eigenvalue of the network"),
                         nm, side, bounds[[side]][i],
                         if (side == "lower") "smallest" else "largest"),
        checked = sprintf(paste0("on the edge of the admissible region: %s at its %s bound %.6g, ",
                                 "where the filter's factorisation stops"), nm, side, bounds[[side]][i]))
    }, "")
    res$message <- if (!anyNA(what)) paste0("estimate ", paste(what, collapse = "; "))
      else sprintf("estimate on the edge of the %s (%s)",
                   if (isTRUE(bounds$box) && !region_edge) "search box"
                   else "admissible region",
                   paste(names(start)[edge], collapse = ", "))
  }
  if (!res$converged)
    warning(sprintf("pnam: the optimiser did not converge: %s", res$message),
            call. = FALSE)
  res$evaluations <- evals
  res
}

# The objective as the optimiser sees it, reporting each evaluation: a
# progressr update with the best value so far (silent unless the user has
# enabled progress handlers) and, with control$trace, a printed line of the
# parameters and the objective.  The number of evaluations is not known in
# advance; the bar counts them against the optimiser's limit: eval.max
# function values of nlminb, each with a finite-difference gradient of q
# more, and for a single parameter the evaluations a golden-section search
# of its interval needs at the tolerance, doubled for Brent's parabolic
# steps.  The progressor finishes when pnam_optimize() returns.
watch_objective <- function(f, params, bounds, control, offset = 0, envir = parent.frame()) {
  force(f)
  q <- length(params)
  tol <- if (is.null(control$tol)) 1e-10 else control$tol
  steps <- if (q == 1L) {
    width <- bounds$upper - bounds$lower
    2 * ceiling(log(max(width / (tol / 3), 2)) / log((1 + sqrt(5)) / 2))
  } else (if (is.null(control$eval.max)) 400L else control$eval.max) * (q + 1L)
  if (!is.finite(steps)) steps <- 100L
  p <- throttled_progress(progressr::progressor(steps = steps, envir = envir))
  trace <- isTRUE(control$trace)
  if (trace) trace_line("eval", params, "-logL", params, header = TRUE)
  n <- 0L
  best <- Inf
  out <- function(theta) {
    val <- f(theta)
    n <<- n + 1L
    if (val < best) best <<- val
    # reported in the user's units: the engine's objective plus its offset
    p$tick(function() sprintf("optimiser %d: logL %.10g", n, -(best + offset)))
    if (trace) trace_line(n, theta, val + offset, params)
    val
  }
  # at the end of the search: the last steps, and the trace's last line
  attr(out, "done") <- function(par, value) {
    p$flush()
    if (trace) trace_line("optimum", par, value, params)
  }
  out
}

# Progress updates at most every `every` seconds, each carrying the steps
# taken since the last (tick() counts one, flush() sends what is pending):
# an enabled progressor builds a time-stamped condition per update, which
# costs about as much as an evaluation of the objective on a small panel.
# `message` is a function, called only when an update is sent.
throttled_progress <- function(p, every = 0.1) {
  force(p)                       # created (and initiated) in the caller's frame
  pending <- 0
  last <- -Inf
  msg <- NULL
  send <- function() {
    if (pending > 0) p(amount = pending, message = msg())
    pending <<- 0
    last <<- proc.time()[[3L]]
  }
  list(tick = function(message) {
    pending <<- pending + 1
    msg <<- message
    if (proc.time()[[3L]] - last >= every) send()
  }, flush = send)
}

# One line of the optimiser's trace: a label (the evaluation number), the
# parameters and the objective, in columns under a header of their names.
trace_line <- function(label, par, value, params, header = FALSE) {
  w <- pmax(17L, nchar(params) + 1L)
  cells <- if (header) params else sprintf("%.10g", par)
  val <- if (header) value else sprintf("%.12g", value)
  cat(sprintf("%7s", label), sprintf("%*s", w, cells), sprintf("%21s", val), "\n", sep = "")
}

# ---- Hessian -----------------------------------------------------------------

# Hessian of the full log-likelihood in all parameters c(theta, beta, sigma2)
# by Richardson-extrapolated central differences of engine$loglik (numDeriv).
#
# Steps are taken on each parameter's own scale: the parameters are written
# x = x0 + s * u and the Hessian is taken in u at 0, where numDeriv steps by
# eps = 1e-4 (then halves), so x_i moves by 1e-4 s_i.  A step relative to
# |x_i| alone (numDeriv's default) collapses for estimates near zero and
# rounding error then swamps the curvature.  The scales:
#   theta: max(|theta_i|, min(1, half the width of its admissible interval)),
#     times 10 where steps of twice that size stay inside the region (phi
#     near its bound 0 or an estimate near the edge keeps the small steps):
#     with r = 2 the extrapolated differences are then as accurate, and
#     their rounding error (the floor of the standard errors' accuracy,
#     some 1e-6 relative with steps of 1e-4) a hundred times smaller;
#   beta_j: 100 max(|beta_j|, sigma / rms(X_j)), where sigma / rms(X_j) is
#     the change of beta_j that moves the fit by one residual standard
#     deviation.  The log-likelihood is quadratic in beta, so differences
#     along beta are exact at any step, and the larger step divides their
#     rounding error (eps |ln L| / step^2) by 10^4;
#   sigma2: 10 sigma2 (steps of 1e-3 sigma2 keep it far from 0; the
#     extrapolated differences of ln sigma2 and 1/sigma2 are then exact to
#     about 1e-12, and rounding a hundred times smaller than with 1e-4).
# The log-likelihood is quadratic in beta, so extrapolation (r = 2 by
# default) is needed only for the other directions; each evaluation costs
# one pass of the engine.  An engine that works in equilibrated units
# (R/scale.R) is differentiated in those: the same points in u, without the
# constant Jacobian term and its rounding, so that the Hessian in u does not
# depend on the units of the data.
# Engines with derivatives (R/gradient.R) give the Hessian themselves, in
# their own units, from central differences of their analytic gradient and
# of their log-determinant functions (a few factorisations per parameter
# where the numerical Hessian below takes some 2 r n^2 evaluations); the
# steps and r above are then not used.  Their steps in theta are
# 1e-4 max(1, |theta_j|), but at most 1/300 of the distance to the nearest
# bound in `bounds` (where given): a log-determinant near a singularity at
# distance r behaves as ln r, whose central second difference at the step
# h errs by (h / r)^2 / 2 relative, 5.6e-6 at h = r / 300; rounding stays
# small there, since the second derivative grows as 1 / r^2.
#' @noRd
pnam_hessian <- function(engine, theta, beta, sigma2, scale = NULL, r = 2L, bounds = NULL) {
  q <- length(theta)
  p <- length(beta)
  par <- c(theta, beta, sigma2)
  if (is.null(scale)) scale <- pmax(abs(par), 1)
  loglik <- engine$loglik
  unit <- rep(1, length(par))
  if (!is.null(engine$internal) && length(engine$internal$beta) == p) {
    loglik <- engine$internal$loglik
    unit <- c(rep(1, q), engine$internal$beta, engine$internal$sigma2)
  }
  # the engine's Hessian from its derivatives (R/gradient.R), in its own
  # units; options(sorvane.hessian = FALSE) asks for the numerical one
  fh <- engine$internal$full_hessian
  if (is.function(fh) && length(engine$internal$beta) == p &&
      !isFALSE(getOption("sorvane.hessian"))) {
    d <- 1e-4 * pmax(1, abs(theta))
    if (!is.null(bounds) && length(bounds$lower) == q) {
      dist <- pmin(theta - bounds$lower, bounds$upper - theta)
      cap <- is.finite(dist) & dist > 0
      d[cap] <- pmin(d[cap], dist[cap] / 300)
    }
    prog <- throttled_progress(progressr::progressor(steps = 2L + 2L * (q + p)))
    H <- tryCatch(fh(unname(theta), unname(beta) * engine$internal$beta,
                     sigma2 * engine$internal$sigma2, d = unname(d),
                     tick = function() prog$tick(function() "standard errors: Hessian")),
                  error = function(e) NULL)
    prog$flush()
    if (is.matrix(H) && all(dim(H) == length(par)) && all(is.finite(H)))
      return(H * outer(unit, unit))
  }
  par_u <- par * unit
  scale_u <- scale * unit
  # numDeriv's Richardson scheme takes r n (n + 1) values around the point,
  # n parameters, and two at the point itself
  n_ll <- 2L + r * length(par) * (length(par) + 1L)
  prog <- throttled_progress(progressr::progressor(steps = n_ll))
  ll <- function(u) {
    prog$tick(function() "standard errors: Hessian")
    x <- par_u + scale_u * u
    loglik(x[seq_len(q)], x[q + seq_len(p)], x[q + p + 1L])
  }
  Hu <- numDeriv::hessian(ll, rep(0, length(par)),
                          method.args = list(eps = 1e-4, d = 1e-4, r = r, v = 2))
  prog$flush()
  Hu / outer(scale, scale)
}

# The step scales described above, from the frame and the bounds.
hessian_scale <- function(frame, bounds, theta, beta, sigma2) {
  half <- pmin(1, (bounds$upper - bounds$lower) / 2)
  st <- pmax(abs(theta), half)
  # ten times that where the steps stay well inside the region (see above)
  q <- length(theta)
  for (i in seq_len(q)) {
    far <- 2e-3 * st[i]
    out <- theta[i] - far <= bounds$lower[i] || theta[i] + far >= bounds$upper[i]
    if (!out && !is.null(bounds$feasible)) {
      e <- far * (seq_len(q) == i)
      out <- !isTRUE(bounds$feasible(theta + e)) || !isTRUE(bounds$feasible(theta - e))
    }
    if (!out) st[i] <- 10 * st[i]
  }
  rms <- if (length(beta)) design_scales(frame)$x else numeric(0)
  sb <- 100 * pmax(abs(beta), sqrt(sigma2) / rms)
  unname(c(st, sb, 10 * sigma2))
}

# vcov = solve(-H), with a note when -H is not positive definite.  The
# parameters live on very different scales (sigma2 may be 1e-3 and its
# second derivative 1e8), so definiteness is judged on the scaled matrix
# D^-1/2 (-H) D^-1/2, D = diag(-H), whose eigenvalues are free of the units;
# a diagonal entry that is not positive already rules it out.
# The inverse is taken of the same scaled matrix and scaled back, so that
# regressors in very different units (a coefficient of 1e-12 next to one of
# 1e3) neither make the solve fail nor cost accuracy.
pnam_vcov <- function(H) {
  dg <- -diag(H)
  ok <- all(is.finite(H)) && all(dg > 0)
  r <- 1 / sqrt(abs(dg))
  r[!is.finite(r) | r == 0] <- 1
  Hs <- -H * outer(r, r)
  if (ok) {
    ev <- tryCatch(eigen(Hs, symmetric = TRUE, only.values = TRUE)$values,
                   error = function(e) NA_real_)
    ok <- !anyNA(ev) && min(ev) > 1e-10 * max(abs(ev))
  }
  V <- tryCatch(solve(Hs), error = function(e) NULL)
  if (is.null(V)) {
    V <- matrix(NA_real_, nrow(H), ncol(H), dimnames = dimnames(H))
  } else {
    V <- V * outer(r, r)
    V <- (V + t(V)) / 2
    dimnames(V) <- dimnames(H)
  }
  list(vcov = V, ok = ok)
}
