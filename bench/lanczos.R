# Before/after benchmark of the block Lanczos quadrature and the frame on
# the largest lattice: a rook lattice of side x side cells (row-normalised),
# T periods, rho = 0.5, beta = (1, -1), unit fixed effects, standard errors
# included, pnam(logdet = "auto") (which takes the approximate route here).
#
#   Rscript bench/lanczos.R                        before/after, 2 rounds
#   LANCZOS_LIBS=before=/lib/a,after=/lib/b        the package libraries compared
#   LANCZOS_SIDE=1000  LANCZOS_T=5                 lattice side and periods
#   LANCZOS_ROUNDS=2                               rounds (each runs every library once)
#   LANCZOS_RESULTS=file                           where to append the table
#
# Every fit runs in a fresh child process (Rscript bench/lanczos.R child LIB)
# with the package loaded from LIB; the libraries alternate within a round
# so that both see the same load on the shared machine.  In the child the
# panel is simulated first (fixed-point iteration y <- rho W y + rhs), then
# the kernel's high-water mark of resident memory is reset (writing 5 to
# /proc/self/clear_refs), and then
#   frame: pnam_frame() alone, elapsed and CPU (user + system) seconds;
#   fit:   pnam() with standard errors (it builds its own frame again),
#          elapsed and CPU seconds, objective evaluations;
#   peak:  VmHWM after the fit, i.e. the peak of the frame and fit phases
#          (the simulated data, about 0.2 GB per million rows, included).
# CPU time is the fairer figure on a machine shared with other jobs: the
# elapsed time there mostly measures the load.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
targs <- commandArgs(trailingOnly = TRUE)
SIDE <- as.numeric(Sys.getenv("LANCZOS_SIDE", "1000"))
T_PERIODS <- as.numeric(Sys.getenv("LANCZOS_T", "5"))

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, paste0(field, ":"))]))
}

child <- function(lib, out) {
  suppressPackageStartupMessages(library(sorvane, lib.loc = lib))
  suppressPackageStartupMessages(library(Matrix))
  side <- SIDE; N <- side^2; T <- T_PERIODS
  id <- matrix(seq_len(N), side)
  pairs <- rbind(cbind(as.vector(id[-side, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -side]), as.vector(id[, -1])))
  A <- sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]),
                    x = 1, dims = c(N, N))
  W <- Diagonal(x = 1 / rowSums(A)) %*% A
  rm(A, id, pairs)
  set.seed(1)
  n <- N * T
  x1 <- stats::rnorm(n); x2 <- stats::rnorm(n)
  rhs <- matrix(x1 - x2 + rep(stats::rnorm(N), T) + stats::rnorm(n), N, T)
  y <- rhs
  for (it in 1:200) {
    y_new <- rhs + 0.5 * as.matrix(W %*% y)
    done <- max(abs(y_new - y)) < 1e-12
    y <- y_new
    if (done) break
  }
  d <- data.frame(unit = rep(seq_len(N), T), period = rep(seq_len(T), each = N),
                  y = as.vector(y), x1 = x1, x2 = x2)
  rm(y, y_new, rhs, x1, x2)
  invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  t0 <- proc.time()
  fr <- pnam_frame(y ~ x1 + x2, d, W = W, effects = "fixed")
  t1 <- proc.time()
  rm(fr); invisible(gc())
  fit <- pnam(y ~ x1 + x2, d, W = W, effects = "fixed")
  t2 <- proc.time()
  saveRDS(list(lib = lib, N = N, T = T,
               frame_elapsed = (t1 - t0)[["elapsed"]], frame_cpu = cpu(t1 - t0),
               fit_elapsed = (t2 - t1)[["elapsed"]], fit_cpu = cpu(t2 - t1),
               evals = fit$optim$evaluations, peak_mb = status_kb("VmHWM") / 1024,
               est = coef(fit), se = sqrt(diag(vcov(fit))),
               route = fit$engine$logdet_route,
               load = as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])), out)
}

if (length(targs) && targs[1] == "child") {
  child(targs[2], targs[3])
  quit(save = "no")
}

libs <- strsplit(strsplit(Sys.getenv("LANCZOS_LIBS",
                                     "before=/work/lib-lanczos-before,after=/work/lib-lanczos"),
                          ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2L), vapply(libs, `[`, "", 1L))
rounds <- as.integer(Sys.getenv("LANCZOS_ROUNDS", "2"))
rows <- list()
for (r in seq_len(rounds)) for (nm in names(libs)) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(normalizePath(script)), "child", libs[[nm]], out))
  if (status != 0L || !file.exists(out)) {
    message(sprintf("round %d, %s: failed (status %s)", r, nm, status))
    next
  }
  x <- readRDS(out)
  x$code <- nm; x$round <- r
  rows[[length(rows) + 1L]] <- x
  message(sprintf("round %d %-7s frame %5.1f s (cpu %5.1f)  fit %6.1f s (cpu %6.1f)  %d evals  %5.0f MB  load %.1f",
                  r, nm, x$frame_elapsed, x$frame_cpu, x$fit_elapsed, x$fit_cpu, x$evals,
                  x$peak_mb, x$load[1]))
}
lines <- c(sprintf("### %s x %s rook lattice (N = %.0f), T = %d, unit effects, standard errors (%s)",
                   SIDE, SIDE, SIDE^2, T_PERIODS, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
           "",
           "| round | code | frame s (CPU s) | fit with s.e. s (CPU s) | evaluations | peak MB | rho (s.e.) | load at end |",
           "|---|---|---|---|---|---|---|---|",
           vapply(rows, function(x) sprintf("| %d | %s | %.1f (%.1f) | %.1f (%.1f) | %d | %.0f | %.5f (%.5f) | %.1f |",
                                            x$round, x$code, x$frame_elapsed, x$frame_cpu,
                                            x$fit_elapsed, x$fit_cpu, x$evals, x$peak_mb,
                                            x$est[[1L]], x$se[[1L]], x$load[1]), ""), "")
cat(lines, sep = "\n")
res <- Sys.getenv("LANCZOS_RESULTS", "")
if (nzchar(res)) cat(lines, sep = "\n", file = res, append = TRUE)
