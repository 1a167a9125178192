-- wrk: each request asks for the next of the 100 small files, f000.dat to
-- f099.dat, as the program asks: HTTP/1.0, one request per connection.
local next_file = 0
request = function()
  local target = string.format("%s?FITX=f%03d.dat", wrk.path, next_file)
  next_file = (next_file + 1) % 100
  return (wrk.format("GET", target):gsub(" HTTP/1.1\r\n", " HTTP/1.0\r\n", 1))
end
