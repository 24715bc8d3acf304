# Benchmark of the Hessian behind the standard errors: the engine's
# (analytic in beta and sigma2, central differences of the analytic
# residual gradient and of the log-determinant functions in the nonlinear
# parameters) against the numerical one (Richardson-extrapolated
# differences of the log-likelihood, numDeriv, r = 2), at the same
# estimate, in one run, alternating.
#
#   Rscript bench/se-hessian.R          N = 10000 units (SEH_N=2000 for fewer)
#   SEH_T=10  SEH_REPS=3
#
# The panel of bench/gradient.R (6-nearest-neighbour network, W = M,
# structured engine, exact log-determinants) fitted with random effects and
# network errors, and with unit effects and network errors.  Reported:
# elapsed seconds of the Hessian alone (median of the repetitions), the
# number of BLAS threads, and the largest relative difference of the
# standard errors.  Writes bench/RESULTS-se-hessian.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(sorvane))
ns <- asNamespace("sorvane")

N <- as.integer(Sys.getenv("SEH_N", "10000"))
Tn <- as.integer(Sys.getenv("SEH_T", "10"))
reps <- as.integer(Sys.getenv("SEH_REPS", "3"))
threads <- Sys.getenv("OPENBLAS_NUM_THREADS", "default (one per core)")

source(file.path(bench_dir, "knn-panel.R"))   # w and d

rows <- list()
for (effects in c("random", "fixed")) {
  fit <- pnam(y ~ x1 + x2, d, W = w, M = w, effects = effects, engine = "structured",
              se = FALSE)
  th <- fit$theta
  g <- fit$engine$gls(unname(th))
  sc <- ns$hessian_scale(fit$frame, fit$bounds, unname(th), unname(g$beta), g$sigma2)
  one <- function(numerical) {
    old <- options(sorvane.hessian = if (numerical) FALSE else NULL)
    on.exit(options(old))
    gc()
    t0 <- proc.time()
    H <- ns$pnam_hessian(fit$engine, unname(th), unname(g$beta), g$sigma2, scale = sc,
                         bounds = fit$bounds)
    list(elapsed = (proc.time() - t0)[["elapsed"]], se = sqrt(diag(solve(-H))))
  }
  runs <- list(engine = list(), numerical = list())
  for (r in seq_len(reps)) for (m in c(TRUE, FALSE))
    runs[[if (m) "numerical" else "engine"]][[r]] <- one(m)
  med <- function(x) stats::median(vapply(x, `[[`, 0, "elapsed"))
  rows[[effects]] <- data.frame(
    model = sprintf("%s effects + errors", effects),
    numerical_s = med(runs$numerical), engine_s = med(runs$engine),
    speedup = med(runs$numerical) / med(runs$engine),
    max_rel_diff_se = max(abs(runs$engine[[1]]$se / runs$numerical[[1]]$se - 1)))
  print(rows[[effects]])
}
tab <- do.call(rbind, rows)
fmt <- function(x) if (is.numeric(x)) formatC(x, digits = 4, format = "g") else x
md <- c("# The Hessian behind the standard errors",
        "",
        sprintf(paste0("`Rscript bench/se-hessian.R` (%s): N = %d units, T = %d periods, ",
                       "6-nearest-neighbour network (W = M), structured engine, exact ",
                       "log-determinants; elapsed seconds of pnam_hessian() at the estimate, ",
                       "median of %d alternating repetitions; BLAS threads: %s."),
                format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), N, Tn, reps, threads),
        "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        vapply(seq_len(nrow(tab)), function(i)
          paste("|", paste(vapply(tab[i, ], fmt, ""), collapse = " | "), "|"), ""),
        "",
        "The numerical Hessian evaluates the log-likelihood some 2 r n (n + 1) times for n",
        "parameters; the engine's takes a few factorisations per nonlinear parameter and",
        "GLS states, and is exact in beta and sigma2.")
writeLines(md, file.path(bench_dir, "RESULTS-se-hessian.md"))
cat(md, sep = "\n")
