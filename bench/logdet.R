# Benchmark of the log-determinant routes of the structured engine on large
# panels: accuracy of the approximate route against the exact one, and how
# time and memory grow with the number of units.
#
#   Rscript bench/logdet.R                      accuracy + growth (default sizes)
#   LOGDET_PARTS=accuracy,lattice,random        which parts to run
#   LOGDET_SIZES=10000,100000,1000000           units of the lattice growth table
#   LOGDET_RANDOM_N=50000                       units of the random-graph fit
#   LOGDET_ACC_N=5000                           units of the accuracy comparison
#   LOGDET_BLOCK_N=50000                        units of the block-engine fit
#   LOGDET_RESULTS=file                         where to write the results
#
# Parts (T = 5 periods throughout, beta = (1, -1), standard errors included):
#   accuracy  N units, two directed random-graph networks (every unit links
#             to 6, resp. 4, units drawn at random; row-normalised),
#             rho = (0.3, 0.2), fixed effects: pnam(logdet = "exact") and
#             pnam(logdet = "approximate"); the largest absolute difference
#             of the estimates and the largest relative difference of the
#             standard errors.
#   lattice   a rook lattice of sqrt(N) x sqrt(N) cells (row-normalised),
#             rho = 0.5, fixed effects, pnam(logdet = "auto") at every size
#             (the table shows the estimate of rho and its standard error).
#   random    one directed random-graph network (6 links per unit), rho = 0.4,
#             random effects (phi = 1), pnam(logdet = "auto").
#   block     a different directed random graph in every period (6 links
#             per unit, given per period with pnam_network()), rho = 0.4,
#             fixed effects: the block engine, pnam(logdet = "auto").
# Every fit runs in a fresh child process (Rscript bench/logdet.R child ...);
# its peak resident memory is the kernel's high-water mark (VmHWM) of the
# child, data included, and the time is the elapsed time of pnam() alone.
# Panels are simulated by the fixed-point iteration y <- rho W y + rhs
# (the networks are row-normalised and |rho| < 1), so that simulating does
# not need a factorisation either.  Results are printed and written to
# bench/RESULTS-logdet.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
targs <- commandArgs(trailingOnly = TRUE)

suppressPackageStartupMessages(library(sorvane))
suppressPackageStartupMessages(library(Matrix))

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (!nzchar(v)) return(default)
  as.numeric(strsplit(v, ",")[[1]])
}
T_PERIODS <- 5

# ---- networks and panels --------------------------------------------------------

lattice <- function(N) {
  side <- round(sqrt(N))
  id <- matrix(seq_len(side * side), side)
  pairs <- rbind(cbind(as.vector(id[-side, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -side]), as.vector(id[, -1])))
  A <- sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]),
                    x = 1, dims = c(side^2, side^2))
  Diagonal(x = 1 / rowSums(A)) %*% A
}

random_graph <- function(N, k) {
  j <- sample.int(N - 1L, N * k, replace = TRUE)
  i <- rep(seq_len(N), k)
  j <- j + (j >= i)                               # no self links
  A <- sparseMatrix(i = i, j = j, x = 1, dims = c(N, N))
  A@x[] <- 1
  Diagonal(x = 1 / rowSums(A)) %*% A
}

# The same with networks given per period (one list of T matrices per
# network coefficient).
simulate_periods <- function(W, rho, N, T) {
  d <- simulate(list(), numeric(0), N, T)
  rhs <- matrix(d$y, N, T)
  y <- rhs
  for (it in 1:200) {
    y_new <- rhs
    for (k in seq_along(W)) for (t in seq_len(T))
      y_new[, t] <- y_new[, t] + rho[k] * as.vector(W[[k]][[t]] %*% y[, t])
    done <- max(abs(y_new - y)) < 1e-12
    y <- y_new
    if (done) break
  }
  d$y <- as.vector(y)
  d
}

