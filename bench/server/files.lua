-- wrk: each request asks for the next of the 100 small files, f000.dat to f099.dat.
local next_file = 0
request = function()
  local target = string.format("%s?FITX=f%03d.dat", wrk.path, next_file)
  next_file = (next_file + 1) % 100
  return wrk.format("GET", target)
end
