-- One request, repeated: the method, body and header fields come from the
-- environment (BENCH_METHOD, BENCH_BODY, BENCH_HEADERS as "name: value|...").
wrk.method = os.getenv("BENCH_METHOD") or "GET"
local body = os.getenv("BENCH_BODY")
if body and body ~= "" then wrk.body = body end
local headers = os.getenv("BENCH_HEADERS") or ""
for field in string.gmatch(headers, "[^|]+") do
  local name, value = string.match(field, "^%s*([^:]+):%s*(.*)$")
  if name then wrk.headers[name] = value end
end
