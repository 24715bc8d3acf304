# Benchmark of the block engine: networks that change over time (one sparse
# network per period) and unbalanced panels.
#
#   Rscript bench/block.R            all three problems
#   BLOCK_PROBLEMS=1,2               a selection
#
# Networks: each period, the N units sit at points that drift a little from
# period to period (a random walk of step 0.02, reflected at the edges of the
# unit square), and each
# unit is linked to its 6 nearest units of that period, row-normalised; the
# error network is the next 6 (ranks 7 to 12).  So the networks differ in
# every period and link units within periods only.  The panel is simulated
# by pnam_simulate() with rho = 0.4, beta = (1, -0.5), phi = 1 (and
# lambda = 0.3 for the error variants).
#
# Problems:
#   1. N = 120, T = 6: each of the four variants fitted by pnam() with the
#      block engine and with the dense engine (the equivalent block-diagonal
#      n x n matrices), standard errors included; target: the block engine
#      at least 10 times faster.  Also one objective evaluation (CPU ms).
#   2. N = 3,000, T = 10, random effects: the fit with per-period networks
#      (block engine) against the same fit with one static network, the
#      first period's, on the structured engine; target: within 10 times its
#      time.  Also an unbalanced version (10% of the pairs left out).
#   3. N = 10,000, T = 20, fixed effects, per-period networks; target: under
#      2 minutes.
# Times are wall-clock (and CPU) seconds of whole pnam() fits (problems 2 and 3 with
# se = FALSE and with the Hessian); "mem" is R's peak heap during the fit
# (gc()'s "max used", the networks and data excluded), divided by n to show
# growth linear in n.  Memory of the sparse factorisations (CHOLMOD) is not
# in R's heap.  The table goes to bench/RESULTS-block.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(sorvane))
suppressPackageStartupMessages(requireNamespace("Matrix"))

probs <- Sys.getenv("BLOCK_PROBLEMS", "1,2,3")
PROBLEMS <- as.integer(strsplit(probs, ",")[[1]])

# k-nearest-neighbour networks (ranks `from` to `to`) of points xy, as a
# row-normalised sparse matrix.
knn_net <- function(xy, from, to) {
  N <- nrow(xy)
  nn <- if (requireNamespace("spdep", quietly = TRUE)) spdep::knearneigh(xy, k = to)$nn
        else t(apply(as.matrix(stats::dist(xy)), 1, function(r) order(r)[2:(to + 1)]))
  nn <- nn[, from:to, drop = FALSE]
  k <- ncol(nn)
  Matrix::sparseMatrix(i = rep(seq_len(N), k), j = as.vector(nn), x = 1 / k, dims = c(N, N))
}

make_networks <- function(N, T, seed) {
  set.seed(seed)
  xy <- matrix(stats::runif(2 * N), N)
  W <- M <- vector("list", T)
  for (t in seq_len(T)) {
    if (t > 1) {                                   # reflected at the edges
      xy <- abs(xy + matrix(stats::rnorm(2 * N, sd = 0.02), N))
      xy <- 1 - abs(1 - xy)
    }
    W[[t]] <- knn_net(xy, 1, 6)
    M[[t]] <- knn_net(xy, 7, 12)
  }
  list(W = pnam_network(W), M = pnam_network(M), W1 = W[[1]])
}

# Times of a fit: a fit of less than 5 CPU seconds is repeated (up to 3
# times in all) and the fastest run kept, to damp the noise of a shared
# machine; both sides of a comparison are timed alike.
timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- NULL
  for (i in 1:3) {
    gc(reset = TRUE)
    base <- sum(gc()[, 2L])
    t0 <- proc.time()
    val <- eval(expr, env)
    dt <- proc.time() - t0
    peak <- sum(gc()[, 6L]) - base                # Mb above the start
    run <- list(value = val, secs = dt[["elapsed"]],
                cpu = dt[["user.self"]] + dt[["sys.self"]], mem = peak)
    if (is.null(best) || run$cpu < best$cpu) best <- run
    if (run$cpu >= 5) break
  }
  best
}

rows <- list()
add <- function(...) {
  r <- data.frame(..., stringsAsFactors = FALSE)
  rows[[length(rows) + 1L]] <<- r
  print(r, row.names = FALSE)
}

variants <- list(
  "fixed"                 = list(effects = "fixed",  errors = FALSE),
  "random"                = list(effects = "random", errors = FALSE),
  "fixed, network errors" = list(effects = "fixed",  errors = TRUE),
  "random, network errors" = list(effects = "random", errors = TRUE)
)

# One small fit of every variant on every engine first, so that no timing
# includes loading namespaces or the first dispatch of the Matrix methods.
warm <- suppressWarnings(make_networks(30, 3, 9))    # (k > N/3 at this size)
for (v in list(list("fixed", NULL), list("random", warm$M))) {
  dw <- pnam_simulate(30, 3, W = warm$W, rho = 0.3, beta = 1, effects = v[[1]])
  for (eng in c("block", "dense"))
    invisible(pnam(y ~ x1, dw, W = warm$W, M = v[[2]], effects = v[[1]], engine = eng))
  invisible(pnam(y ~ x1, dw, W = warm$W1, effects = v[[1]]))
}

