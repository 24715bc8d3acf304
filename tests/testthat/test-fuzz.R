# Hostile input for the twenty native routines.
#
# A seeded barrage of calls, each with some arguments replaced by values
# from pools of hostile objects (wrong types and shapes, missing and
# non-finite values, sizes just past the 65535 limit, sparse matrices,
# data frames, ...), through the exported functions and through .Call on the
# registered routines.  Every call has to end in a value of the routine's
# result kind or in an R error; afterwards well-formed calls still return
# their reference values.  Matrix sizes stay small: counts are at most 256
# unless they are past the limit, so no call may allocate much.

# ---- the routines -------------------------------------------------------------

# Result kind of every routine.
fz_result <- c(
  netfilter = "matrix", gls_compute_v = "column", gls_compute_beta = "column",
  gls_compute_sigma2 = "double", inv_omega = "matrix", det_omega = "double",
  pnam_ll_random_find = "double", pnam_ll_random = "double",
  pnam_ll_fixed_find = "double", pnam_ll_fixed = "double",
  create_B = "matrix", create_LAMBDA = "matrix", gls_compute_e = "column",
  gls_compute_beta_error = "column", gls_compute_sigma2_error = "double",
  pnam_ll_fixed_error_find = "double", pnam_ll_fixed_error = "double",
  omega_error = "matrix", pnam_ll_random_error_find = "double",
  pnam_ll_random_error = "double")

# Argument kind of every parameter name used by the routines.
fz_kind <- c(
  y = "col", rho = "col", v = "col", e = "col", beta = "col",
  X = "mat", S = "mat", Omega_inv = "mat", LAMBDA = "mat", B = "mat",
  Omega = "mat", M = "mat", W = "list", N = "count", T = "count",
  phi = "dbl", lambda = "dbl", sigma2 = "dbl", weighted = "flag")

fz_params <- function(routine) {
  names(formals(getExportedValue("sorvane", routine)))
}

fz_symbol <- function(routine) {
  get(paste0("_sorvane_", routine), envir = asNamespace("sorvane"))
}

# ---- small well-formed models: N units, T periods, p = 2 --------------------

# A ring network among the units (row-normalised), the same ring in every
# period, a cyclic lag across periods and an error network of unit means.
# N = 2, T = 3 gives 6 x 6 matrices; N = 6, T = 3 gives 18 x 18 ones, past
# the 16 elements that Armadillo keeps inside a small matrix object.
fz_fixture <- function(N = 2, T = 3) {
  n <- N * T
  ring <- matrix(0, N, N)
  for (i in seq_len(N)) ring[i, c(i %% N + 1, (i - 2) %% N + 1)] <- 1
  ring <- ring / rowSums(ring)
  shift <- matrix(0, T, T)
  shift[cbind(seq_len(T), c(seq_len(T)[-1], 1))] <- 1
  W1 <- kronecker(diag(T), ring)
  W2 <- kronecker(shift, diag(N))
  M <- kronecker(diag(T), matrix(1 / N, N, N))
  rho <- c(0.3, 0.2); phi <- 0.7; lambda <- 0.4
  S <- diag(n) - rho[1] * W1 - rho[2] * W2
  X <- cbind(1, 2 * sin(1.7 * seq_len(n)))
  y <- cos(0.9 * seq_len(n)) + 0.3 * seq_len(n) / n
  B <- solve(diag(n) - lambda * M)
  beta <- c(0.2, 0.9)
  v <- drop(S %*% y - X %*% beta)
  list(N = N, T = T, n = n, W = list(W1, W2), W1 = W1, W2 = W2, rho = rho,
       phi = phi, lambda = lambda, S = S, X = X, y = y, M = M, B = B,
       LAMBDA = crossprod(solve(B)),
       Omega_inv = solve(kronecker(diag(T) + phi, diag(N))),
       Omega = phi * kronecker(matrix(1, T, T), diag(N)) + B %*% t(B),
       beta = beta, v = v, e = drop(solve(B, v)), sigma2 = 1.3,
       weighted = TRUE)
}

fz_fixtures <- function() list(small = fz_fixture(2, 3), medium = fz_fixture(6, 3))

