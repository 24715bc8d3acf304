# The network operations of R/network.R against their definitions on the
# stacked panel: a static network acts as kronecker(I_T, w), a per-period
# one as Matrix::bdiag(w_1, ..., w_T), a stacked one as itself.

net_ops <- function(f) getFromNamespace(f, "sorvane")

# One case: a network (and a second one of the same kind) in the form the
# frame holds it, its dense stacked matrix, the blocks and the row layout.
network_case <- function(kind, storage = "dense", present = NULL, N = 5L, T = 3L) {
  set.seed(match(kind, c("static", "periodic", "stacked")) + 10L * !is.null(present))
  if (is.null(present)) present <- matrix(TRUE, N, T)
  Nt <- colSums(present)
  as_storage <- function(w) if (storage == "sparse") Matrix::Matrix(w, sparse = TRUE) else w
  make <- function() switch(kind,
    static = {
      w <- rand_network(N)
      list(net = as_storage(w), ref = kronecker(diag(T), w), blocks = rep(list(w), T))
    },
    periodic = {
      ws <- lapply(Nt, function(m) rand_network(m))
      net <- structure(lapply(ws, function(w) methods::as(Matrix::Matrix(w, sparse = TRUE),
                                                          "generalMatrix")),
                       class = "pnam_periodic")
      list(net = net_ops("net_with_cache")(net),
           ref = as.matrix(Matrix::bdiag(ws)), blocks = ws)
    },
    stacked = {
      w <- rand_network(N * T, density = 0.15)
      list(net = as_storage(w), ref = w, blocks = NULL)
    })
  a <- make()
  b <- make()
  layout <- if (!all(present))
    list(row_unit = row(present)[present], row_period = col(present)[present])
  list(kind = kind, N = N, T = T, n = sum(present), w = a$net, ref = a$ref, blocks = a$blocks,
       w2 = b$net, ref2 = b$ref, layout = layout)
}

unbalanced <- matrix(TRUE, 5L, 3L)
unbalanced[c(2L, 9L, 10L, 15L)] <- FALSE
network_cases <- list(
  static_dense = network_case("static"),
  static_sparse = network_case("static", "sparse"),
  static_one_period = network_case("static", T = 1L),
  periodic = network_case("periodic"),
  periodic_unbalanced = network_case("periodic", present = unbalanced),
  stacked_dense = network_case("stacked"),
  stacked_sparse = network_case("stacked", "sparse"))

test_that("the network operations agree with kronecker() and bdiag() for every kind and layout", {
  for (nm in names(network_cases)) {
    cs <- network_cases[[nm]]
    N <- cs$N; T <- cs$T; n <- cs$n; lay <- cs$layout
    w <- cs$w; R <- cs$ref
    info <- nm
    expect_identical(net_ops("net_kind")(w, N), if (T == 1L) "static" else cs$kind, info = info)
    expect_identical(net_ops("net_is_periodic")(w), cs$kind == "periodic", info = info)
    expect_equal(dim(R), c(n, n), info = info)

    # apply, transposed apply, apply_all
    Z <- matrix(stats::rnorm(n * 2L), n, 2L)
    expect_equal(net_ops("net_apply")(w, Z, N, T, lay), R %*% Z, info = info)
    expect_equal(net_ops("net_apply")(w, Z, N, T, lay, trans = TRUE), crossprod(R, Z), info = info)
    z <- Z[, 1L]
    expect_equal(net_ops("net_apply_all")(list(w, cs$w2), z, N, T, lay),
                 cbind(R %*% z, cs$ref2 %*% z), ignore_attr = TRUE, info = info)

    # the stacked form, sparse and dense
    s <- net_ops("net_stacked")(w, N, T)
    expect_equal(as.matrix(s), R, ignore_attr = TRUE, info = info)
    if (inherits(w, "Matrix") || cs$kind == "periodic" || (cs$kind == "static" && T > 1L))
      expect_s4_class(s, "sparseMatrix")
    d <- net_ops("net_stacked")(w, N, T, dense = TRUE)
    expect_true(is.matrix(d) && is.double(d) && is.null(dimnames(d)), info = info)
    expect_equal(d, R, info = info)

    expect_equal(net_ops("net_norm_inf")(w), max(rowSums(abs(R))), info = info)

    # solve with the filter of two networks, one and several right-hand sides
    coef <- c(0.4, -0.3)
    S <- diag(n) - coef[1] * R - coef[2] * cs$ref2
    expect_equal(net_ops("net_solve")(list(w, cs$w2), coef, z, N, T, lay), solve(S, z),
                 info = info)
    expect_equal(net_ops("net_solve")(list(w, cs$w2), coef, Z, N, T, lay), solve(S, Z),
                 info = info)

    if (cs$kind == "stacked") next
    # blocks, the filter of a block, the spectrum of a block
    expect_equal(as.matrix(Matrix::bdiag(lapply(net_ops("net_blocks")(w, T), as.matrix))), R,
                 info = info)
    rows <- net_ops("net_period_rows")(N, T, lay)
    for (t in seq_len(T)) {
      b <- net_ops("net_block")(w, t)
      r <- rows[[t]]
      expect_equal(as.matrix(b), R[r, r], ignore_attr = TRUE, info = info)
      b2 <- net_ops("net_block")(cs$w2, t)
      St <- net_ops("net_filter")(list(b, b2), coef, length(r))
      expect_equal(inherits(St, "sparseMatrix"),
                   inherits(b, "sparseMatrix") || inherits(b2, "sparseMatrix"), info = info)
      expect_equal(as.matrix(St), S[r, r], ignore_attr = TRUE, info = info)
      ev <- net_ops("net_spectrum")(w, t)
      for (x in c(-0.8, 0.5, 0.9))
        expect_equal(sum(log(Mod(1 - x * ev))), logdet_r(diag(length(r)) - x * R[r, r]),
                     info = info)
      expect_equal(sort(Re(ev)), sort(Re(eigen(R[r, r], only.values = TRUE)$values)),
                   info = info)
      expect_null(net_ops("net_spectrum")(w, t, max_rows = length(r) - 1L))
    }
  }
})