if (1 %in% PROBLEMS) {
  N <- 120; T <- 6
  nets <- make_networks(N, T, 1)
  for (nm in names(variants)) {
    v <- variants[[nm]]
    M <- if (v$errors) nets$M
    set.seed(2)
    d <- pnam_simulate(N, T, W = nets$W, rho = 0.4, beta = c(1, -0.5), effects = v$effects,
                       phi = 1, M = M, lambda = if (v$errors) 0.3 else 0)
    fb <- timed(pnam(y ~ x1 + x2, d, W = nets$W, M = M, effects = v$effects, engine = "block"))
    fd <- timed(pnam(y ~ x1 + x2, d, W = nets$W, M = M, effects = v$effects, engine = "dense"))
    # one objective evaluation at fresh parameter values (nothing memoised)
    per_eval <- function(fit) {
      th <- unname(fit$theta)
      t0 <- proc.time()
      for (i in 1:10) fit$engine$objective(th * (1 - i * 1e-3))
      dt <- proc.time() - t0
      (dt[["user.self"]] + dt[["sys.self"]]) / 10
    }
    eb <- per_eval(fb$value)
    ed <- per_eval(fd$value)
    add(problem = sprintf("1. N=%d T=%d %s", N, T, nm),
        eval_ms_block = round(1000 * eb, 2), eval_ms_dense = round(1000 * ed, 1),
        block_s = round(fb$secs, 2), block_cpu = round(fb$cpu, 2),
        other_s = round(fd$secs, 2), other_cpu = round(fd$cpu, 2),
        other = "dense", ratio_cpu = round(fd$cpu / fb$cpu, 1),
        max_coef_diff = signif(max(abs(coef(fb$value) - coef(fd$value))), 2),
        mem_block_bytes_per_obs = round(fb$mem * 2^20 / (N * T)))
  }
}

if (2 %in% PROBLEMS) {
  N <- 3000; T <- 10
  nets <- make_networks(N, T, 3)
  set.seed(4)
  d <- pnam_simulate(N, T, W = nets$W, rho = 0.4, beta = c(1, -0.5), effects = "random", phi = 1)
  for (se in c(FALSE, TRUE)) {
    fb <- timed(pnam(y ~ x1 + x2, d, W = nets$W, effects = "random", se = se))
    fs <- timed(pnam(y ~ x1 + x2, d, W = nets$W1, effects = "random", se = se))
    add(problem = sprintf("2. N=%d T=%d random%s", N, T, if (se) ", with s.e." else ""),
        block_s = round(fb$secs, 2), block_cpu = round(fb$cpu, 2),
        other_s = round(fs$secs, 2), other_cpu = round(fs$cpu, 2),
        other = "structured, one static network", ratio_cpu = round(fb$cpu / fs$cpu, 2),
        max_coef_diff = NA, mem_block_bytes_per_obs = round(fb$mem * 2^20 / (N * T)))
  }
  set.seed(5)
  du <- pnam_simulate(N, T, W = nets$W, rho = 0.4, beta = c(1, -0.5), effects = "random",
                      phi = 1, drop = 0.1)
  fu <- timed(pnam(y ~ x1 + x2, du, W = nets$W, effects = "random", se = FALSE))
  add(problem = sprintf("2u. N=%d T=%d random, unbalanced (n=%d)", N, T, nrow(du)),
      block_s = round(fu$secs, 2), block_cpu = round(fu$cpu, 2), other_s = NA,
      other_cpu = NA, other = "", ratio_cpu = NA,
      max_coef_diff = NA, mem_block_bytes_per_obs = round(fu$mem * 2^20 / nrow(du)))
}

if (3 %in% PROBLEMS) {
  N <- 10000; T <- 20
  nets <- make_networks(N, T, 6)
  set.seed(7)
  d <- pnam_simulate(N, T, W = nets$W, rho = 0.4, beta = c(1, -0.5))
  for (se in c(FALSE, TRUE)) {
    fb <- timed(pnam(y ~ x1 + x2, d, W = nets$W, se = se))
    add(problem = sprintf("3. N=%d T=%d fixed%s", N, T, if (se) ", with s.e." else ""),
        block_s = round(fb$secs, 2), block_cpu = round(fb$cpu, 2), other_s = NA,
        other_cpu = NA, other = "", ratio_cpu = NA,
        max_coef_diff = NA, mem_block_bytes_per_obs = round(fb$mem * 2^20 / (N * T)))
  }
}

cols <- unique(unlist(lapply(rows, names)))
tab <- do.call(rbind, lapply(rows, function(r) { r[setdiff(cols, names(r))] <- NA; r[cols] }))
out <- file.path(bench_dir, "RESULTS-block.md")
con <- file(out, "w")
writeLines(c("# Block engine benchmark (bench/block.R)", "",
             sprintf("Run on %s, R %s, %d cores (shared), load average %s.",
                     format(Sys.time(), "%Y-%m-%d"), getRversion(), parallel::detectCores(),
                     tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
                              error = function(e) "unknown")), "",
             paste("Seconds elapsed (`_s`) and of CPU (`_cpu`) of whole pnam() fits;",
                   "ratios are of CPU time, both sides timed alike (fits under 5 CPU s",
                   "are the fastest of 3 runs).  `eval_ms`: one objective evaluation",
                   "at fresh parameter values (CPU ms).  `mem_block_bytes_per_obs`: the",
                   "peak of R's heap during the fit over n (at N = 120 fixed costs",
                   "dominate).  Problem 2 compares with the same fit with one static",
                   "network on the structured engine."), "",
             paste("|", paste(names(tab), collapse = " | "), "|"),
             paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
             apply(tab, 1, function(r) paste("|", paste(r, collapse = " | "), "|"))), con)
close(con)
cat("written to", out, "\n")