# The value of every routine at the fixture, computed here in R.
fz_reference <- function(f) {
  n <- f$n; h <- -f$N * f$T / 2; ln2pi <- log(2 * pi)
  ld <- function(A) as.numeric(determinant(A)$modulus)
  col <- function(x) matrix(x, ncol = 1)
  gls <- function(A) {  # beta, residual and weighted mean square
    b <- drop(solve(t(f$X) %*% A %*% f$X, t(f$X) %*% A %*% f$S %*% f$y))
    r <- drop(f$S %*% f$y - f$X %*% b)
    list(beta = b, r = r, s2 = drop(t(r) %*% A %*% r) / n)
  }
  ols <- gls(diag(n)); re <- gls(f$Omega_inv); fe <- gls(f$LAMBDA)
  ree <- gls(solve(f$Omega))
  e_fe <- solve(f$B, fe$r)
  ll <- function(s2, q, lds) h * ln2pi + h * log(s2) + lds - q / (2 * s2)
  ld_O <- f$N * log(1 + f$T * f$phi)
  list(
    netfilter = f$S,
    gls_compute_v = col(f$v),
    gls_compute_beta = col(re$beta),
    gls_compute_sigma2 = drop(t(f$v) %*% f$Omega_inv %*% f$v) / n,
    inv_omega = f$Omega_inv,
    det_omega = (1 + f$T * f$phi)^f$N,
    pnam_ll_random_find =
      -(ll(re$s2, n * re$s2, ld(f$S)) - ld_O / 2),
    pnam_ll_random =
      ll(f$sigma2, drop(t(f$v) %*% f$Omega_inv %*% f$v), ld(f$S)) - ld_O / 2,
    pnam_ll_fixed_find = -ll(ols$s2, n * ols$s2, ld(f$S)),
    pnam_ll_fixed = ll(f$sigma2, sum(f$v^2), ld(f$S)),
    create_B = f$B,
    create_LAMBDA = f$LAMBDA,
    gls_compute_e = col(f$e),
    gls_compute_beta_error = col(fe$beta),
    gls_compute_sigma2_error = drop(t(f$e) %*% f$LAMBDA %*% f$e) / n,
    pnam_ll_fixed_error_find =
      -ll(sum(e_fe^2) / n, sum(e_fe^2), ld(f$S) + ld(solve(f$B))),
    pnam_ll_fixed_error =
      ll(f$sigma2, sum(f$e^2), ld(f$S) + ld(solve(f$B))),
    omega_error = f$Omega,
    pnam_ll_random_error_find =
      -(ll(ree$s2, n * ree$s2, ld(f$S)) - ld(f$Omega) / 2),
    pnam_ll_random_error =
      ll(f$sigma2, drop(t(f$v) %*% solve(f$Omega) %*% f$v), ld(f$S)) -
      ld(f$Omega) / 2)
}

# The well-formed arguments of a routine, by its parameter names; but
# create_LAMBDA() is given the fixture's B as its M, so that it returns the
# fixture's LAMBDA = inv(B)' inv(B).
fz_args <- function(routine, f) {
  p <- fz_params(routine)
  args <- f[p]
  if (routine == "create_LAMBDA") args$M <- f$B
  names(args) <- p
  args
}

# ---- the pools of hostile values ----------------------------------------------

# Values that are wrong, or odd, for every kind of argument.
fz_general <- function() {
  list(
    NULL_ = NULL, chr = "a", chr2 = c("1", "2"), chr0 = character(0),
    list0 = list(), list1 = list(1), list2 = list(1, 2),
    closure = function(x) x, builtin = sum, env = new.env(),
    factor = factor(c("a", "b")), factor1 = factor("b"),
    num0 = numeric(0), int0 = integer(0), lgl0 = logical(0),
    num1 = 1, num2 = c(1, 2), NA_ = NA, NA_real = NA_real_,
    NA_int = NA_integer_, NaN_ = NaN, Inf_ = Inf, mInf = -Inf, neg = -1,
    frac = 2.5, negfrac = -0.5, zero = 0, true = TRUE, false = FALSE,
    int1 = 1L, cplx = 3 + 2i, cplx_real = 1 + 0i, raw1 = as.raw(1),
    raw3 = as.raw(c(1, 2, 255)), symbol = quote(x), call = quote(f(x)),
    formula = y ~ x, expression = expression(1),
    df = data.frame(a = 1:2, b = c(0.5, 1)), date = as.Date("1970-01-03"),
    above = 65536, above_int = 65536L, big = 1e9, huge = 2^32, vast = 1e308,
    intmax = .Machine$integer.max, intmin = -.Machine$integer.max,
    sparse = Matrix::sparseMatrix(i = 1:3, j = 1:3, x = 1),
    dense_Matrix = Matrix::Matrix(1, 2, 2),
    diagonal = Matrix::Diagonal(6),
    extptr = fz_symbol("netfilter")$address,
    classed = structure(matrix(1:4, 2), class = "sorvane_fuzz"),
    # a compact sequence longer than any matrix may be; never expanded
    long = seq_len(2^32 + 1))
}

