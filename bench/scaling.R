# Scaling of every engine and log-determinant route, and of the peers.
#
# The panel: a rook lattice of side x side cells (N = side^2 units, the
# side the nearest whole number to sqrt of the nominal N), row-normalised,
# T = 5 periods, rho = 0.5, beta = (1, -1), unit fixed effects; every fit
# with standard errors.
#
#   Rscript bench/scaling.R                  the whole plan, in order, one job at a time
#   SCALING_JOBS=exact:1e3,approx:1e4 ...     a subset (route:nominal N, comma separated)
#   SCALING_T=5                              periods (the 10^7 row: SCALING_T=2)
#   SCALING_CAP=600                          cap in seconds per job (timeout(1));
#                                            the dense route has its own cap, SCALING_DENSE_CAP=150
#   SCALING_TSV=bench/scaling.tsv            the raw rows (appended as they arrive)
#   SCALING_RESULTS=bench/RESULTS-scaling.md the results file (rewritten after every job;
#                                            its preamble is bench/RESULTS-scaling.head,
#                                            the notes after the tables RESULTS-scaling.notes)
#   SCALING_LOGS=/tmp/scaling-logs           each child's output
#
# Routes:
#   dense       pnam(engine = "dense")                          (n x n matrices: small N only)
#   exact       pnam(engine = "structured", logdet = "exact")   (sparse Cholesky)
#   approx      pnam(engine = "structured", logdet = "approximate") (stochastic Lanczos quadrature)
#   block       pnam(engine = "block") with a network per period: the lattice
#               with 10% of its links (pairs) dropped afresh in every period,
#               given with pnam_network(); logdet = "auto"
#   splm        splm::spml(model = "within", effect = "individual", lag = TRUE,
#               spatial.error = "none", method = "Matrix")
#   spatialreg  spatialreg::lagsarlm() on the stacked panel demeaned by unit,
#               listw of I_T (x) W, method = "Matrix"
#
# Every fit runs in its own Rscript process under `timeout`.  In the child the
# panel is simulated first, then the kernel's high-water mark of resident
# memory is reset (5 written to /proc/self/clear_refs), and the fit is timed
# with proc.time(): elapsed and CPU (user + system) seconds.  For pnam() the
# time includes building the frame.  The peak is VmHWM at the end of the
# fit, i.e. the peak of the fit with the simulated data (about 0.2 GB per
# million rows) still in memory.

args <- commandArgs(trailingOnly = FALSE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
bench_dir <- dirname(script)
targs <- commandArgs(trailingOnly = TRUE)
T_PERIODS <- as.numeric(Sys.getenv("SCALING_T", "5"))

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, paste0(field, ":"))]))
}
loadavg <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# symmetric adjacency pairs of a rook lattice, each pair once
lattice_pairs <- function(side) {
  id <- matrix(seq_len(side^2), side)
  rbind(cbind(as.vector(id[-side, ]), as.vector(id[-1, ])),
        cbind(as.vector(id[, -side]), as.vector(id[, -1])))
}
adjacency <- function(pairs, N)
  Matrix::sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]),
                       x = 1, dims = c(N, N))
row_normalised <- function(pairs, N) {
  A <- adjacency(pairs, N)
  rs <- Matrix::rowSums(A)
  rs[rs == 0] <- 1
  methods::as(Matrix::Diagonal(x = 1 / rs) %*% A, "CsparseMatrix")
}

# y_t = rho W_t y_t + x_t beta + alpha + e_t by fixed-point iteration
simulate_panel <- function(ws, N, T, rho = 0.5) {
  n <- N * T
  x1 <- stats::rnorm(n); x2 <- stats::rnorm(n)
  rhs <- matrix(x1 - x2 + rep(stats::rnorm(N), T) + stats::rnorm(n), N, T)
  y <- rhs
  for (it in 1:200) {
    y_new <- rhs
    for (t in seq_len(T)) y_new[, t] <- rhs[, t] + rho * as.vector(ws[[t]] %*% y[, t])
    done <- max(abs(y_new - y)) < 1e-12
    y <- y_new
    if (done) break
  }
  data.frame(unit = rep(seq_len(N), T), period = rep(seq_len(T), each = N),
             y = as.vector(y), x1 = x1, x2 = x2)
}

