# The layout of the panel: which unit and period each stacked row holds.
#
# Rows are stacked period-major over the observed (unit, period) pairs:
# the units present in period 1 in sorted order, then those of period 2,
# and so on, so that n = sum(present) (n = N*T on a balanced panel).  The
# frame builds its layout once (frame$layout); everything that sums,
# averages or projects over units and periods reads it:
#
#   N, T, n       units, periods, stacked rows;
#   present       the N x T logical matrix of observed pairs;
#   row_unit      unit of each stacked row (1..N);
#   row_period    period of each stacked row (1..T);
#   rows          the stacked rows of each period (a list of T index
#                 vectors: period-major stacking keeps them contiguous);
#   Ti, Nt        periods of each unit, units of each period;
#   balanced      every unit in every period.
#
# The fields row_unit and row_period are those that the network operations
# (net_period_rows(), net_apply(), net_solve()) take.

panel_layout <- function(N, T, present = NULL, row_unit = NULL, row_period = NULL) {
  N <- as.integer(N)
  T <- as.integer(T)
  if (is.null(present)) present <- matrix(TRUE, N, T)
  if (is.null(row_unit)) row_unit <- rep.int(seq_len(N), T)
  if (is.null(row_period)) row_period <- rep(seq_len(T), each = N)
  Nt <- tabulate(row_period, T)
  rows <- if (!is.unsorted(row_period)) {
    start <- cumsum(c(0L, Nt[-T]))
    lapply(seq_len(T), function(t) start[t] + seq_len(Nt[t]))
  } else split(seq_along(row_period), factor(row_period, seq_len(T)))
  names(rows) <- NULL
  structure(list(N = N, T = T, n = length(row_unit), present = present,
                 row_unit = row_unit, row_period = row_period, rows = rows,
                 Ti = tabulate(row_unit, N), Nt = Nt, balanced = all(present)),
            class = "pnam_layout")
}

# The layout of a frame: the one the constructor built, else (hand-built
# frames, frames of older fits) one from the frame's counts and, where it
# has them, its observed pairs and the unit and period of its rows.
layout_of <- function(frame) {
  if (inherits(frame$layout, "pnam_layout")) return(frame$layout)
  panel_layout(frame$N, frame$T, frame$present, frame$row_unit, frame$row_period)
}

# Sums of the rows of Z by the group g (1..m) of each row: an m x ncol(Z)
# matrix, zero for groups without rows.  The unit sums of a panel take
# g = row_unit, m = N; the period sums g = row_period, m = T.
group_sums <- function(Z, g, m) {
  Z <- as.matrix(Z)
  out <- matrix(0, m, ncol(Z))
  if (nrow(Z)) out[sort(unique(g)), ] <- rowsum(Z, g, reorder = TRUE)
  out
}

unit_sums <- function(Z, layout) group_sums(Z, layout$row_unit, layout$N)
period_sums <- function(Z, layout) group_sums(Z, layout$row_period, layout$T)
