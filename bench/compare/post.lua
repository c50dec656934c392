-- wrk script: POSTs the file named by $BODY_FILE as JSON, with $FAKE_SCRIPT (when set) in the
-- X-Fake-Script header and $API_KEY (when set) as the bearer token, and prints one line that
-- bench/compare/run.sh parses.
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("API_KEY") or "bench")
local script = os.getenv("FAKE_SCRIPT")
if script ~= nil and script ~= "" then wrk.headers["X-Fake-Script"] = script end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d rps=%.1f errors=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    e.connect + e.read + e.write + e.status + e.timeout,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