# Matrices and columns around the fixture's order n.
fz_matrices <- function(f) {
  n <- f$n
  with_cell <- function(x, value) { x[2, 3] <- value; x }
  list(
    m00 = matrix(0, 0, 0), m03 = matrix(0, 0, 3), m30 = matrix(0, 3, 0),
    m34 = matrix(1:12 + 0.5, 3, 4), m11 = matrix(2), m_nn1 = matrix(1, n, n - 1),
    m_n1n = matrix(1, n - 1, n), m_n1n1 = diag(n + 1), m22 = diag(2),
    zero = matrix(0, n, n), nan = with_cell(f$S, NaN), inf = with_cell(f$S, Inf),
    na = with_cell(f$S, NA), minf = with_cell(f$Omega, -Inf),
    int = matrix(seq_len(n * n), n), intdiag = matrix(as.integer(diag(n)), n),
    lgl = diag(n) == 1, cplx = diag(n) + 0i, imag = f$S + 1i,
    raw = matrix(as.raw(diag(n)), n), chr22 = matrix("a", 2, 2),
    list22 = matrix(list(1, 2, 3, 4), 2), array3 = array(1:8, c(2, 2, 2)),
    df = as.data.frame(diag(n)), sparse = Matrix::Matrix(f$S, sparse = TRUE),
    dense_Matrix = Matrix::Matrix(f$S, sparse = FALSE),
    tall = matrix(0, 65536, 0), wide = matrix(0, 0, 65536),
    big = f$S * 1e300, tiny = f$S * 1e-300, neg = -f$Omega,
    named = structure(f$S, dimnames = list(paste0("r", 1:n), paste0("c", 1:n))),
    rank1 = matrix(1, n, n), upper = f$S * upper.tri(f$S, diag = TRUE),
    diagonal = diag(seq_len(n) - 2), X1 = f$X[, 1, drop = FALSE],
    Xcollinear = cbind(f$X, f$X[, 2]), Xwide = cbind(f$X, diag(n)))
}

fz_columns <- function(f) {
  n <- f$n
  list(
    c0 = numeric(0), c1 = 0.5, c2 = c(1, 2), c3 = c(0.1, 0.1, 0.1),
    c_n1 = f$y[-1], nan = replace(f$y, 3, NaN), inf = replace(f$y, 1, Inf),
    na = replace(f$y, n, NA), int = seq_len(n),
    lgl = rep_len(c(TRUE, FALSE, NA), n), cplx = f$y + 0i, imag = f$y + 2i,
    raw = as.raw(seq_len(n)), c_np1 = c(f$y, 0.5),
    as_matrix = matrix(f$y, 2, n / 2), c65536 = numeric(65536),
    rho_big = c(5, 5), rho_neg = c(-2, 3), rho3 = c(0.1, 0.1, 0.1),
    named = stats::setNames(f$y, paste0("u", 1:n)), huge = f$y * 1e300)
}

fz_doubles <- function() {
  list(
    d0 = 0, d1 = 1, dm1 = -1, half = 0.5, singular_phi = -1 / 3,
    tiny = 1e-300, big = 1e300, mbig = -1e300, xmin = .Machine$double.xmin,
    NaN_ = NaN, Inf_ = Inf, mInf = -Inf, NA_ = NA, int = 1L, lgl = TRUE,
    cplx = 1 + 0i, imag = 1 + 1i, raw = as.raw(2), m11 = matrix(0.5),
    named = c(a = 1))
}

