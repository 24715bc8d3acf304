# Benchmark of the derivatives of the profile objective: whole pnam() fits
# (no standard errors) without derivatives, with the analytic gradient
# (quasi-Newton steps) and with the gradient and the Hessian (Newton steps,
# the default for random effects), in one run, alternating.
#
#   Rscript bench/gradient.R            N = 10000 units (GRAD_N=2000 for fewer)
#   GRAD_T=10  GRAD_REPS=2  GRAD_APPEND=1 (add a section to the results file)
#
# N units at random in the unit square, the 6 nearest neighbours as the
# network (row-normalised, the same in every period; the structured engine),
# T = 10 periods.  A panel of the lag model with network errors is simulated
# (rho = 0.4, lambda = 0.3, beta = (1, -0.5), unit effects) and fitted as
#   - random effects with network errors (rho, phi, lambda), exact and
#     approximate (stochastic Lanczos) log-determinants,
#   - unit (fixed) effects with network errors (rho, lambda), exact.
# "none" sets options(sorvane.gradient = FALSE): nlminb differences the
# objective itself, as before the gradient existed; "quasi-Newton" hands it
# the gradient only (options(sorvane.gradient = TRUE, sorvane.hessian =
# FALSE)); "Newton" the gradient and the Hessian (sorvane.gradient = TRUE).
# Reported: CPU seconds (user + system of this process) and elapsed seconds
# of the fit, medians of the repetitions; objective, gradient and Hessian
# evaluations (the polishing step's included); the largest difference of
# the estimates from those of "none" and the difference of the
# log-likelihoods.  The number of BLAS threads (OPENBLAS_NUM_THREADS) is
# recorded: the supernodal Cholesky factorisations call BLAS, whose threads
# spend CPU time on these small blocks.  Writes bench/RESULTS-gradient.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(sorvane))

N <- as.integer(Sys.getenv("GRAD_N", "10000"))
Tn <- as.integer(Sys.getenv("GRAD_T", "10"))
reps <- as.integer(Sys.getenv("GRAD_REPS", "2"))
threads <- Sys.getenv("OPENBLAS_NUM_THREADS", "default (one per core)")

source(file.path(bench_dir, "knn-panel.R"))   # w and d

modes <- list(none = list(sorvane.gradient = FALSE, sorvane.hessian = NULL),
              `quasi-Newton` = list(sorvane.gradient = TRUE, sorvane.hessian = FALSE),
              Newton = list(sorvane.gradient = TRUE, sorvane.hessian = NULL))

fit_one <- function(effects, mode, logdet = "exact") {
  old <- options(modes[[mode]])
  on.exit(options(old))
  gc()
  t0 <- proc.time()
  fit <- pnam(y ~ x1 + x2, d, W = w, M = w, effects = effects, engine = "structured",
              logdet = logdet, se = FALSE)
  t1 <- proc.time() - t0
  cnt <- function(x) if (is.null(x)) 0L else x
  list(cpu = t1[["user.self"]] + t1[["sys.self"]], elapsed = t1[["elapsed"]],
       evals = fit$optim$evaluations, grads = cnt(fit$optim$gradients),
       hess = cnt(fit$optim$hessians), theta = fit$theta, loglik = as.numeric(logLik(fit)))
}

cases <- list(list(effects = "random", logdet = "exact"),
              list(effects = "fixed", logdet = "exact"),
              list(effects = "random", logdet = "approximate"))
rows <- list()
for (cs in cases) {
  runs <- lapply(modes, function(m) list())
  for (r in seq_len(reps)) for (m in names(modes))
    runs[[m]][[r]] <- fit_one(cs$effects, m, cs$logdet)
  med <- function(x, el) stats::median(vapply(x, `[[`, 0, el))
  ref <- runs$none[[1]]
  for (m in names(modes)) {
    a <- runs[[m]][[1]]
    rows[[length(rows) + 1L]] <- data.frame(
      model = sprintf("%s effects + errors, %s", cs$effects, cs$logdet), steps = m,
      cpu = med(runs[[m]], "cpu"), elapsed = med(runs[[m]], "elapsed"),
      speedup_cpu = med(runs$none, "cpu") / med(runs[[m]], "cpu"),
      speedup_elapsed = med(runs$none, "elapsed") / med(runs[[m]], "elapsed"),
      evals = a$evals, gradients = a$grads, hessians = a$hess,
      max_abs_diff_theta = max(abs(a$theta - ref$theta)),
      diff_loglik = a$loglik - ref$loglik)
    print(rows[[length(rows)]])
  }
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
fmt <- function(x) if (is.numeric(x)) formatC(x, digits = 4, format = "g") else x
lines_tab <- c(paste("|", paste(names(tab), collapse = " | "), "|"),
               paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
               vapply(seq_len(nrow(tab)), function(i)
                 paste("|", paste(vapply(tab[i, ], fmt, ""), collapse = " | "), "|"), ""))
re <- tab[tab$model == "random effects + errors, exact", ]
ren <- re[re$steps == "Newton", ]
re0 <- re[re$steps == "none", ]
verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
section <- c(
  sprintf("## BLAS threads: %s (%s)", threads, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  sprintf(paste0("`Rscript bench/gradient.R`: N = %d units, T = %d periods, 6-nearest-neighbour network ",
                 "(W = M), structured engine, no standard errors; medians of %d alternating repetitions ",
                 "on a 2-core machine, load average %s at the start."),
          N, Tn, reps, paste(format(utils::tail(as.numeric(strsplit(
            readLines("/proc/loadavg"), " ")[[1]][1:3]), 3)), collapse = " ")),
  "",
  lines_tab, "",
  sprintf(paste0("Targets for random effects with errors (exact), Newton against none: evaluations at most ",
                 "a quarter: %s (%d against %d); the fit at least 3x faster: %s (%.2fx CPU, %.2fx elapsed)."),
          verdict(ren$evals <= re0$evals / 4), ren$evals, re0$evals,
          verdict(min(ren$speedup_cpu, ren$speedup_elapsed) >= 3), ren$speedup_cpu,
          ren$speedup_elapsed))
out <- file.path(bench_dir, "RESULTS-gradient.md")
if (identical(Sys.getenv("GRAD_APPEND"), "1") && file.exists(out)) {
  writeLines(c(readLines(out), "", section), out)
} else {
  writeLines(c("# Derivatives of the profile objective", "",
               "Written by `bench/gradient.R` (see its header for the method); one section per",
               "BLAS thread setting.  Notes on the cost model follow the tables in",
               "bench/RESULTS-gradient-notes.md.", "", section), out)
}
cat(section, sep = "
")
