# Fit times of static networks, two installed versions of the package side by
# side: the fits of bench/scale.R (fixed and random effects with K = 2, fixed
# effects with K = 1; N = 1000, 5000, 10000 units, T = 20) and the
# 1,000,000-unit rook lattice of bench/scaling.R (T = 5, fixed effects,
# logdet = "exact").
#
#   REFACTOR_LIBS=before=/path/lib1,after=/path/lib2 Rscript bench/refactor.R
#   REFACTOR_ROUNDS=2         rounds (default 2)
#   REFACTOR_FIRST=1          number of the first round (to add rounds to a TSV)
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
first <- as.integer(Sys.getenv("REFACTOR_FIRST", "1"))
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

for (round in first - 1L + seq_len(rounds)) for (job in jobs) {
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

# ---- the results file -------------------------------------------------------------
# Every row of the TSV, then per fit the mean over the rounds of each
# version's CPU and elapsed seconds and the ratios (second version / first),
# and the totals.  REFACTOR_ROUNDS=0 only rewrites the file from the TSV.
tab <- utils::read.delim(tsv, stringsAsFactors = FALSE)
labs <- names(libs)
key <- paste(tab$kind, tab$what, tab$N)
fmt <- function(x, d = 1) formatC(x, format = "f", digits = d)
rows <- unique(key)
summ <- do.call(rbind, lapply(rows, function(k) {
  s <- tab[key == k, ]
  m <- function(v, col) mean(s[s$version == v, col])
  data.frame(fit = k, evals = paste(unique(s$evals), collapse = "/"),
             cpu1 = m(labs[1], "cpu"), cpu2 = m(labs[2], "cpu"),
             el1 = m(labs[1], "elapsed"), el2 = m(labs[2], "elapsed"),
             n1 = sum(s$version == labs[1]), n2 = sum(s$version == labs[2]))
}))
md <- c(
  "| fit | evaluations | rounds | CPU s, %s | CPU s, %s | CPU ratio | elapsed s, %s | elapsed s, %s | elapsed ratio |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|")
md[1] <- sprintf(md[1], labs[1], labs[2], labs[1], labs[2])
for (i in seq_len(nrow(summ))) {
  x <- summ[i, ]
  md <- c(md, sprintf("| %s | %s | %d/%d | %s | %s | %s | %s | %s | %s |", x$fit, x$evals,
                      x$n1, x$n2, fmt(x$cpu1), fmt(x$cpu2), fmt(x$cpu2 / x$cpu1, 3),
                      fmt(x$el1), fmt(x$el2), fmt(x$el2 / x$el1, 3)))
}
tot <- colSums(summ[, c("cpu1", "cpu2", "el1", "el2")])
md <- c(md, sprintf("| all fits | | | %s | %s | %s | %s | %s | %s |", fmt(tot[["cpu1"]]),
                    fmt(tot[["cpu2"]]), fmt(tot[["cpu2"]] / tot[["cpu1"]], 3), fmt(tot[["el1"]]),
                    fmt(tot[["el2"]]), fmt(tot[["el2"]] / tot[["el1"]], 3)))
raw <- c("| version | round | fit | N | T | elapsed s | CPU s | evaluations | loglik (scale) or rho (lattice) | load | time |",
         "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
for (i in seq_len(nrow(tab))) {
  x <- tab[i, ]
  raw <- c(raw, sprintf("| %s | %d | %s %s | %.0f | %d | %s | %s | %s | %s | %s | %s |", x$version,
                        x$round, x$kind, x$what, x$N, x$T, fmt(x$elapsed), fmt(x$cpu),
                        x$evals, format(x$value, digits = 12), fmt(x$load), x$time))
}
head <- c(
  "# Fit times of static networks, before and after a change of the engines",
  "",
  sprintf("Generated by `bench/refactor.R` on %s from `%s` (%s); %s; BLAS: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M"), basename(tsv), spec, R.version.string,
          tryCatch(sessionInfo()$BLAS, error = function(e) "")),
  "",
  paste("**What.**  The fits of `bench/scale.R` (`pnam(y ~ x1 + x2, engine = \"structured\")`,",
        "standard errors included, on N units at random in the unit square joined by their",
        "6 nearest neighbours and by the next 6 (`fixed2`: unit fixed effects, K = 2;",
        "`random2`: random effects, K = 2; `fixed1`: fixed effects, the first network only),",
        "T = 20 periods; and the 1,000,000-unit rook lattice of `bench/scaling.R` (route",
        "`exact`: fixed effects, one row-normalised lattice, T = 5, `logdet = \"exact\"`,",
        "standard errors included)."),
  "",
  paste("**How.**  Each fit runs in its own `Rscript` process with `R_LIBS` pointing at one",
        "installed version; the versions alternate fit by fit, and their order alternates",
        "from round to round (before, after; after, before; ...), so that the load of the",
        "shared machine falls on both alike.  A child times the fit with `proc.time()`:",
        "elapsed seconds, and CPU seconds (user + system of the process; OpenBLAS and",
        "CHOLMOD may run two threads, so CPU seconds can exceed elapsed ones).  The machine",
        "(2 cores) was shared with other jobs (the `load` column: mean of the 1-minute load",
        "average at the start and end of the fit), so the elapsed time mostly measures the",
        "load; the CPU time is the fairer figure, and still varies by 10-40% between",
        "repetitions of one fit.  Ratios are after / before of the means over the rounds."),
  "")
out <- Sys.getenv("REFACTOR_RESULTS", file.path(bench_dir, "RESULTS-refactor.md"))
writeLines(c(head, "## Means over the rounds", "", md, "", "## Every fit", "", raw), out)
cat(md, sep = "\n")
