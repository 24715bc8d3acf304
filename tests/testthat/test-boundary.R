# The call boundary: argument conversions, result objects, the failure path
# and the routine table.

# The routine table: registered name, the kinds of its arguments in order,
# and the exported R function that issues its .Call.
routines <- list(
  netfilter                 = c("list", "col"),
  gls_compute_v             = c("mat", "col", "mat", "col"),
  gls_compute_beta          = c("mat", "mat", "mat", "col", "flag"),
  gls_compute_sigma2        = c("col", "mat", "flag"),
  inv_omega                 = c("dbl", "dbl", "dbl"),
  det_omega                 = c("dbl", "dbl", "dbl"),
  pnam_ll_random_find       = c("col", "mat", "list", "dbl", "dbl", "col", "dbl"),
  pnam_ll_random            = c("mat", "dbl", "col", "dbl", "dbl", "dbl"),
  pnam_ll_fixed_find        = c("col", "mat", "list", "dbl", "dbl", "col"),
  pnam_ll_fixed             = c("mat", "dbl", "col", "dbl", "dbl"),
  create_B                  = c("mat", "dbl"),
  create_LAMBDA             = c("mat"),
  gls_compute_e             = c("mat", "col", "mat", "mat", "col"),
  gls_compute_beta_error    = c("mat", "mat", "mat", "col"),
  gls_compute_sigma2_error  = c("col", "mat"),
  pnam_ll_fixed_error_find  = c("col", "mat", "list", "dbl", "dbl", "col", "mat", "dbl"),
  pnam_ll_fixed_error       = c("mat", "mat", "dbl", "col", "dbl", "dbl"),
  omega_error               = c("dbl", "dbl", "dbl", "mat", "dbl"),
  pnam_ll_random_error_find = c("col", "mat", "list", "dbl", "dbl", "col", "dbl", "mat", "dbl"),
  pnam_ll_random_error      = c("mat", "dbl", "col", "mat", "dbl", "dbl")
)