simulate <- function(W, rho, N, T, phi = 0) {
  n <- N * T
  x1 <- stats::rnorm(n); x2 <- stats::rnorm(n)
  alpha <- stats::rnorm(N, sd = sqrt(max(phi, 1)))
  rhs <- matrix(x1 - x2 + rep(alpha, T) + stats::rnorm(n), N, T)
  y <- rhs
  for (it in 1:200) {
    y_new <- rhs
    for (k in seq_along(W)) y_new <- y_new + rho[k] * as.matrix(W[[k]] %*% y)
    done <- max(abs(y_new - y)) < 1e-12
    y <- y_new
    if (done) break
  }
  data.frame(unit = rep(seq_len(N), T), period = rep(seq_len(T), each = N),
             y = as.vector(y), x1 = x1, x2 = x2)
}

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, paste0(field, ":"))]))
}

# ---- one fit, in a child process --------------------------------------------------

child <- function(what, N, logdet) {
  set.seed(1)
  T <- T_PERIODS
  if (what == "lattice") {
    W <- list(rho = lattice(N)); N <- nrow(W$rho); rho <- 0.5; effects <- "fixed"
  } else if (what == "random") {
    W <- list(rho = random_graph(N, 6)); rho <- 0.4; effects <- "random"
  } else if (what == "block") {
    ws <- lapply(seq_len(T), function(t) random_graph(N, 6))
    rho <- 0.4; effects <- "fixed"
  } else {
    W <- list(a = random_graph(N, 6), b = random_graph(N, 4)); rho <- c(0.3, 0.2)
    effects <- "fixed"
  }
  if (what == "block") {
    d <- simulate_periods(list(ws), rho, N, T)
    W <- list(rho = pnam_network(ws))
  } else d <- simulate(W, rho, N, T, phi = if (effects == "random") 1 else 0)
  invisible(gc())
  t0 <- proc.time()
  fit <- pnam(y ~ x1 + x2, d, W = W, effects = effects, logdet = logdet)
  t1 <- proc.time()
  se <- sqrt(diag(vcov(fit)))
  acc <- if (!is.null(fit$engine$logdet_accuracy))
    fit$engine$logdet_accuracy(unname(fit$theta)) else c(se = NA, truncation = NA)
  out <- list(what = what, N = N, n = N * T, logdet = logdet, engine = fit$engine$name,
              route = gsub("|", "\\|", fit$engine$logdet_route, fixed = TRUE),
              seconds = (t1 - t0)[["elapsed"]], evals = fit$optim$evaluations,
              peak_mb = status_kb("VmHWM") / 1024,
              est = coef(fit), se = se, ll_se = acc[["se"]],
              ll_trunc = acc[["truncation"]])
  saveRDS(out, Sys.getenv("LOGDET_OUT"))
}

if (length(targs) && targs[1] == "child") {
  child(targs[2], as.numeric(targs[3]), targs[4])
  quit(save = "no")
}

run_child <- function(what, N, logdet) {
  out <- tempfile(fileext = ".rds")
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c(shQuote(file.path(bench_dir, "logdet.R")), "child",
                               what, format(N, scientific = FALSE), logdet),
                    env = paste0("LOGDET_OUT=", out))
  if (status != 0L || !file.exists(out)) {
    message(sprintf("  %s N=%s logdet=%s failed (status %s)", what, N, logdet, status))
    return(NULL)
  }
  r <- readRDS(out)
  message(sprintf("  %-8s N=%-8.0f %-11s %7.1f s  %6.0f MB  %3d evals  %s", what,
                  r$N, logdet, r$seconds, r$peak_mb, r$evals, r$route))
  r
}

parts <- strsplit(Sys.getenv("LOGDET_PARTS", "accuracy,lattice,random,block"), ",")[[1]]
lines <- c("# Log-determinant routes: measured results", "",
           sprintf("Produced by `Rscript bench/logdet.R` on %s (%s; 2 cores shared with other jobs).",
                   format(Sys.Date()), R.version.string), "")

