-- wrk script of the benchmarks: each request takes a random line of a list file,
-- "<path>", "<path>\t<entity tag>" or "<path>\t<entity tag>\t<range>"; a tag goes
-- out as If-None-Match and a range (empty tag then) as Range.
-- Usage: wrk ... -s paths.lua <base url> -- <list file>
-- At the end it prints one line of JSON with the figures that bench/run reads.

local targets = {}
local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  for line in io.lines(args[1]) do
    local path, tag, range = line:match("^([^\t]+)\t?([^\t]*)\t?(.*)$")
    if path then
      local headers = {}
      if tag ~= "" then headers["If-None-Match"] = tag end
      if range ~= "" then headers["Range"] = range end
      table.insert(targets, wrk.format("GET", path, headers))
    end
  end
  -- Each thread its own sequence, the same in every run.
  math.randomseed(1000 + id)
end

function request()
  return targets[math.random(#targets)]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "bytes": %d, "duration_us": %d, "p50_us": %d, "p99_us": %d, ' ..
    '"connect_errors": %d, "read_errors": %d, "write_errors": %d, "status_errors": %d, "timeouts": %d}\n',
    summary.requests, summary.bytes, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