# Counts stay at 256 or below, or go past the 65535 limit: 256 times a
# fixture count (6 at most) is the largest accepted matrix order,
# 256 * 256 = 65536 is refused.
fz_counts <- function() {
  list(
    n0 = 0, n1 = 1, n2 = 2, n3 = 3, frac = 2.7, half = 0.5, n256 = 256,
    above = 65536, above_frac = 65536.5, above_int = 65536L, big = 1e9,
    b32 = 2^32, under32 = 4294967295.5, vast = 1e308, neg = -1,
    negfrac = -0.5, mabove = -65536, NaN_ = NaN, NA_ = NA_real_, NA_int = NA_integer_,
    Inf_ = Inf, mInf = -Inf, int3 = 3L, lgl = TRUE, raw = as.raw(3),
    cplx = 2 + 0i)
}

fz_flags <- function() {
  list(
    true = TRUE, false = FALSE, NA_ = NA, zero = 0, frac = 2.5, NaN_ = NaN,
    int = 1L, NA_int = NA_integer_, raw0 = as.raw(0), cplx0 = 0 + 0i,
    chr = "TRUE", two = c(TRUE, FALSE), none = logical(0))
}

fz_lists <- function(f) {
  W1 <- f$W1; W2 <- f$W2
  list(
    empty = list(), null_el = list(NULL), one = list(W1), two = list(W1, W2),
    three = list(W1, W2, W1), chr_el = list(W1, "a"),
    m34 = list(matrix(1, 3, 4)), m77 = list(diag(7)), m00 = list(matrix(0, 0, 0)),
    nan = list(replace(W1, 2, NaN)), tall = list(matrix(0, 65536, 0)),
    wide = list(matrix(0, 0, 65536)), tall_second = list(W1, matrix(0, 65536, 0)),
    int = list(matrix(as.integer(W1), 6)), raw = list(matrix(as.raw(W1), 6)),
    cplx = list(W1 + 1i, W2), lgl = list(W1 == 1), sparse = list(Matrix::Matrix(W1, sparse = TRUE)),
    df = list(as.data.frame(W1)), nested = list(list(W1)), fun = list(function(x) x),
    env = list(new.env()), trailing_null = list(W1, NULL),
    named = list(a = W1, b = W2), pairlist = pairlist(W1, W2),
    expression = expression(W1), vec = 1:3, matrix = W1, chr_mat = list(matrix("0", 6, 6)),
    array3 = list(array(0, c(6, 6, 1))))
}

# TRUE when no value of the pool, taken as N or T, is between 257 and 65535:
# with a fixture's count or another pool value, that could ask for a matrix
# of gigabytes that is not past the limit.
fz_counts_safe <- function(pool) {
  as_count <- function(x) {
    if (!is.atomic(x) || length(x) != 1L || is.character(x)) return(NA_real_)
    suppressWarnings(as.double(x))
  }
  counts <- vapply(pool, as_count, numeric(1))
  counts <- counts[is.finite(counts) & counts >= 257 & counts < 65536]
  length(counts) == 0L
}

fz_pools <- function(f) {
  general <- fz_general()
  list(
    general = general,
    # as.list() would expand the long sequence, and it evaluates a symbol or
    # a call given as the network list (Rcpp's conversion builds the call
    # as.list(<object>)), so those stay out of the network positions
    general_list = general[!names(general) %in% c("long", "symbol", "call")],
    col = fz_columns(f), mat = fz_matrices(f), dbl = fz_doubles(),
    count = fz_counts(), flag = fz_flags(), list = fz_lists(f))
}

# ---- checking one call ---------------------------------------------------------

# TRUE when x is a value of the given result kind: a bare numeric matrix with
# an integer "dim" (one column for "column"), or a bare double of length 1.
fz_is_kind <- function(x, kind) {
  if (kind == "double") {
    return(is.double(x) && length(x) == 1L && is.null(attributes(x)))
  }
  ok <- is.double(x) && identical(names(attributes(x)), "dim") &&
    is.integer(attr(x, "dim")) && length(attr(x, "dim")) == 2L
  if (ok && kind == "column") ok <- ncol(x) == 1L
  ok
}

# Warnings that R's own coercion of an argument may raise.
fz_allowed_warning <- "^imaginary parts discarded in coercion$"

