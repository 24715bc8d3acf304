# Scale benchmark of the structured engine: whole pnam() fits of large panels
# with time-invariant sparse networks.
#
#   Rscript bench/scale.R           (or `make bench`, after bench/bench.R)
#   SCALE_SIZES=1000,5000           other numbers of units (default
#                                   1000, 5000, 10000)
#   SCALE_T=10                      other number of periods (default 20)
#   SCALE_PEERS=0                   skip spatialreg
#
# For each N, with T = 20 periods (n = N*T observations), N units are placed
# at random in the unit square and joined by two row-normalised networks of
# 6 neighbours each: the 6 nearest units, and the next 6 (ranks 7 to 12), a
# first- and a second-order neighbourhood.  A panel is simulated from the
# lag model with rho = (0.4, 0.2), beta = (1, -0.5) and unit effects, and
#   1. the fixed-effects and the random-effects lag models (K = 2) are fitted
#      by pnam(..., engine = "structured"), standard errors included;
#   2. the fixed-effects lag model with the first network alone (K = 1) is
#      fitted by pnam() and by spatialreg's lagsarlm(method = "LU") on the
#      stacked, within-transformed panel with the listw of kron(I_T, w),
#      where spatialreg is installed;
#   3. a fit's seconds, its objective evaluations and one evaluation's time
#      are reported with the peak memory of the fit: each fit runs in a
#      fresh child process, whose high-water mark of resident memory
#      (VmHWM) is reset through /proc/self/clear_refs once the data are
#      built.  "Growth" is the peak minus the resident memory before the
#      fit; divided by n it shows whether memory grows linearly in n.  The
#      allocator keeps its default settings: telling glibc to return every
#      freed block at once would sharpen the peak but make each n-vector a
#      fresh mapping, and the timings several times slower.
# It prints the table and writes it to bench/RESULTS-scale.md.
#
# Timings on a shared machine are noisy; the dense engine is not run here
# (its n x n matrices take 8 n^2 bytes: 3.2 GB each for n = 20000).

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
targs <- commandArgs(trailingOnly = TRUE)

suppressPackageStartupMessages(library(sorvane))
suppressPackageStartupMessages(requireNamespace("Matrix"))

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (!nzchar(v)) return(default)
  as.numeric(strsplit(v, ",")[[1]])
}
SIZES <- env_num("SCALE_SIZES", c(1000, 5000, 10000))
T_PERIODS <- env_num("SCALE_T", 20)
PEERS <- env_num("SCALE_PEERS", 1) != 0

# ---- data ------------------------------------------------------------------------

# Indices of the k nearest neighbours of every point (an N x k matrix),
# nearest first: spdep's k-d tree when installed, else distances in blocks.
nearest <- function(xy, k) {
  if (requireNamespace("spdep", quietly = TRUE))
    return(spdep::knearneigh(xy, k = k)$nn)
  N <- nrow(xy)
  out <- matrix(0L, N, k)
  for (b in split(seq_len(N), ceiling(seq_len(N) / 500))) {
    d2 <- outer(xy[b, 1], xy[, 1], "-")^2 + outer(xy[b, 2], xy[, 2], "-")^2
    d2[cbind(seq_along(b), b)] <- Inf
    out[b, ] <- t(apply(d2, 1L, function(r) order(r)[seq_len(k)]))
  }
  out
}

# Row-normalised network joining every unit to its neighbours of the given
# ranks.
rank_network <- function(nn, ranks) {
  N <- nrow(nn)
  Matrix::sparseMatrix(i = rep(seq_len(N), length(ranks)), j = as.vector(nn[, ranks]),
                       x = 1 / length(ranks), dims = c(N, N))
}

make_panel <- function(N, T, seed = 1) {
  set.seed(seed)
  xy <- cbind(stats::runif(N), stats::runif(N))
  nn <- nearest(xy, 12)
  W <- list(near = rank_network(nn, 1:6), second = rank_network(nn, 7:12))
  n <- N * T
  x1 <- stats::rnorm(n); x2 <- stats::rnorm(n)
  alpha <- stats::rnorm(N)                                   # unit effects, phi = 1
  rhs <- matrix(x1 - 0.5 * x2 + rep(alpha, T) + stats::rnorm(n), N, T)
  S <- Matrix::Diagonal(N) - 0.4 * W$near - 0.2 * W$second
  y <- as.vector(as.matrix(Matrix::solve(S, rhs)))
  data <- data.frame(unit = rep(seq_len(N), T), period = rep(seq_len(T), each = N),
                     y = y, x1 = x1, x2 = x2)
  list(data = data, W = W, N = N, T = T)
}

