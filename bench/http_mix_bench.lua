-- Requests of bench/http_mix_bench.sh in turn: the status, the login page (no cookie), the
-- users page (signed in as the main admin) and a user's subscription page in a browser.
-- Arguments: status path, login path, users path, subscription path, session cookie.
local requests = {}
local turn = 0

function init(args)
  local browser = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"
  requests = {
    wrk.format("GET", args[1]),
    wrk.format("GET", args[2], { ["User-Agent"] = browser }),
    wrk.format("GET", args[3], { ["Cookie"] = args[5], ["User-Agent"] = browser }),
    wrk.format("GET", args[4], { ["User-Agent"] = browser }),
  }
end

function request()
  turn = turn % #requests + 1
  return requests[turn]
end
