-- wrk script of tests/integration/cluster.sh and package_boot_test.sh: every answer is checked
-- against the deck that WAPDECK_DECK names, byte for byte, and its content type against
-- WAPDECK_CONTENT_TYPE (the program's own by default), and the answers that arrived are counted
-- in 10 ms slots, so that the longest time in which no connection got an answer can be told at
-- the end, and the answers in each 100 ms from the start (the wall clock's, as the faults' times
-- are taken).
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } cluster_timespec;
  int clock_gettime(int clock, cluster_timespec* now);
]]
local now = ffi.new("cluster_timespec")
local function slot()
  ffi.C.clock_gettime(0, now) -- CLOCK_REALTIME
  return tonumber(now.tv_sec) * 100 + math.floor(tonumber(now.tv_nsec) / 10000000)
end

local file = assert(io.open(assert(os.getenv("WAPDECK_DECK"), "WAPDECK_DECK is not set"), "rb"))
local deck = file:read("*a")
file:close()
local wanted_type = os.getenv("WAPDECK_CONTENT_TYPE") or "text/vnd.wap.wml"

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function init()
  good, status, wrong, slots, started = 0, 0, 0, {}, slot()
end

-- Header names are case-blind; HAProxy passes them on in lower case.
local function content_type(headers)
  for name, value in pairs(headers) do
    if name:lower() == "content-type" then return value end
  end
end

function response(code, headers, body)
  if code ~= 200 then
    status = status + 1
  elseif body ~= deck or content_type(headers) ~= wanted_type then
    wrong = wrong + 1
  else
    good = good + 1
  end
  local at = slot()
  slots[at] = (slots[at] or 0) + 1
end

function done(summary, latency)
  local totals = { good = 0, status = 0, wrong = 0 }
  local seen, counts, start = {}, {}, math.huge
  for _, thread in ipairs(threads) do
    for name in pairs(totals) do totals[name] = totals[name] + thread:get(name) end
    for at, count in pairs(thread:get("slots")) do
      if not counts[at] then seen[#seen + 1] = at end
      counts[at] = (counts[at] or 0) + count
    end
    start = math.min(start, thread:get("started"))
  end
  table.sort(seen)
  local silence = 0
  for i = 2, #seen do silence = math.max(silence, seen[i] - seen[i - 1] - 1) end
  local e = summary.errors
  io.write(string.format(
    "cluster-result answered=%d good=%d status=%d wrong=%d connect=%d read=%d write=%d " ..
    "timeout=%d max_ms=%.1f silence_ms=%d duration_s=%.2f\n",
    summary.requests, totals.good, totals.status, totals.wrong, e.connect, e.read, e.write,
    e.timeout, latency.max / 1000, silence * 10, summary.duration / 1e6))
  local bins = {}
  for at, count in pairs(counts) do
    local bin = math.floor((at - start) / 10) + 1
    for i = #bins + 1, bin do bins[i] = 0 end
    bins[bin] = bins[bin] + count
  end
  io.write(string.format("cluster-timeline start_ms=%d counts=%s\n", start * 10, table.concat(bins, ",")))
end
