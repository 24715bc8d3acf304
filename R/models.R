# The networks of the Durbin lags where they are not the lag networks:
# durbin_W (with or without lag networks; `Dl` as normalise_networks()
# gives it, on a dynamic model restricted to the rows kept), else the error
# network M when there is no W; NULL when the Durbin terms lag with W (or
# there are none).  Named as the Durbin columns name them ("W" for one
# network, the list names, "W1", "W2", ...).
durbin_networks <- function(Dl, Wl, Ml, durbin, N, T, panel) {
  if (is.null(durbin) || isFALSE(durbin)) return(NULL)
  if (is.null(Dl)) return(if (length(Wl)) NULL else list(W = Ml))
  nets <- periodic_networks(Dl, NULL, N, T, panel$present)$W
  names(nets) <- vapply(names(nets), durbin_label, "")
  nets
}
