# Installs R packages from CRAN, for tools/deps.sh:
#   Rscript tools/cran-install.R pkg1 pkg2 ...
# install.packages() adds the missing dependencies but leaves an installed
# one alone even when it is older than the version a package requires (as
# Debian's r-cran-* packages often are).  So walk the dependencies first and
# install, with the named packages, every dependency that is missing or too
# old; the new versions go to the first library and mask the older ones.
args <- commandArgs(TRUE)
if (identical(getOption("repos")[["CRAN"]], "@CRAN@"))
  chooseCRANmirror(graphics = FALSE, ind = 1)
ap <- available.packages()
base <- rownames(installed.packages(priority = "base"))
unusable <- setdiff(args, rownames(ap))
if (length(unusable)) message("deps: CRAN has no ", paste(unusable, collapse = ", "))

want <- intersect(args, rownames(ap))
queue <- want
while (length(queue)) {
  p <- queue[1L]; queue <- queue[-1L]
  fields <- ap[p, intersect(c("Depends", "Imports", "LinkingTo"), colnames(ap))]
  entries <- trimws(strsplit(paste(fields[!is.na(fields)], collapse = ","), ",")[[1L]])
  for (e in gsub("\\s+", " ", entries[nzchar(entries)])) {
    name <- sub(" ?\\(.*$", "", e)
    if (name == "R" || name %in% base || name %in% want) next
    needs <- if (grepl(">=", e, fixed = TRUE)) sub(".*>= ?([^) ]+).*$", "\\1", e) else NA
    have <- tryCatch(packageVersion(name), error = function(err) NULL)
    if (is.null(have) || (!is.na(needs) && have < package_version(needs))) {
      if (!name %in% rownames(ap)) stop("deps: CRAN has no ", name, ", needed by ", p)
      want <- c(want, name); queue <- c(queue, name)
    }
  }
}
if (length(want)) {
  message("deps: installing from CRAN: ", paste(want, collapse = " "))
  install.packages(want, quiet = TRUE)
}