if ("accuracy" %in% parts) {
  N <- env_num("LOGDET_ACC_N", 5000)
  message("accuracy: ", N, " units, two random graphs")
  ex <- run_child("two", N, "exact")
  ap <- run_child("two", N, "approximate")
  if (!is.null(ex) && !is.null(ap)) {
    nm <- names(ex$est)
    dest <- max(abs(ap$est[nm] - ex$est[nm]))
    dse <- max(abs(ap$se[nm] / ex$se[nm] - 1))
    tab <- data.frame(parameter = nm, exact = signif(ex$est[nm], 6),
                      approximate = signif(ap$est[nm], 6),
                      se_exact = signif(ex$se[nm], 4), se_approximate = signif(ap$se[nm], 4))
    lines <- c(lines, sprintf("## Accuracy: %.0f units x %d periods, two directed random graphs, fixed effects", N, T_PERIODS), "",
               "| parameter | exact | approximate | s.e. exact | s.e. approximate |",
               "|---|---|---|---|---|",
               sprintf("| %s | %s | %s | %s | %s |", tab$parameter, tab$exact, tab$approximate,
                       tab$se_exact, tab$se_approximate), "",
               sprintf("Largest difference of the estimates: %.2e (target < 1e-3: %s).  Largest relative difference of the standard errors: %.2f%% (target < 2%%: %s).",
                       dest, if (dest < 1e-3) "met" else "MISSED", 100 * dse,
                       if (dse < 0.02) "met" else "MISSED"),
               sprintf("Time: exact %.1f s (%s), approximate %.1f s (%s); bound on the error in ln L at the estimate: s.e. %.3g + truncation %.3g.",
                       ex$seconds, ex$route, ap$seconds, ap$route, ap$ll_se, ap$ll_trunc), "")
  }
}

growth_rows <- list()
if ("lattice" %in% parts) {
  message("lattice growth")
  for (N in env_num("LOGDET_SIZES", c(10000, 40000, 160000))) {
    r <- run_child("lattice", N, "auto")
    if (!is.null(r)) growth_rows[[length(growth_rows) + 1L]] <- r
  }
}
if ("random" %in% parts) {
  N <- env_num("LOGDET_RANDOM_N", 50000)
  message("random graph, random effects")
  r <- run_child("random", N, "auto")
  if (!is.null(r)) growth_rows[[length(growth_rows) + 1L]] <- r
}
if ("block" %in% parts) {
  N <- env_num("LOGDET_BLOCK_N", 50000)
  message("block engine: a random graph per period, fixed effects")
  r <- run_child("block", N, "auto")
  if (!is.null(r)) growth_rows[[length(growth_rows) + 1L]] <- r
}
if (length(growth_rows)) {
  lines <- c(lines, "## Growth (T = 5, standard errors included, logdet = \"auto\")", "",
             "| network | effects | units N | n = N T | route | rho (s.e.) | seconds | evaluations | peak MB | peak bytes / n |",
             "|---|---|---|---|---|---|---|---|---|---|",
             vapply(growth_rows, function(r) sprintf("| %s | %s | %.0f | %.0f | %s | %.4f (%.4f) | %.1f | %d | %.0f | %.0f |",
                                                     switch(r$what, lattice = "rook lattice",
                                                            block = "random graph per period (block engine)",
                                                            "random graph"),
                                                     if (r$what == "random") "random" else "fixed",
                                                     r$N, r$n, r$route, r$est[[1L]], r$se[[1L]],
                                                     r$seconds, r$evals, r$peak_mb,
                                                     r$peak_mb * 2^20 / r$n), ""), "")
}
cat(lines, sep = "\n")
writeLines(lines, Sys.getenv("LOGDET_RESULTS", file.path(bench_dir, "RESULTS-logdet.md")))
