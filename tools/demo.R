# The main job: simulate a small panel and recover its network coefficient
# by minimising the fixed-effects profile objective.
library(sorvane)
set.seed(42)
N <- 30; T <- 5; n <- N * T
w <- matrix(0, N, N)                       # a ring: each unit's two neighbours
for (i in seq_len(N)) w[i, c(i %% N + 1, (i - 2) %% N + 1)] <- 1
w <- w / rowSums(w)
W <- list(kronecker(diag(T), w))
rho <- 0.4; beta <- c(1, -0.5); sigma2 <- 1
X <- cbind(1, rnorm(n))
y <- solve(diag(n) - rho * W[[1]], X %*% beta + rnorm(n, sd = sqrt(sigma2)))

fit <- optimize(function(r) pnam_ll_fixed_find(y, X, W, N, T, r), c(-0.99, 0.99))
S <- netfilter(W, fit$minimum)
b <- gls_compute_beta(S, S, X, y, FALSE)
s2 <- gls_compute_sigma2(gls_compute_v(S, b, X, y), S, FALSE)
cat(sprintf("N = %d units, T = %d periods, one ring network\n", N, T))
print(data.frame(parameter = c("rho", "beta1", "beta2", "sigma2"),
                 true = c(rho, beta, sigma2),
                 estimate = round(c(fit$minimum, b, s2), 4)), row.names = FALSE)
cat(sprintf("log-likelihood at the estimate: %.4f\n", -fit$objective))