# The C++ exception classes that may reach R.  std::bad_alloc is not among
# them: no call here asks for more than a few megabytes.
fz_cpp_classes <- c("Rcpp::not_compatible", "Rcpp::not_a_matrix",
                    "std::logic_error", "std::runtime_error",
                    "std::invalid_argument")

# Runs one call; returns whether it gave a value and a description of what
# went wrong, NULL when all is well.
# as_list: the network argument is not a list, so as.list() runs on it and
# may raise an R error of its own.  strict: the call runs under
# options(warn = 2), so that a coercion warning becomes an R error raised in
# the middle of the call.
fz_check_call <- function(fun, args, kind, how, as_list = FALSE, strict = FALSE) {
  out <- fz_run_call(fun, args, strict)
  list(value = is.null(out$error),
       problem = fz_problem(out, kind, how, as_list, strict))
}

fz_run_call <- function(fun, args, strict = FALSE) {
  warnings <- character(0)
  if (strict) {
    old <- options(warn = 2)
    on.exit(options(old))
  }
  out <- withCallingHandlers(
    tryCatch(list(value = do.call(fun, args, quote = TRUE)),
             error = function(e) list(error = e)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      if (!strict) invokeRestart("muffleWarning")
    })
  out$warnings <- warnings
  out
}

fz_problem <- function(out, kind, how, as_list, strict = FALSE) {
  warnings <- out$warnings
  bad_warn <- warnings[!grepl(fz_allowed_warning, warnings)]
  if (length(bad_warn)) return(paste("unexpected warning:", bad_warn[1]))
  if (is.null(out$error)) {
    if (how == "wrong_count") return("a call with the wrong argument count returned")
    if (!fz_is_kind(out$value, kind)) {
      return(paste("returned", paste(class(out$value), collapse = "/"),
                   "of type", typeof(out$value), "instead of a", kind))
    }
    return(NULL)
  }
  err <- out$error
  msg <- conditionMessage(err)
  if (!inherits(err, "error")) return("condition without class \"error\"")
  if (!is.character(msg) || length(msg) != 1L || !nzchar(msg)) {
    return("error without a message")
  }
  if (inherits(err, "C++Error")) {
    cls <- class(err)
    if (length(cls) != 4L ||
        !identical(cls[2:4], c("C++Error", "error", "condition"))) {
      return(paste("malformed classes:", paste(cls, collapse = ", ")))
    }
    if (!cls[1] %in% fz_cpp_classes) {
      return(paste("exception", cls[1], "with message", msg))
    }
    return(NULL)
  }
  # R's own errors: the argument-count check of .Call, and errors of the
  # as.list() that turns a non-list network argument into a list.
  if (how == "wrong_count") {
    if (grepl("^Incorrect number of arguments", msg)) return(NULL)
    return(paste("wrong-count call failed with:", msg))
  }
  if (as_list) return(NULL)
  if (strict && length(out$warnings) &&
      identical(msg, paste("(converted from warning)", out$warnings[1]))) {
    return(NULL)
  }
  paste("R error outside the failure path:", msg)
}

# ---- the barrage ------------------------------------------------------------------

fz_calls <- function() {
  n <- suppressWarnings(as.integer(Sys.getenv("SORVANE_FUZZ_CALLS", "3000")))
  if (is.na(n) || n < 1L) 3000L else n
}

test_that("the routine table matches the exported functions", {
  reg <- getDLLRegisteredRoutines("sorvane")$.Call
  expect_setequal(names(reg), paste0("_sorvane_", names(fz_result)))
  for (r in names(fz_result)) {
    params <- fz_params(r)
    expect_true(all(params %in% names(fz_kind)), label = r)
    expect_identical(reg[[paste0("_sorvane_", r)]]$numParameters,
                     length(params), label = r)
  }
})

test_that("well-formed calls return the reference values", {
  for (size in names(fixtures <- fz_fixtures())) {
    f <- fixtures[[size]]
    ref <- fz_reference(f)
    for (r in names(fz_result)) {
      value <- do.call(getExportedValue("sorvane", r), fz_args(r, f))
      label <- paste(r, size)
      expect_true(fz_is_kind(value, fz_result[[r]]), label = label)
      expect_equal(value, ref[[r]], tolerance = 1e-10, label = label)
    }
  }
})

