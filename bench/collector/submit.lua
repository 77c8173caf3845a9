-- wrk script: every request posts a checksum nobody sent before, as the
-- contestants' program does (POST / with a JSON body of 64 hexadecimal
-- digits), and the answers are counted by status. At the end one line
--   WRK_RESULT {json}
-- carries what bench/collector/report.py needs: requests, duration, errors,
-- statuses, fresh receipts ("Przyjęto: ...") and the latency percentiles.

local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  -- Each thread draws from its own seed, so no two threads (or runs)
  -- repeat a checksum.
  local f = io.open("/dev/urandom", "rb")
  local bytes = f:read(6)
  f:close()
  local seed = id
  for i = 1, #bytes do seed = seed * 256 + bytes:byte(i) end
  math.randomseed(seed)
  codes = {}
  fresh = 0
end

local headers = { ["Content-Type"] = "application/json" }
local digits = {}

function request()
  for i = 1, 16 do digits[i] = string.format("%04x", math.random(0, 65535)) end
  return wrk.format("POST", "/", headers, '{"sha256":"' .. table.concat(digits) .. '"}')
end

local receipt = "Przyj\196\153to: "

function response(status, headers, body)
  codes[status] = (codes[status] or 0) + 1
  if status == 200 and body and body:sub(1, #receipt) == receipt then
    fresh = fresh + 1
  end
end

function done(summary, latency, requests)
  local statuses, accepted = {}, 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("codes")) do
      statuses[tostring(status)] = (statuses[tostring(status)] or 0) + n
    end
    accepted = accepted + thread:get("fresh")
  end
  local parts = {}
  for status, n in pairs(statuses) do
    table.insert(parts, string.format('"%s":%d', status, n))
  end
  local e = summary.errors
  io.write(string.format(
    'WRK_RESULT {"requests":%d,"duration_us":%d,"fresh":%d,"statuses":{%s},' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
    '"latency_us":{"p50":%d,"p90":%d,"p99":%d,"max":%d,"mean":%.1f}}\n',
    summary.requests, summary.duration, accepted, table.concat(parts, ","),
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.max, latency.mean))
end
