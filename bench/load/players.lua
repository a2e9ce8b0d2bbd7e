-- wrk script: every connection plays like an HLS player, fetching the media
-- playlist and then its segments in order, over and over. The relay URLs are
-- given as arguments: first the playlist, then the segments.
--   wrk -s players.lua URL -- /zelvo/proxy/<playlist> /zelvo/proxy/<seg> ...
local paths = {}
local i = 0

function init(args)
  for _, p in ipairs(args) do paths[#paths + 1] = p end
  -- Threads start at different points so the mix is even from the start.
  i = math.random(0, #paths - 1)
end

function request()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end

function done(summary, latency, requests)
  local s = summary
  local errs = s.errors.connect + s.errors.read + s.errors.write + s.errors.timeout + s.errors.status
  io.write(string.format(
    "RESULT requests=%d duration_s=%.1f rps=%.0f bytes=%d errors=%d connect=%d read=%d write=%d timeout=%d status=%d p50_ms=%.1f p90_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
    s.requests, s.duration / 1e6, s.requests / (s.duration / 1e6), s.bytes, errs,
    s.errors.connect, s.errors.read, s.errors.write, s.errors.timeout, s.errors.status,
    latency:percentile(50) / 1e3, latency:percentile(90) / 1e3, latency:percentile(99) / 1e3,
    latency.max / 1e3))
end
