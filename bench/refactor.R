# Fit times of static networks, two installed versions of the package side by
# side: the fits of bench/scale.R (fixed and random effects with K = 2, fixed
# effects with K = 1; N = 1000, 5000, 10000 units, T = 20) and the
# 1,000,000-unit rook lattice of bench/scaling.R (T = 5, fixed effects,
# logdet = "exact").
#
#   REFACTOR_LIBS=before=/path/lib1,after=/path/lib2 Rscript bench/refactor.R
#   REFACTOR_ROUNDS=2         rounds (default 2)
#   REFACTOR_SIZES=1000,5000  the sizes of the scale.R fits
#   REFACTOR_LATTICE=0        skip the lattice
#   REFACTOR_TSV=...          raw rows (default bench/refactor.tsv)
#
# Every fit runs in its own Rscript process with R_LIBS pointing at one
# library; the libraries alternate job by job and round by round (before,
# after, before, after), so that the load of a shared machine falls on both
# alike.  A child times its fit with proc.time(): elapsed seconds and CPU
# seconds (user + system).  On a loaded machine the CPU time is the fairer
# figure.  Without REFACTOR_LIBS (e.g. under `make bench`) nothing is run.

args <- commandArgs(trailingOnly = FALSE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
bench_dir <- dirname(script)

spec <- Sys.getenv("REFACTOR_LIBS", "")
if (!nzchar(spec)) {
  message("bench/refactor.R: set REFACTOR_LIBS=label=lib,... to compare installed versions")
  quit(save = "no")
}
kv <- strsplit(strsplit(spec, ",")[[1]], "=")
libs <- stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
rounds <- as.integer(Sys.getenv("REFACTOR_ROUNDS", "2"))
sizes <- as.numeric(strsplit(Sys.getenv("REFACTOR_SIZES", "1000,5000,10000"), ",")[[1]])
lattice <- Sys.getenv("REFACTOR_LATTICE", "1") != "0"
tsv <- Sys.getenv("REFACTOR_TSV", file.path(bench_dir, "refactor.tsv"))
rscript <- file.path(R.home("bin"), "Rscript")
loadavg <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

jobs <- c(unlist(lapply(sizes, function(N)
  lapply(c("fixed2", "random2", "fixed1"), function(w) list(kind = "scale", N = N, what = w))),
  recursive = FALSE),
  if (lattice) list(list(kind = "lattice", N = 1e6, what = "exact")))

run <- function(job, lib) {
  env <- paste0("R_LIBS=", lib)
  load0 <- loadavg()
  if (job$kind == "scale") {
    out <- suppressWarnings(system2(rscript, c(shQuote(file.path(bench_dir, "scale.R")), "--fit",
                                               job$N, 20, job$what),
                                    stdout = TRUE, stderr = FALSE, env = env))
    line <- grep("^seconds=", out, value = TRUE)
    if (!length(line)) return(NULL)
    kv <- strsplit(strsplit(trimws(utils::tail(line, 1)), "\t")[[1]], "=")
    r <- stats::setNames(lapply(kv, `[`, 2), vapply(kv, `[`, "", 1))
    res <- list(elapsed = as.numeric(r$seconds), cpu = as.numeric(r$cpu),
                evals = as.numeric(r$evals), value = as.numeric(r$loglik), T = 20)
  } else {
    f <- tempfile(fileext = ".rds")
    status <- system2(rscript, c(shQuote(file.path(bench_dir, "scaling.R")), "child",
                                 job$what, format(job$N, scientific = FALSE), f),
                      stdout = FALSE, stderr = FALSE, env = c(env, "SCALING_T=5"))
    if (status != 0L || !file.exists(f)) return(NULL)
    r <- readRDS(f)
    res <- list(elapsed = r$elapsed, cpu = r$cpu, evals = r$evals, value = r$rho, T = 5)
  }
  data.frame(kind = job$kind, what = job$what, N = job$N, T = res$T, elapsed = res$elapsed,
             cpu = res$cpu, evals = res$evals, value = res$value,
             load = (load0 + loadavg()) / 2)
}

for (round in seq_len(rounds)) for (job in jobs) {
  order <- if (round %% 2) names(libs) else rev(names(libs))
  for (label in order) {
    cat(sprintf("round %d, %s %s N = %g, %s ... ", round, job$kind, job$what, job$N, label))
    r <- run(job, libs[[label]])
    if (is.null(r)) {
      cat("failed\n")
      next
    }
    r <- cbind(version = label, round = round, r, time = format(Sys.time(), "%H:%M:%S"))
    cat(sprintf("%.1f s, CPU %.1f s\n", r$elapsed, r$cpu))
    utils::write.table(r, tsv, sep = "\t", row.names = FALSE, quote = FALSE,
                       append = file.exists(tsv), col.names = !file.exists(tsv))
  }
}