child <- function(route, nominal, out) {
  suppressPackageStartupMessages(library(Matrix))
  if (route == "splm" && nominal > 3e4) {
    # splm's covariance step holds dense N x N matrices: 5 GB of peak at
    # N = 10^4 grows as N^2 to hundreds of GB, beyond this machine
    side <- round(sqrt(nominal))
    saveRDS(data.frame(route = route, nominal = nominal, N = side^2, T = T_PERIODS,
                       n = side^2 * T_PERIODS, elapsed = NA, cpu = NA, evals = NA,
                       peak_mb = NA, rho = NA, se_rho = NA, load = loadavg(),
                       status = "not run: dense N x N matrices, about 500 GB"), out)
    return(invisible())
  }
  if (!route %in% c("splm", "spatialreg")) suppressPackageStartupMessages(library(sorvane))
  side <- round(sqrt(nominal)); N <- side^2; T <- T_PERIODS
  set.seed(1)
  pairs <- lattice_pairs(side)
  if (route == "block") {
    ws <- lapply(seq_len(T), function(t)
      row_normalised(pairs[stats::runif(nrow(pairs)) > 0.1, , drop = FALSE], N))
    W <- NULL
  } else {
    W <- row_normalised(pairs, N)
    ws <- rep(list(W), T)
  }
  # the peers' "Matrix" method needs a listw row-standardised from a
  # symmetric binary matrix (it then works with the symmetric similar matrix)
  A <- if (route %in% c("splm", "spatialreg")) adjacency(pairs, N)
  rm(pairs)
  d <- simulate_panel(ws, N, T)
  Wa <- if (route == "block") list(rho = pnam_network(ws)) else
    if (!route %in% c("splm", "spatialreg")) list(rho = W)
  if (route %in% c("splm", "spatialreg")) {
    suppressPackageStartupMessages({library(spdep); library(spatialreg)})
    lw <- if (route == "splm") spdep::mat2listw(A, style = "W") else
      spdep::mat2listw(methods::as(kronecker(Diagonal(T), A), "CsparseMatrix"), style = "W")
    rm(A)
    if (route == "splm") suppressPackageStartupMessages(library(splm)) else {
      dm <- function(v) v - stats::ave(v, d$unit)
      d <- data.frame(y = dm(d$y), x1 = dm(d$x1), x2 = dm(d$x2))
    }
  }
  rm(ws); invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  load0 <- loadavg()
  t0 <- proc.time()
  evals <- NA_integer_
  if (route == "splm") {
    fit <- splm::spml(y ~ x1 + x2, d, index = c("unit", "period"), listw = lw,
                      model = "within", effect = "individual", lag = TRUE,
                      spatial.error = "none", method = "Matrix")
    rho <- unname(fit$coefficients[1]); se_rho <- sqrt(fit$vcov[1, 1])
  } else if (route == "spatialreg") {
    fit <- spatialreg::lagsarlm(y ~ x1 + x2 - 1, d, listw = lw, method = "Matrix")
    rho <- fit$rho; se_rho <- fit$rho.se
  } else {
    fit <- switch(route,
      dense = pnam(y ~ x1 + x2, d, W = Wa, effects = "fixed", engine = "dense"),
      exact = pnam(y ~ x1 + x2, d, W = Wa, effects = "fixed", engine = "structured",
                   logdet = "exact"),
      approx = pnam(y ~ x1 + x2, d, W = Wa, effects = "fixed", engine = "structured",
                    logdet = "approximate"),
      block = pnam(y ~ x1 + x2, d, W = Wa, effects = "fixed", engine = "block"))
    evals <- fit$optim$evaluations
    rho <- unname(coef(fit)[1]); se_rho <- unname(sqrt(diag(vcov(fit)))[1])
  }
  t1 <- proc.time()
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  saveRDS(data.frame(route = route, nominal = nominal, N = N, T = T, n = N * T,
                     elapsed = (t1 - t0)[["elapsed"]], cpu = cpu(t1 - t0),
                     evals = evals, peak_mb = status_kb("VmHWM") / 1024,
                     rho = rho, se_rho = se_rho, load = (load0 + loadavg()) / 2,
                     status = "ok"), out)
}

if (length(targs) && targs[1] == "child") {
  child(targs[2], as.numeric(targs[3]), targs[4])
  quit(save = "no")
}

# ---- the driver ----------------------------------------------------------------

TSV <- Sys.getenv("SCALING_TSV", file.path(bench_dir, "scaling.tsv"))
RESULTS <- Sys.getenv("SCALING_RESULTS", file.path(bench_dir, "RESULTS-scaling.md"))
CAP <- as.numeric(Sys.getenv("SCALING_CAP", "600"))
DENSE_CAP <- as.numeric(Sys.getenv("SCALING_DENSE_CAP", "150"))

# the order of the plan: what matters most first
PLAN <- c("exact:1e3", "approx:1e3", "block:1e3", "dense:1e2", "dense:4e2",
          "exact:1e4", "approx:1e4", "block:1e4",
          "splm:1e3", "spatialreg:1e3",
          "exact:1e5", "approx:1e5", "block:1e5",
          "splm:1e4", "spatialreg:1e4",
          "approx:1e6", "dense:1e3", "exact:1e6", "block:1e6",
          "splm:1e5", "spatialreg:1e5")
jobs <- strsplit(Sys.getenv("SCALING_JOBS", paste(PLAN, collapse = ",")), ",")[[1]]

# a peer that ran out of time at one size is not tried at the next
gave_up <- function(rows, route, nominal)
  any(rows$route == route & rows$nominal < nominal & rows$status != "ok")