not_compatible <- function(type, target = "double") {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

test_that("the table registers exactly the twenty .Call routines, in order", {
  r <- getDLLRegisteredRoutines("sorvane")
  calls <- r$.Call
  expect_identical(names(calls), paste0("_sorvane_", names(routines)))
  expect_identical(unname(vapply(calls, function(x) x$name, "")),
                   paste0("_sorvane_", names(routines)))
  expect_identical(unname(vapply(calls, function(x) x$numParameters, 0L)),
                   unname(lengths(routines)))
  expect_length(r$.C, 0)
  expect_length(r$.Fortran, 0)
  expect_length(r$.External, 0)
})

test_that("routines are found only through the table", {
  dll <- getLoadedDLLs()[["sorvane"]]
  expect_false(dll[["dynamicLookup"]])
  expect_true(is.loaded("_sorvane_netfilter", PACKAGE = "sorvane"))
  # exported by the shared object, but not registered
  expect_false(is.loaded("R_init_sorvane", PACKAGE = "sorvane"))
  expect_error(getNativeSymbolInfo("R_init_sorvane", "sorvane"), "no such symbol")
  expect_error(getNativeSymbolInfo("netfilter", "sorvane"), "no such symbol")
  # the host checks the argument count against the table
  expect_error(.Call("_sorvane_netfilter", list(diag(2)), PACKAGE = "sorvane"),
               "Incorrect number of arguments \\(1\\), expecting 2")
})

test_that("bad arguments fail with the conversion's class and message", {
  cases <- list(
    # matrix: "dim" of length 2 is tested before the storage type
    list(quote(create_LAMBDA(1:4)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(create_LAMBDA(array(1, c(1, 1, 1)))), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(create_LAMBDA("a")), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(create_LAMBDA(NULL)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(create_LAMBDA(matrix("a"))), not_compatible("character"), "Rcpp::not_compatible"),
    list(quote(create_LAMBDA(matrix(list(1, 2), 1))), not_compatible("list"), "Rcpp::not_compatible"),
    # double: the length is tested before the storage type
    list(quote(det_omega(c(1, 2), 1, 1)), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(det_omega(NULL, 1, 1)), "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(det_omega(c("a", "b"), 1, 1)), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(det_omega("a", 1, 1)), not_compatible("character"), "Rcpp::not_compatible"),
    list(quote(det_omega(list(1), 1, 1)), not_compatible("list"), "Rcpp::not_compatible"),
    list(quote(det_omega(sum, 1, 1)), not_compatible("builtin"), "Rcpp::not_compatible"),
    # flag
    list(quote(gls_compute_sigma2(1, diag(1), c(TRUE, FALSE))), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(gls_compute_sigma2(1, diag(1), logical(0))), "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(gls_compute_sigma2(1, diag(1), "yes")), not_compatible("character", "logical"), "Rcpp::not_compatible"),
    # column vector: any length, numeric storage only
    list(quote(gls_compute_sigma2(NULL, diag(1), TRUE)), not_compatible("NULL"), "Rcpp::not_compatible"),
    list(quote(gls_compute_sigma2(c("1", "2"), diag(1), TRUE)), not_compatible("character"), "Rcpp::not_compatible"),
    list(quote(gls_compute_sigma2(list(1, 2), diag(1), TRUE)), not_compatible("list"), "Rcpp::not_compatible"),
    list(quote(gls_compute_sigma2(function() 1, diag(1), TRUE)), not_compatible("closure"), "Rcpp::not_compatible"),
    # network list: anything but a list goes through as.list()
    list(quote(netfilter(matrix(0, 2, 2), 1)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(netfilter(list(1:4), 1)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(netfilter(list(matrix("a", 2, 2)), 1)), not_compatible("character"), "Rcpp::not_compatible")
  )
  for (cs in cases) {
    expect_cpp_error(eval(cs[[1]]), cs[[2]], cs[[3]])
  }
})

test_that("integer, logical, complex and raw storage is read as double", {
  M <- matrix(c(0, 1, 1, 0), 2)
  ref <- create_B(M, 0.5)
  for (m in list(matrix(c(0L, 1L, 1L, 0L), 2), M == 1, M + 0i, matrix(as.raw(M), 2))) {
    expect_identical(create_B(m, 0.5), ref)
  }
  for (d in list(3L, TRUE, 3 + 0i, as.raw(3))) {
    expect_identical(det_omega(1, d, 1), det_omega(1, as.numeric(d), 1))
  }
  y <- c(1, 0, 3)
  ref <- gls_compute_v(diag(3), 0, matrix(0, 3, 1), y)
  for (v in list(c(1L, 0L, 3L), y + 0i, as.raw(y))) {
    expect_identical(gls_compute_v(diag(3), 0, matrix(0, 3, 1), v), ref)
  }
  expect_identical(gls_compute_v(diag(3), 0, matrix(0, 3, 1), c(TRUE, FALSE, TRUE)),
                   matrix(c(1, 0, 1), 3))
})

test_that("a flag is true unless its logical value is 0", {
  set.seed(11)
  n <- 6
  X <- cbind(1, rnorm(n)); y <- rnorm(n)
  A <- diag(1:n)                       # a weight that changes the estimate
  b_true <- gls_compute_beta(diag(n), A, X, y, TRUE)
  b_false <- gls_compute_beta(diag(n), A, X, y, FALSE)
  expect_false(isTRUE(all.equal(b_true, b_false)))
  for (f in list(NA, NA_real_, 2.5, 1L, -1, 1 + 0i, as.raw(1))) {
    expect_identical(gls_compute_beta(diag(n), A, X, y, f), b_true)
  }
  for (f in list(0, 0L, FALSE, 0 + 0i, as.raw(0))) {
    expect_identical(gls_compute_beta(diag(n), A, X, y, f), b_false)
  }
})

test_that("a column argument given as a matrix arrives flattened column by column", {
  y <- matrix(1:6, 2, 3)
  v <- gls_compute_v(diag(6), 0, matrix(0, 6, 1), y)
  expect_identical(v, matrix(as.numeric(1:6), 6, 1))
  expect_identical(gls_compute_v(diag(0), numeric(0), matrix(0, 0, 0), numeric(0)),
                   matrix(0, 0, 1))
})

test_that("results are bare numeric matrices and numbers", {
  M <- matrix(c(0, 1, 1, 0), 2, dimnames = list(c("a", "b"), c("c", "d")))
  B <- create_B(M, 0.5)
  expect_identical(attributes(B), list(dim = c(2L, 2L)))
  expect_type(B, "double")
  y <- c(a = 1, b = 2, c = 3)
  v <- gls_compute_v(diag(3), 0, matrix(0, 3, 1), y)
  expect_identical(attributes(v), list(dim = c(3L, 1L)))
  expect_type(v, "double")
  d <- det_omega(1, 2, 3)
  expect_identical(d, 16)
  expect_null(attributes(d))
  expect_identical(det_omega(NaN, 1, 1), NaN)
  expect_identical(det_omega(Inf, 1, 1), Inf)
  expect_true(is.na(det_omega(NA, 1, 1)))
  expect_identical(netfilter(list(matrix(0, 1, 1)), NaN), matrix(NaN))
})

test_that("the operations never write to their arguments", {
  set.seed(3)
  W <- list(matrix(runif(9), 3), matrix(runif(9), 3))
  M <- matrix(runif(9), 3) + diag(3)
  y <- rnorm(3); X <- cbind(1, rnorm(3))
  W0 <- lapply(W, function(w) w + 0); M0 <- M + 0; y0 <- y + 0; X0 <- X + 0
  netfilter(W, c(0.1, 0.2))
  create_LAMBDA(M)
  create_B(M, 0.3)
  gls_compute_beta(M, M, X, y, TRUE)
  gls_compute_e(M, c(1, 1), M, X, y)
  pnam_ll_fixed_error_find(y, X, W, 3, 1, c(0.1, 0.2), M, 0.2)
  expect_identical(W, W0)
  expect_identical(M, M0)
  expect_identical(y, y0)
  expect_identical(X, X0)
})

# One value per argument kind that converts, and for argument position j a
# value that fails with a message unique within the routine.
good_arg <- function(kind) {
  switch(kind, list = list(diag(2)), col = c(1, 2), dbl = 1, flag = TRUE,
         mat = diag(2))
}
registerS3method("as.list", "sorvane_no_list", function(x, ...) {
  stop(sprintf("no list at argument %d", unclass(x)))
})
bad_types <- list(
  character = "a", list = list(1), expression = expression(1), "NULL" = NULL,
  closure = function() 1, environment = emptyenv(), symbol = quote(a),
  language = quote(f(a)), builtin = sum)
bad_args <- function(kinds) {
  pool <- names(bad_types)
  used_not_a_matrix <- FALSE
  out <- vector("list", length(kinds))
  msg <- character(length(kinds))
  for (j in seq_along(kinds)) {
    kind <- kinds[j]
    if (kind %in% c("dbl", "flag")) {
      out[[j]] <- rep(1, j + 1)
      msg[j] <- sprintf("Expecting a single value: [extent=%d].", j + 1)
    } else if (kind == "list") {
      out[[j]] <- structure(j, class = "sorvane_no_list")
      msg[j] <- sprintf("no list at argument %d", j)
    } else if (kind == "mat" && !used_not_a_matrix) {
      out[j] <- list("not a matrix")
      msg[j] <- "Not a matrix."
      used_not_a_matrix <- TRUE
    } else if (kind == "mat") {
      type <- pool[1]; pool <- pool[-1]     # a vector type that can hold "dim"
      out[[j]] <- structure(rep(bad_types[[type]], 4), dim = c(2L, 2L))
      msg[j] <- not_compatible(type)
    } else {
      type <- pool[length(pool)]; pool <- pool[-length(pool)]
      out[j] <- list(bad_types[[type]])
      msg[j] <- not_compatible(type)
    }
  }
  list(args = out, msg = msg)
}

test_that("arguments are converted last to first: the last bad one is reported", {
  for (name in names(routines)) {
    kinds <- routines[[name]]
    bad <- bad_args(kinds)
    fun <- getExportedValue("sorvane", name)
    for (k in seq_along(kinds)) {
      # arguments 1..k bad, the rest good: argument k's error comes first
      args <- c(bad$args[seq_len(k)], lapply(kinds[-seq_len(k)], good_arg))
      err <- error_of(do.call(fun, args, quote = TRUE))
      expect_identical(conditionMessage(err), bad$msg[k],
                       label = sprintf("%s, arguments 1..%d bad", name, k))
    }
  }
})

test_that("netfilter converts rho before the list and never calls as.list then", {
  calls <- 0
  registerS3method("as.list", "sorvane_counted", function(x, ...) {
    calls <<- calls + 1
    list(diag(2))
  })
  x <- structure(1, class = "sorvane_counted")
  expect_cpp_error(netfilter(x, "a"), not_compatible("character"))
  expect_identical(calls, 0)
  expect_identical(netfilter(x, 0.5), diag(2) * 0.5)
  expect_identical(calls, 1)
})

test_that("an R error inside as.list reaches the caller unchanged", {
  err <- error_of(netfilter(structure(7L, class = "sorvane_no_list"), 1))
  expect_s3_class(err, "simpleError")
  expect_identical(conditionMessage(err), "no list at argument 7")
  expect_false(inherits(err, "C++Error"))
})

test_that("errors carry the calling R function as their call", {
  err <- expect_cpp_error(netfilter(list(matrix(0, 2, 3)), 1),
                          "subtraction: incompatible matrix dimensions: 2x2 and 2x3",
                          "std::logic_error")
  expect_identical(conditionCall(err), quote(netfilter(list(matrix(0, 2, 3)), 1)))
  err <- expect_cpp_error(create_LAMBDA(1:4), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_identical(conditionCall(err), quote(create_LAMBDA(1:4)))
  my_filter <- function(W, r) .Call("_sorvane_netfilter", W, r, PACKAGE = "sorvane")
  outer_fn <- function() my_filter(list(diag(2), diag(3)), c(1, 1))
  err <- error_of(outer_fn())
  expect_identical(conditionCall(err), quote(my_filter(list(diag(2), diag(3)), c(1, 1))))
  expect_identical(conditionMessage(err),
                   "subtraction: incompatible matrix dimensions: 2x2 and 3x3")
  # the error is raised with base::stop, not with one found in the workspace
  assign("stop", function(...) "not an error", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(create_LAMBDA(1:4), "Not a matrix.", class = "Rcpp::not_a_matrix")
})

test_that("a call after failures behaves as on a fresh start", {
  set.seed(5)
  seed <- .Random.seed
  W <- list(matrix(c(0, 1, 1, 0), 2))
  ref <- netfilter(W, 0.5)
  for (i in 1:50) {
    expect_error(netfilter(list(diag(2), diag(3)), c(1, 1)), "incompatible")
    expect_error(create_LAMBDA(matrix(0)), "singular")
    expect_error(det_omega(NULL, 1, 1), "extent=0")
    expect_error(netfilter(structure(1L, class = "sorvane_no_list"), 1), "no list")
  }
  expect_identical(netfilter(W, 0.5), ref)
  expect_equal(create_B(W[[1]], 0.5), matrix(c(4, 2, 2, 4) / 3, 2), tolerance = 1e-14)
  # the random-number scope is entered and left without drawing
  expect_identical(.Random.seed, seed)
})

test_that("a symbol or call given as the network list is data, never evaluated", {
  # as.list() receives the object itself: a call is split into its parts,
  # none of which is run.
  for (code in list(quote(stop("evaluated")), quote(undefined_symbol_xyz),
                    quote(Sys.setenv(SORVANE_EVALUATED = "yes")))) {
    err <- tryCatch(netfilter(code, 1), error = function(e) e)
    expect_s3_class(err, "error")
    expect_false(identical(conditionMessage(err), "evaluated"))
    expect_false(grepl("undefined_symbol_xyz' not found", conditionMessage(err)))
  }
  expect_identical(Sys.getenv("SORVANE_EVALUATED"), "")
  # values that are not lists still go through as.list() as before
  expect_error(netfilter(diag(2), c(1, 1, 1, 1)), "Not a matrix.", fixed = TRUE)
})