test_that("hostile arguments end in a value of the right kind or an R error", {
  set.seed(20240608)
  fixtures <- fz_fixtures()
  all_pools <- lapply(fixtures, fz_pools)
  expect_true(fz_counts_safe(all_pools$small$general))
  expect_true(fz_counts_safe(all_pools$small$count))
  routines <- names(fz_result)
  before <- lapply(fixtures, function(f) {
    lapply(stats::setNames(routines, routines), function(r) {
      do.call(getExportedValue("sorvane", r), fz_args(r, f))
    })
  })

  draw <- function(kind, f, pools) {
    u <- stats::runif(1)
    pool <- if (u < 0.45) {
      pools[[kind]]
    } else if (u < 0.8) {
      if (kind == "list") pools$general_list else pools$general
    } else {
      # a well-formed value of another parameter, of either fixture: right
      # storage, often the wrong shape
      if (stats::runif(1) < 0.7) f <- fixtures[[sample(names(fixtures), 1)]]
      f[names(fz_kind)]
    }
    i <- sample.int(length(pool), 1)
    list(label = names(pool)[i], value = pool[[i]])
  }

  n_calls <- fz_calls()
  problems <- character(0)
  values <- stats::setNames(integer(length(routines)), routines)
  errors <- values
  order <- rep_len(sample(routines), n_calls)
  # the solve warnings of singular systems go to R's error console
  console <- file(tempfile(), open = "wt")
  sink(console, type = "message")
  on.exit({
    sink(type = "message")
    close(console)
  }, add = TRUE)
  {
    for (k in seq_len(n_calls)) {
      r <- order[k]
      size <- if (stats::runif(1) < 0.7) "small" else "medium"
      f <- fixtures[[size]]
      args <- fz_args(r, f)
      labels <- rep("ok", length(args))
      # Mostly one or two hostile arguments among well-formed ones, so that
      # calls get past the conversions; now and then any number of them.
      hit <- if (stats::runif(1) < 0.15) {
        which(stats::runif(length(args)) < 0.6)
      } else {
        sample.int(length(args), min(length(args), sample(0:2, 1, prob = c(0.1, 0.6, 0.3))))
      }
      for (j in hit) {
        d <- draw(fz_kind[[names(args)[j]]], f, all_pools[[size]])
        args[j] <- list(d$value)
        labels[j] <- d$label
      }
      how <- sample(c("exported", "symbol", "name", "wrong_count"), 1,
                    prob = c(0.35, 0.3, 0.3, 0.05))
      fun <- getExportedValue("sorvane", r)
      call_args <- args
      if (how != "exported") {
        call_args <- unname(args)
        if (how == "wrong_count") {
          call_args <- if (length(call_args) > 1 && stats::runif(1) < 0.5) {
            call_args[-1]
          } else {
            c(call_args, list(1))
          }
        }
        target <- if (how == "name") paste0("_sorvane_", r) else fz_symbol(r)
        call_args <- c(list(target), call_args,
                       if (how == "name") list(PACKAGE = "sorvane"))
        fun <- .Call
      }
      res <- fz_check_call(fun, call_args, fz_result[[r]], how,
                           as_list = "W" %in% names(args) && !is.list(args$W),
                           strict = stats::runif(1) < 0.1)
      if (!is.null(res$problem)) {
        problems <- c(problems, sprintf("%s(%s) via %s, %s fixture: %s", r,
                                        paste(labels, collapse = ", "), how,
                                        size, res$problem))
      }
      if (res$value) values[r] <- values[r] + 1L else errors[r] <- errors[r] + 1L
    }
  }

  expect_identical(problems[seq_len(min(20L, length(problems)))], character(0))
  # The barrage reached the computations of every routine and its checks.
  expect_true(all(values > 0), label = paste(names(values)[values == 0], collapse = ", "))
  expect_true(all(errors > 0), label = paste(names(errors)[errors == 0], collapse = ", "))

  # Nothing of the barrage stays behind: the same calls give the same values.
  for (size in names(fixtures)) {
    f <- fixtures[[size]]
    ref <- fz_reference(f)
    for (r in routines) {
      value <- do.call(getExportedValue("sorvane", r), fz_args(r, f))
      label <- paste(r, size)
      expect_identical(value, before[[size]][[r]], label = label)
      expect_equal(value, ref[[r]], tolerance = 1e-10, label = label)
    }
  }
})