test_that("net_solve() stacks networks of mixed kinds as the stacked panel does", {
  st <- network_cases$static_dense
  pe <- network_cases$periodic
  sk <- network_cases$stacked_sparse
  N <- 5L; T <- 3L; n <- 15L
  b <- stats::rnorm(n)
  for (pair in list(list(st, sk), list(pe, sk), list(pe, st))) {
    S <- diag(n) - 0.3 * pair[[1]]$ref - 0.2 * pair[[2]]$ref
    expect_equal(net_ops("net_solve")(list(pair[[1]]$w, pair[[2]]$w), c(0.3, 0.2), b, N, T),
                 solve(S, b))
  }
})

test_that("the spectrum of a per-period network is computed once and shared by its copies", {
  cs <- network_case("periodic")
  w <- cs$w
  cache <- attr(w, "spectrum")
  expect_true(is.environment(cache))
  expect_false(exists("2", envir = cache, inherits = FALSE))
  copy <- w                               # e.g. the frame's copy in a refit
  ev <- net_ops("net_spectrum")(copy, 2L)
  expect_true(exists("2", envir = cache, inherits = FALSE))
  # a cached spectrum is what later calls return (poisoned here to see it)
  assign("2", ev + 1, envir = cache)
  expect_equal(net_ops("net_spectrum")(w, 2L), ev + 1)
  # the region reads the spectra through the same cache, for the
  # log-determinants to find
  fresh <- network_case("periodic")$w
  iv <- sorvane:::network_interval(fresh)
  expect_setequal(ls(attr(fresh, "spectrum")), as.character(seq_len(3L)))
  expect_equal(iv$upper, min(vapply(1:3, function(t)
    1 / max(Re(eigen(as.matrix(fresh[[t]]), only.values = TRUE)$values)), 0)))
  # without a cache (a static network) each call computes it afresh
  st <- network_cases$static_sparse$w
  expect_equal(net_ops("net_spectrum")(st), net_ops("net_spectrum")(st))
  expect_null(attr(st, "spectrum"))
})

test_that("net_spectrum() gives the eigenvalues of symmetric, symmetrisable and other blocks", {
  set.seed(3)
  a <- matrix(stats::rbinom(64, 1, 0.3), 8)
  a <- (a + t(a) > 0) * 1
  diag(a) <- 0
  for (i in which(rowSums(a) == 0)) a[i, i %% 8 + 1] <- a[i %% 8 + 1, i] <- 1
  # a path of 210 units, row-normalised (symmetrisable), beyond the rows of
  # a dense block: the sparse test of symmetry
  path <- matrix(0, 210, 210)
  path[cbind(1:209, 2:210)] <- path[cbind(2:210, 1:209)] <- 1
  blocks <- list(symmetric = a / 3, symmetrisable = a / rowSums(a), other = rand_network(8),
                 long_path = path / rowSums(path), long_other = rand_network(210, 0.02))
  for (nm in names(blocks)) {
    b <- blocks[[nm]]
    for (form in list(b, Matrix::Matrix(b, sparse = TRUE))) {
      ev <- net_ops("net_spectrum")(form, max_rows = 300L)
      if (!grepl("other", nm)) expect_true(is.double(ev), info = nm)   # the symmetric eigensolver
      for (x in c(-0.9, 0.4, 0.95))
        expect_equal(sum(log(Mod(1 - x * ev))), logdet_r(diag(nrow(b)) - x * b), info = nm)
    }
  }
})