# ---- one fit, in a child process ----------------------------------------------------

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, paste0(field, ":"))]))
}

# The stacked panel's listw: unit i of period t is position (t-1) N + i, its
# neighbours those of unit i in the same period.
panel_listw <- function(w, T) {
  N <- nrow(w)
  w <- methods::as(w, "CsparseMatrix")
  tw <- Matrix::t(w)                               # columns of tw = rows of w
  rows <- split(tw@i + 1L, rep(seq_len(N), diff(tw@p)))
  vals <- split(tw@x, rep(seq_len(N), diff(tw@p)))
  nb <- unlist(lapply(seq_len(T) - 1L, function(t)
    lapply(rows, function(r) as.integer(r + t * N))), recursive = FALSE)
  attr(nb, "region.id") <- as.character(seq_len(N * T))
  class(nb) <- "nb"
  spdep::nb2listw(nb, glist = rep(unname(vals), T), style = "W")
}

child_fit <- function(N, T, what) {
  P <- make_panel(N, T)
  W <- if (what == "fixed1" || what == "lagsarlm") P$W["near"] else P$W
  effects <- if (what == "random2") "random" else "fixed"
  if (what == "lagsarlm") {
    fr <- pnam_frame(y ~ x1 + x2, P$data, W = W, effects = "fixed")
    lw <- panel_listw(W$near, T)
    d <- data.frame(y = fr$y, fr$X)
    rm(P, fr)
    invisible(gc())
    cat("5", file = "/proc/self/clear_refs")
    base <- status_kb("VmRSS")
    t0 <- proc.time()
    fit <- spatialreg::lagsarlm(y ~ x1 + x2 - 1, data = d, listw = lw, method = "LU")
    t1 <- proc.time()
    peak <- status_kb("VmHWM")
    return(c(seconds = (t1 - t0)[["elapsed"]], cpu = sum((t1 - t0)[1:2]), evals = NA, eval_seconds = NA, rho1 = unname(fit$rho),
             rho2 = NA, loglik = as.numeric(stats::logLik(fit)),
             base_mb = base / 1024, peak_mb = peak / 1024, factorisation = "sparse LU (n x n)"))
  }
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  t0 <- proc.time()
  fit <- pnam(y ~ x1 + x2, P$data, W = W, effects = effects, engine = "structured")
  t1 <- proc.time()
  peak <- status_kb("VmHWM")
  # one objective evaluation away from every point the fit has visited
  th <- fit$theta * (1 - 1e-3)
  eval_secs <- stats::median(vapply(1:3, function(i)
    system.time(fit$engine$objective(unname(th * (1 - i * 1e-4))))[["elapsed"]], 0))
  c(seconds = (t1 - t0)[["elapsed"]], cpu = sum((t1 - t0)[1:2]),
    evals = fit$optim$evaluations, eval_seconds = eval_secs,
    rho1 = unname(fit$theta[1]), rho2 = if (length(W) > 1) unname(fit$theta[2]) else NA,
    loglik = fit$loglik, base_mb = base / 1024, peak_mb = peak / 1024,
    factorisation = fit$engine$factorisation)
}

if (length(targs) >= 4 && targs[1] == "--fit") {
  res <- child_fit(as.numeric(targs[2]), as.numeric(targs[3]), targs[4])
  cat(paste(names(res), res, sep = "=", collapse = "\t"), "\n")
  quit(save = "no")
}

run_child <- function(N, T, what) {
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c(shQuote(file.path(bench_dir, "scale.R")),
                                             "--fit", N, T, what),
                                  stdout = TRUE, stderr = FALSE))
  line <- grep("^seconds=", out, value = TRUE)
  if (!length(line)) return(NULL)
  kv <- strsplit(strsplit(trimws(utils::tail(line, 1)), "\t")[[1]], "=")
  stats::setNames(lapply(kv, `[`, 2), vapply(kv, `[`, "", 1))
}

# ---- the table ---------------------------------------------------------------------

has_peers <- PEERS && requireNamespace("spatialreg", quietly = TRUE) &&
  requireNamespace("spdep", quietly = TRUE)
