-- wrk script: contestants looking their checksums up, at a steady pace
-- beside another load. Arguments after "--": a file of stored checksums, one
-- a line, the kind of request ("lookup": GET /log/lookup/<sha256>;
-- "healthz": GET /healthz, for reference) and the pause in milliseconds
-- before each request of a connection. With -c4 and 20 ms, about 200
-- requests a second while answers are fast; the rate wrk measured is in
-- the result. At the end one line
--   LOOKUP_RESULT {json}
-- with the requests, the duration, the statuses and the latency percentiles.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  sums = {}
  for line in io.lines(args[1]) do
    if #line == 64 then table.insert(sums, line) end
  end
  kind = args[2] or "lookup"
  pause = tonumber(args[3] or "20")
  codes = {}
  math.randomseed(os.time())
end

function delay()
  return pause
end

function request()
  if kind == "healthz" then return wrk.format("GET", "/healthz") end
  return wrk.format("GET", "/log/lookup/" .. sums[math.random(1, #sums)])
end

function response(status, headers, body)
  codes[status] = (codes[status] or 0) + 1
end

function done(summary, latency, requests)
  local statuses = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("codes")) do
      statuses[tostring(status)] = (statuses[tostring(status)] or 0) + n
    end
  end
  local parts = {}
  for status, n in pairs(statuses) do
    table.insert(parts, string.format('"%s":%d', status, n))
  end
  io.write(string.format(
    'LOOKUP_RESULT {"requests":%d,"duration_us":%d,"statuses":{%s},' ..
    '"latency_us":{"p50":%d,"p99":%d,"max":%d}}\n',
    summary.requests, summary.duration, table.concat(parts, ","),
    latency:percentile(50), latency:percentile(99), latency.max))
end
