# Solves with the network filter in pnam_simulate(), predict() and
# simulate(): this branch's code against a reference build, on the same
# machine in one run.
#
#   SOLVE_BEFORE_LIB=/path/to/library Rscript bench/solve.R
#
# The reference ("before") is the package installed into SOLVE_BEFORE_LIB
# (default /work/lib-solve-before); "after" is the package found first on
# R_LIBS.  Every case runs in its own R process under /usr/bin/time (peak
# resident memory) and `timeout` (SOLVE_LIMIT seconds, default 300; a case
# that hits it is reported as not finished).  Inside the process only the
# call itself is timed (the networks and data are built before): elapsed
# time and CPU time (user + system of the process).  The machine is shared,
# so elapsed time includes waits for a core; CPU time does not.
#
# Networks: `random(N)` links every unit to 5 others drawn at random
# (row-normalised; a random graph without any layout, on which sparse LU
# fills in), `lattice(side)` the rook neighbours of a side x side grid.
# Cases:
#   sim_random_50k      pnam_simulate(), N = 50,000, T = 5, two random
#                       networks, rho = (0.4, 0.3), fixed effects
#   sim_random_50k_err  the same with a third random network as M, lambda = 0.3
#   sim_random_15k      N = 15,000 (the size reported not to finish)
#   sim_lattice_250k    N = 250,000 (500 x 500 lattice), T = 5, rho = 0.5:
#                       the fill is small, so the direct route is kept
#   fit_10k            a fixed-effects fit (N = 10,000, T = 5, one random
#                       network; the data are simulated once, by this branch,
#                       since the reference does not finish them): predict()
#                       and simulate(nsim = 10)
#   blup_10k           the random-effects predictor with an error network
#                       (the internal blup_error(), N = 10,000, T = 5, a
#                       random network as M, lambda = 0.3, phi = 0.8): a fit
#                       of that model on a random graph of 10,000 units
#                       takes minutes here, and the predictor is the solve.
# The results of before and after are compared (largest difference relative
# to the largest value) when both finish.
# Writes bench/RESULTS-solve.md.

suppressPackageStartupMessages({library(sorvane); library(Matrix)})
random <- function(N, k = 5) {
  i <- rep(seq_len(N), each = k)
  j <- sample.int(N, N * k, TRUE)
  j[j == i] <- j[j == i] %% N + 1L
  w <- sparseMatrix(i = i, j = j, x = 1, dims = c(N, N))
  w@x[] <- 1
  as(Diagonal(x = 1 / rowSums(w)) %*% w, "CsparseMatrix")
}
lattice <- function(side) {
  id <- function(a, b) (a - 1) * side + b
  g <- expand.grid(b = 1:side, a = 1:side)
  e <- rbind(cbind(id(g$a, g$b), id(g$a + 1, g$b))[g$a < side, ],
             cbind(id(g$a, g$b), id(g$a, g$b + 1))[g$b < side, ])
  w <- sparseMatrix(i = c(e[, 1], e[, 2]), j = c(e[, 2], e[, 1]), x = 1,
                    dims = c(side^2, side^2))
  as(Diagonal(x = 1 / rowSums(w)) %*% w, "CsparseMatrix")
}

case <- Sys.getenv("SOLVE_CASE")
if (nzchar(case)) {
  timed <- function(name, expr) {
    gc()
    t0 <- proc.time()
    val <- force(expr)
    t1 <- proc.time() - t0
    cat(sprintf("RESULT %s %.2f %.2f\n", name, t1[["elapsed"]],
                t1[["user.self"]] + t1[["sys.self"]]))
    val
  }
  out <- Sys.getenv("SOLVE_OUT")
  set.seed(2027)
  res <- switch(case,
    sim_random_50k = , sim_random_50k_err = , sim_random_15k = {
      N <- if (case == "sim_random_15k") 15000L else 50000L
      W <- list(a = random(N), b = random(N))
      M <- if (case == "sim_random_50k_err") random(N)
      lam <- if (is.null(M)) 0 else 0.3
      set.seed(1)
      list(y = timed(case, pnam_simulate(N, 5, W = W, rho = c(0.4, 0.3), beta = c(1, -1),
                                         M = M, lambda = lam))$y)
    },
    sim_lattice_250k = {
      W <- lattice(500)
      set.seed(1)
      list(y = timed(case, pnam_simulate(250000L, 5, W = W, rho = 0.5, beta = c(1, -1)))$y)
    },
    fit_10k = {
      dat <- readRDS(Sys.getenv("SOLVE_DATA"))
      fe <- timed("fit_fixed_10k (not a solve)", pnam(y ~ x1 + x2, data = dat$d, W = dat$w))
      p <- timed("predict_fixed_10k", predict(fe))
      s <- timed("simulate_fixed_10k_nsim10", simulate(fe, nsim = 10, seed = 3))
      list(predict = p, simulate = as.matrix(s))
    },
    blup_10k = {
      N <- 10000L
      w <- random(N)
      r <- rnorm(5 * N)
      list(blup = timed("blup_random_err_10k (internal blup_error)",
                        sorvane:::blup_error(list(N = N, T = 5L, M = w), 0.8, 0.3, r)))
    })
  saveRDS(res, out)
  quit(save = "no")
}

