-- wrk script of the benchmarks: each request takes a random line of a list file,
-- "<path>", "<path>\t<entity tag>" or "<path>\t<entity tag>\t<range>"; a tag goes
-- out as If-None-Match and a range (empty tag then) as Range.
-- Usage: wrk ... -s paths.lua <base url> -- <list file> [<www folder>]
-- With a www folder (each path's stored bytes at <www><path>), every answer's body
-- is checked: wrk does not say which request an answer belongs to, so a body must
-- be one that the list can ask for: "ack" for /ping, nothing for a tag, the slice
-- that its Content-Range names of the one file of a range list, the stored bytes
-- of a path otherwise. One that is none of them is wrong. wrk counts a connection
-- that the server ended mid-answer nowhere (it reconnects): the requests sent
-- less the answers, less the one each connection may have in flight at the end,
-- are the cut ones, beside wrk's read errors.
-- At the end it prints one line of JSON with the figures that bench/run reads.

local targets = {}
local threads = {}
local bodies = {}      -- each body the list can ask for, as a key
local range_file = nil -- the stored bytes of the one file of a range list
-- Globals, so that done() reads each thread's own through thread:get.
checked, wrong, sent = 0, 0, 0

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

local function stored(www, path)
  local f = assert(io.open(www .. path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

function init(args)
  local www = args[2]
  for line in io.lines(args[1]) do
    local path, tag, range = line:match("^([^\t]+)\t?([^\t]*)\t?(.*)$")
    if path then
      local headers = {}
      if tag ~= "" then headers["If-None-Match"] = tag end
      if range ~= "" then headers["Range"] = range end
      table.insert(targets, wrk.format("GET", path, headers))
      if www then
        if path == "/ping" then
          bodies["ack"] = true
        elseif tag ~= "" then
          bodies[""] = true
        elseif range ~= "" then
          range_file = range_file or stored(www, path)
        else
          bodies[stored(www, path)] = true
        end
      end
    end
  end
  if www then
    response = function(status, headers, body)
      checked = checked + 1
      local first, last = (headers["Content-Range"] or ""):match("^bytes (%d+)-(%d+)/")
      if first and range_file then
        if body ~= range_file:sub(tonumber(first) + 1, tonumber(last) + 1) then wrong = wrong + 1 end
      elseif not bodies[body] then
        wrong = wrong + 1
      end
    end
  end
  -- Each thread its own sequence, the same in every run.
  math.randomseed(1000 + id)
end

function request()
  sent = sent + 1
  return targets[math.random(#targets)]
end

function done(summary, latency, requests)
  local all_checked, all_wrong, all_sent = 0, 0, 0
  for _, thread in ipairs(threads) do
    all_checked = all_checked + (thread:get("checked") or 0)
    all_wrong = all_wrong + (thread:get("wrong") or 0)
    all_sent = all_sent + (thread:get("sent") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "bytes": %d, "duration_us": %d, "p50_us": %d, "p99_us": %d, ' ..
    '"connect_errors": %d, "read_errors": %d, "write_errors": %d, "status_errors": %d, "timeouts": %d, ' ..
    '"checked": %d, "wrong": %d, "sent": %d}\n',
    summary.requests, summary.bytes, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout, all_checked, all_wrong, all_sent))
end