runs <- list(
  list(what = "fixed2", label = "fixed effects, K = 2", engine = "pnam structured"),
  list(what = "random2", label = "random effects, K = 2", engine = "pnam structured"),
  list(what = "fixed1", label = "fixed effects, K = 1", engine = "pnam structured"),
  list(what = "lagsarlm", label = "fixed effects, K = 1", engine = "lagsarlm LU")
)
if (!has_peers) runs <- runs[-4]

num <- function(x) suppressWarnings(as.numeric(x))
fmt <- function(x, d = 2) ifelse(is.na(num(x)), "", formatC(num(x), format = "f", digits = d))

rows <- list()
for (N in SIZES) for (r in runs) {
  T <- T_PERIODS
  cat(sprintf("N = %d, T = %d: %s, %s ... ", N, T, r$label, r$engine))
  res <- run_child(N, T, r$what)
  if (is.null(res)) {
    cat("failed\n")
    next
  }
  growth <- num(res$peak_mb) - num(res$base_mb)
  cat(sprintf("%.1f s (CPU %.1f s), peak %.0f MB\n", num(res$seconds), num(res$cpu),
              num(res$peak_mb)))
  rows[[length(rows) + 1L]] <- data.frame(
    N = N, T = T, n = N * T, model = r$label, engine = r$engine,
    factorisation = res$factorisation,
    seconds = num(res$seconds), cpu = num(res$cpu), evals = num(res$evals), eval_s = num(res$eval_seconds),
    rho1 = num(res$rho1), rho2 = num(res$rho2), loglik = num(res$loglik),
    peak_mb = num(res$peak_mb), growth_mb = growth,
    bytes_per_obs = growth * 2^20 / (N * T), stringsAsFactors = FALSE)
}
tab <- do.call(rbind, rows)

blas <- tryCatch(sessionInfo()$BLAS, error = function(e) "")
cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  sprintf("%s (%d logical CPUs)", trimws(sub(".*:", "", l[1])), length(l))
}, error = function(e) "unknown CPU")
md <- c(
  "# Scale: the structured engine on large panels",
  "",
  sprintf("Generated by `bench/scale.R` on %s; %s; %s; Matrix %s; BLAS: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M"), cpu, R.version.string,
          as.character(utils::packageVersion("Matrix")), blas),
  "",
  paste("Networks: 6 nearest neighbours (`near`) and neighbours of ranks 7-12",
        "(`second`) of units at random in the unit square, row-normalised.",
        "Data simulated with rho = (0.4, 0.2), beta = (1, -0.5), unit effects.",
        "A fit is the whole `pnam(..., engine = \"structured\")` call, standard",
        "errors included (elapsed seconds; CPU s is user + system time of the",
        "process, which exceeds the elapsed time when BLAS runs threads and",
        "falls short of it when other processes share the CPUs);",
        "`evals` counts the optimiser's objective evaluations,",
        "`eval s` is one evaluation at a new point. Peak is the child process's",
        "resident high-water mark during the fit; growth is peak minus the",
        "resident memory before it (data and networks already built).",
        "`lagsarlm LU` is spatialreg's fit of the same K = 1 fixed-effects model",
        "on the stacked, within-transformed panel (listw of kron(I_T, w))."),
  "",
  "| N | T | n | model | engine | log-determinant | s per fit | CPU s | evals | eval s | rho | loglik | peak MB | growth MB | growth bytes / obs |",
  "|---:|---:|---:|---|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|")
for (i in seq_len(nrow(tab))) {
  x <- tab[i, ]
  rho <- if (is.na(x$rho2)) fmt(x$rho1, 4) else paste(fmt(x$rho1, 4), fmt(x$rho2, 4), sep = ", ")
  md <- c(md, sprintf("| %d | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
                      x$N, x$T, x$n, x$model, x$engine, x$factorisation,
                      fmt(x$seconds, 1), fmt(x$cpu, 1), fmt(x$evals, 0), fmt(x$eval_s, 3), rho,
                      fmt(x$loglik, 1), fmt(x$peak_mb, 0), fmt(x$growth_mb, 0),
                      fmt(x$bytes_per_obs, 0)))
}
if (!has_peers) md <- c(md, "", "spatialreg is not installed (or SCALE_PEERS=0): no lagsarlm rows.")
writeLines(md)
writeLines(md, file.path(bench_dir, "RESULTS-scale.md"))