args <- commandArgs(trailingOnly = FALSE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
bench_dir <- dirname(script)
before_lib <- Sys.getenv("SOLVE_BEFORE_LIB", "/work/lib-solve-before")
after_lib <- Sys.getenv("R_LIBS")
limit <- as.integer(Sys.getenv("SOLVE_LIMIT", "300"))
cases <- c("sim_random_15k", "sim_random_50k", "sim_random_50k_err", "sim_lattice_250k",
           "fit_10k", "blup_10k")
# the data of the fit, simulated once by this branch
data_file <- tempfile(fileext = ".rds")
local({
  set.seed(2028)
  w <- random(10000L)
  saveRDS(list(w = w, d = pnam_simulate(10000L, 5, W = w, rho = 0.4, beta = c(1, -1))), data_file)
})

run <- function(case, lib) {
  out <- tempfile(fileext = ".rds")
  log <- tempfile()
  env <- c(paste0("R_LIBS=", lib), paste0("SOLVE_CASE=", case), paste0("SOLVE_OUT=", out),
           paste0("SOLVE_DATA=", data_file))
  status <- system2("/usr/bin/time", c("-f", "'MAXRSS %M'", "timeout", limit,
                                       file.path(R.home("bin"), "Rscript"), shQuote(script)),
                    env = env, stdout = log, stderr = log)
  lines <- readLines(log)
  res <- grep("^RESULT ", lines, value = TRUE)
  rss <- as.numeric(sub("MAXRSS ", "", grep("^MAXRSS ", lines, value = TRUE)))
  parts <- strsplit(sub("^RESULT ", "", res), " ")
  list(finished = file.exists(out), value = if (file.exists(out)) readRDS(out),
       rss_mb = if (length(rss)) rss / 1024 else NA,
       times = lapply(parts, function(p) {
         k <- length(p)
         c(name = paste(p[seq_len(k - 2L)], collapse = " "), elapsed = p[k - 1L], cpu = p[k])
       }),
       log = lines)
}

rows <- character(0)
notes <- character(0)
for (case in cases) {
  cat("case", case, "\n")
  # the reference is not run on 50,000 units when it did not finish 15,000
  skip <- grepl("random_50k", case) && !isTRUE(before_15k)
  b <- if (skip) list(finished = FALSE, times = list(), rss_mb = NA) else run(case, before_lib)
  if (case == "sim_random_15k") before_15k <- b$finished
  a <- run(case, after_lib)
  names_all <- unique(c(vapply(a$times, `[[`, "", "name"), vapply(b$times, `[[`, "", "name")))
  for (nm in names_all) {
    get <- function(r) {
      hit <- Filter(function(x) x[["name"]] == nm, r$times)
      if (length(hit)) sprintf("%s s (CPU %s s)", hit[[1]][["elapsed"]], hit[[1]][["cpu"]])
      else if (skip) "not run (did not finish at 15,000 units)"
      else sprintf("did not finish in %d s", limit)
    }
    rows <- c(rows, sprintf("| %s | %s | %s |", nm, get(b), get(a)))
  }
  rows <- c(rows, sprintf("| %s: peak memory of the process | %s | %s |", case,
                          if (is.na(b$rss_mb)) "-" else sprintf("%.0f MB", b$rss_mb),
                          if (is.na(a$rss_mb)) "-" else sprintf("%.0f MB", a$rss_mb)))
  if (b$finished && a$finished) {
    diffs <- mapply(function(x, y) max(abs(x - y)) / max(abs(x)), b$value, a$value)
    notes <- c(notes, sprintf("- %s: largest difference before/after relative to the largest value: %s",
                              case, paste(sprintf("%s %.1e", names(diffs), diffs), collapse = ", ")))
  } else if (!a$finished) {
    notes <- c(notes, sprintf("- %s: this branch did not finish; log tail: %s", case,
                              paste(utils::tail(a$log, 3), collapse = " / ")))
  }
}

info <- c(sprintf("Run: %s, R %s, %s; limit %d s per case.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                  getRversion(), utils::sessionInfo()$running, limit),
          sprintf("Machine: %d cores shared with other jobs (load average at the end: %s).",
                  parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = "")))
md <- c("# Solves with the network filter: before and after",
        "",
        "Produced by `bench/solve.R` (see its header for the cases and how they are timed).",
        "Before: the reference build in SOLVE_BEFORE_LIB (sparse LU of S for every solve,",
        "a dense N x N solve for the random-effects predictor with an error network).",
        "After: this branch (`R/solve.R`: direct while the predicted fill is small,",
        "restarted GMRES to relative residual 1e-10 otherwise).",
        "Elapsed time on a shared machine, with the CPU time of the process in brackets.",
        "The time limit holds for the whole process of a case (for fit_10k: the fit, then",
        "predict() and simulate()); the networks are built before the clock starts.",
        "",
        "| case | before | after |", "| --- | --- | --- |", rows, "", notes, "", info)
writeLines(md, file.path(bench_dir, "RESULTS-solve.md"))
cat(md, sep = "\n")