run_job <- function(route, nominal) {
  out <- tempfile(fileext = ".rds")
  cap <- if (route == "dense") DENSE_CAP else CAP
  logs <- Sys.getenv("SCALING_LOGS", "/tmp/scaling-logs")
  dir.create(logs, showWarnings = FALSE)
  log <- file.path(logs, sprintf("%s-%s.log", route, format(nominal, scientific = FALSE)))
  rscript <- file.path(R.home("bin"), "Rscript")
  load0 <- loadavg()
  t0 <- Sys.time()
  status <- system2("timeout", c(cap, rscript, shQuote(script), "child", route,
                                 format(nominal, scientific = FALSE), out),
                    stdout = log, stderr = log)
  if (status == 0L && file.exists(out)) return(readRDS(out))
  side <- round(sqrt(nominal))
  data.frame(route = route, nominal = nominal, N = side^2, T = T_PERIODS,
             n = side^2 * T_PERIODS,
             elapsed = as.numeric(difftime(Sys.time(), t0, units = "secs")),
             cpu = NA, evals = NA, peak_mb = NA, rho = NA, se_rho = NA,
             load = (load0 + loadavg()) / 2,
             status = if (status == 124L) sprintf("did not finish in %g s", cap)
                      else sprintf("failed (exit status %d, see %s)", status, basename(log)))
}

read_rows <- function()
  if (file.exists(TSV)) utils::read.delim(TSV, stringsAsFactors = FALSE) else NULL

route_label <- c(
  dense = "sorvane, dense engine",
  exact = "sorvane, structured engine, exact ln|S| (sparse Cholesky)",
  approx = "sorvane, structured engine, approximate ln|S| (block Lanczos quadrature)",
  block = "sorvane, block engine, a network per period (logdet auto)",
  splm = "splm::spml, within, lag, method Matrix",
  spatialreg = "spatialreg::lagsarlm, stacked within panel, method Matrix")

write_results <- function(rows) {
  f <- function(x, d) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
  rows <- rows[order(match(rows$route, names(route_label)), rows$N), ]
  tab <- c("| route | N | n = NT | status | elapsed s | CPU s | evaluations | peak MB | peak bytes / obs | rho (s.e.) | load |",
           "|---|---|---|---|---|---|---|---|---|---|---|")
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    tab <- c(tab, sprintf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %.1f |",
      r$route, r$N, r$n, r$status, f(r$elapsed, 1), f(r$cpu, 1),
      ifelse(is.na(r$evals), "", r$evals), f(r$peak_mb, 0),
      f(r$peak_mb * 2^20 / r$n, 0),
      ifelse(is.na(r$rho), "", sprintf("%.4f (%.4f)", r$rho, r$se_rho)), r$load))
  }
  fits <- c("| route | sizes N | exponent of CPU time | exponent of elapsed time | exponent of peak memory | CPU exponent between the two largest sizes |",
            "|---|---|---|---|---|---|")
  for (rt in names(route_label)) {
    ok <- rows[rows$route == rt & rows$status == "ok" & rows$T == 5, ]
    if (nrow(ok) < 2L) next
    b <- function(v) sprintf("%.2f", stats::coef(stats::lm(log(v) ~ log(ok$N)))[[2]])
    k <- nrow(ok) - 1:0
    last <- log(ok$cpu[k[2]] / ok$cpu[k[1]]) / log(ok$N[k[2]] / ok$N[k[1]])
    fits <- c(fits, sprintf("| %s | %s | %s | %s | %s | %.2f |", rt,
                            paste(trimws(format(ok$N, big.mark = ",")), collapse = ", "),
                            b(pmax(ok$cpu, 0.01)), b(ok$elapsed), b(ok$peak_mb), last))
  }
  head <- readLines(file.path(bench_dir, "RESULTS-scaling.head"))
  notes <- file.path(bench_dir, "RESULTS-scaling.notes")
  notes <- if (file.exists(notes)) c("", readLines(notes))
  writeLines(c(head, "", "## Measurements", "", tab, "",
               "## Growth exponents", "",
               "Least squares of log(time) (or log(peak MB)) on log(N) over the sizes where the route ran (T = 5).",
               "", fits, "",
               sprintf("Table written %s UTC.", format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M")),
               notes),
             RESULTS)
}

if (length(targs) && targs[1] == "render") write_results(read_rows())
if (!length(targs)) {
  for (job in jobs) {
    parts <- strsplit(job, ":")[[1]]
    route <- parts[1]; nominal <- as.numeric(parts[2])
    rows <- read_rows()
    if (!is.null(rows) && gave_up(rows, route, nominal)) {
      message(sprintf("%s skipped: %s did not finish at a smaller size", job, route))
      next
    }
    message(sprintf("%s  %s ...", format(Sys.time(), tz = "UTC", "%H:%M:%S"), job))
    row <- run_job(route, nominal)
    utils::write.table(row, TSV, sep = "\t", row.names = FALSE, quote = FALSE,
                       append = file.exists(TSV), col.names = !file.exists(TSV))
    message(sprintf("   %s: %.1f s elapsed, %s s CPU", row$status, row$elapsed, row$cpu))
    write_results(read_rows())
  }
}
