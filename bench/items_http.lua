-- wrk script for bench/items_http.sh: POSTs one fixed JSON body to one route and prints a
-- single machine-readable line at the end.
--   QUARN_BENCH_PATH  the request path, for example /v3/<owner>/get_item
--   QUARN_BENCH_PATHS or several paths, separated by blanks, taken in turn
--   QUARN_BENCH_BODY  the whole request body (the envelope); without it, a GET
-- Any answer other than 200 counts as an error (wrk's status errors).

wrk.path = os.getenv("QUARN_BENCH_PATH")
wrk.body = os.getenv("QUARN_BENCH_BODY")
if wrk.body then
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

local paths = {}
for path in string.gmatch(os.getenv("QUARN_BENCH_PATHS") or "", "%S+") do
  table.insert(paths, path)
end
if #paths > 0 then
  wrk.path = paths[1]
  local turn = 0
  function request()
    turn = turn + 1
    return wrk.format(nil, paths[(turn % #paths) + 1])
  end
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors
  io.write(string.format(
    "result requests=%d seconds=%.2f rps=%.2f p50_ms=%.1f p90_ms=%.1f p99_ms=%.1f max_ms=%.1f " ..
    "non200=%d timeouts=%d socket_errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1e3, latency:percentile(90) / 1e3, latency:percentile(99) / 1e3,
    latency.max / 1e3, errors.status, errors.timeout,
    errors.connect + errors.read + errors.write))
end
