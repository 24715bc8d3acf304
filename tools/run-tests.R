# Runs the testthat suite against the installed package and ends with the
# line "tests: N passed, M failed, K skipped".  Exit status 1 on any failure.
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", package = "sorvane",
                          load_package = "installed", reporter = "progress",
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- df$skipped & !bad
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n",
            sum(!bad & !skipped), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1L else 0L, save = "no")
