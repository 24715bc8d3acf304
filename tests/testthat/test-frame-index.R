# The codes of the index columns (R/frame.R): numbers are matched as numbers,
# which must give what matching their labels gives.

test_that("index columns of every kind get the labels and codes of their labels", {
  ic <- get("index_codes", envir = asNamespace("sorvane"))
  by_label <- function(x) {
    lev <- if (is.factor(x)) levels(droplevels(x)) else as.character(sort(unique(x)))
    list(levels = lev, codes = match(as.character(x), lev))
  }
  cases <- list(
    integers = c(5L, 3L, 3L, 10L),
    whole_doubles = c(2, 1e14, -3, 2),
    fractions = c(0.5, 0.25, 0.5),
    labels_that_clash = c(0.1 + 0.2, 0.3, 1),      # one label "0.3" for two numbers
    past_15_digits = c(1e15, 1e15 + 1, 3),
    signed_zero = c(0, -0, 1),
    infinite = c(Inf, 1, -Inf),
    factor_unused_levels = factor(c("b", "a", "b"), levels = c("c", "b", "a")),
    strings = c("u10", "u2", "u10"),
    dates = as.Date(c("2020-01-02", "2020-01-01", "2020-01-02")),
    logical = c(TRUE, FALSE, TRUE))
  for (nm in names(cases))
    expect_identical(ic(cases[[nm]]), by_label(cases[[nm]]), info = nm)
})