test_that("sizes just past the 65535 limit are refused before anything is allocated", {
  f <- fz_fixture()
  M0 <- matrix(0, 0, 0)
  too_large <- paste("Mat::init(): requested size is too large;",
                     "suggest to enable ARMA_64BIT_WORD")
  # Each would need a 65536 x 65536 (or larger) matrix: 32 GiB and more.
  cases <- list(
    quote(inv_omega(1, 65536, 1)), quote(inv_omega(1, 1, 65536)),
    quote(inv_omega(1, 256, 256)), quote(inv_omega(1, 65536.9, 0)),
    quote(inv_omega(0, 4096L, 16L)), quote(inv_omega(1, 2^32, 1)),
    quote(omega_error(1, 256, 256, M0, 0)), quote(omega_error(1, 65536, 0, M0, 0)),
    quote(omega_error(1, 0, 65536, M0, 0)),
    quote(pnam_ll_random(f$S, 1, f$v, 256, 256, 0.5)),
    quote(pnam_ll_random_find(f$y, f$X, f$W, 256, 256, f$rho, 0.5)),
    quote(pnam_ll_random_error_find(f$y, f$X, f$W, 256, 256, f$rho, 0.5, M0, 0)),
    quote(netfilter(list(matrix(0, 65536, 0)), 1)),
    quote(gls_compute_beta(f$S, f$S, matrix(0, 0, 65536), numeric(0), FALSE)))
  for (call in cases) {
    err <- tryCatch(eval(call), error = function(e) e)
    label <- deparse(call)
    expect_s3_class(err, "std::logic_error")
    expect_identical(conditionMessage(err), too_large, label = label)
  }
})

# ---- regressions: R errors inside a call must not skip its clean-up ------------

# TRUE when an environment handed to use() is garbage-collected after use()
# has run: the call in use() kept nothing of it protected.
fz_released <- function(use) {
  released <- FALSE
  local({
    e <- new.env()
    reg.finalizer(e, function(e) released <<- TRUE)
    use(e)
  })
  invisible(gc())
  invisible(gc())
  released
}

test_that("an R error inside an argument conversion lets go of the network list", {
  f <- fz_fixture()
  # The network list is converted before X and y, and read inside the
  # operation; a complex value with an imaginary part makes R's coercion
  # warn, and options(warn = 2) turns that into an R error.
  cases <- list(
    matrix_arg = function(W) pnam_ll_fixed_find(f$y, f$X + 1i, W, f$N, f$T, f$rho),
    column_arg = function(W) pnam_ll_fixed_find(f$y + 1i, f$X, W, f$N, f$T, f$rho),
    list_element = function(W) {
      pnam_ll_fixed_find(f$y, f$X, c(list(f$W1 + 1i), W), f$N, f$T, f$rho)
    })
  old <- options(warn = 2)
  on.exit(options(old), add = TRUE)
  for (name in names(cases)) {
    released <- fz_released(function(e) {
      err <- tryCatch(cases[[name]](list(f$W2, e)), error = function(e) e)
      expect_match(conditionMessage(err), "imaginary parts discarded",
                   label = name)
    })
    expect_true(released, label = name)
  }
  options(old)
  # A calling handler that leaves the call at the warning does the same.
  released <- fz_released(function(e) {
    w <- tryCatch(cases$column_arg(list(f$W1, e)), warning = function(w) w)
    expect_s3_class(w, "warning")
  })
  expect_true(released)
  expect_equal(pnam_ll_fixed_find(f$y, f$X, f$W, f$N, f$T, f$rho),
               fz_reference(f)$pnam_ll_fixed_find, tolerance = 1e-10)
})

test_that("an as.list() method that returns no list is refused and let go", {
  method <- "as.list.sorvane_fuzz_nolist"
  assign(method, envir = globalenv(), function(x, ...) {
    g <- function() NULL
    environment(g) <- x
    g
  })
  on.exit(rm(list = method, envir = globalenv()), add = TRUE)
  released <- fz_released(function(e) {
    class(e) <- "sorvane_fuzz_nolist"
    err <- tryCatch(netfilter(e, 1), error = function(e) e)
    expect_s3_class(err, "Rcpp::not_compatible")
    expect_identical(conditionMessage(err),
                     "Not compatible with requested type: [type=closure; target=list].")
  })
  expect_true(released)
})
