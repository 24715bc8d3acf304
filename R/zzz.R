# Registration of methods for generics of other packages that sorvane does
# not import: spatialreg's impacts().  When spatialreg is loaded before
# sorvane the method is registered now; otherwise when spatialreg loads.
# Without the registration, impacts(fit) after library(spatialreg) would
# reach spatialreg's generic, which knows no "pnam" method.
.onLoad <- function(libname, pkgname) {
  register_spatialreg_impacts()
  setHook(packageEvent("spatialreg", "onLoad"),
          function(...) register_spatialreg_impacts())
  invisible()
}

register_spatialreg_impacts <- function() {
  if (!isNamespaceLoaded("spatialreg")) return(invisible(FALSE))
  ns <- asNamespace("spatialreg")
  if (!exists("impacts", envir = ns, mode = "function", inherits = FALSE))
    return(invisible(FALSE))
  registerS3method("impacts", "pnam", impacts.pnam, envir = ns)
  invisible(TRUE)
}
