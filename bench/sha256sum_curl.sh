# What a contestant would type instead of the program: the checksum with
# sha256sum, then the same JSON posted with curl through the same proxy,
# trusting the same CA.
#
# bench/run.sh sources this file from hyperfine's shell (". file"), so the
# one shell involved is the one whose start-up hyperfine subtracts, just as
# for the program's own command line. It takes BENCH_SOLUTION and
# BENCH_SERVER_URL from the environment; HTTPS_PROXY and SSL_CERT_FILE come
# from the fixture. Without SSL_CERT_FILE curl trusts the system's store.
sum=$(sha256sum "$BENCH_SOLUTION")
curl -q -sS ${SSL_CERT_FILE:+--cacert "$SSL_CERT_FILE"} -H 'Content-Type: application/json' \
  --data-raw "{\"sha256\":\"${sum%% *}\"}" "$BENCH_SERVER_URL"
