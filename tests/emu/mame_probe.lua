-- MAME autoboot script of mame.py: lets a two-player test cartridge run,
-- holds button B on pad 1 and then on pad 2, samples the player words the
-- cartridge keeps in RAM, counts every read and write of the I/O registers,
-- writes what it saw as JSON to $JOYVERT_PROBE_OUT and ends MAME. The writes
-- up to the first sample (start-up and the first frames) are kept apart too.
-- Frame-counted, so two runs of one image give the same answer.

local out_path = assert(os.getenv("JOYVERT_PROBE_OUT"), "JOYVERT_PROBE_OUT is not set")
local SETTLE = 20  -- frames before the first sample: start-up and the first pad reads
local HOLD = 6     -- frames a button is held, and then released, before each sample

local machine = manager.machine
local space = machine.devices[":maincpu"].spaces["program"]

local function button_b(pad)
  local port = machine.ioport.ports[":ctrl" .. pad .. ":mdpad:PAD"]
  assert(port, "no pad port for pad " .. pad)
  local field = port.fields["P" .. pad .. " B"]
  assert(field, "no B button on pad " .. pad)
  return field
end

-- The I/O registers sit at odd addresses of a 16-bit bus; a byte access
-- reaches the tap as the even word address with the low byte in the mask.
local reads, writes = {}, {}
local function counter(counts)
  return function(offset, data, mask)
    if mask & 0x00FF ~= 0 then
      local at = offset | 1
      counts[at] = (counts[at] or 0) + 1
    end
    if mask & 0xFF00 ~= 0 then
      local at = offset & ~1
      counts[at] = (counts[at] or 0) + 1
    end
    return data
  end
end
-- The taps must outlive the script's first run: finish() holds them.
local read_tap = space:install_read_tap(0xA10000, 0xA1001F, "joyvert_reads", counter(reads))
local write_tap = space:install_write_tap(0xA10000, 0xA1001F, "joyvert_writes", counter(writes))

local function copy(counts)
  local c = {}
  for at, n in pairs(counts) do c[at] = n end
  return c
end
local start_writes = {}

local function sample()
  return { space:read_u16(0xFF0000), space:read_u16(0xFF0002) }
end

-- What happens at the end of each frame, in order.
local steps = {}
local function at(frames, action) steps[#steps + 1] = { frames, action } end
local samples = {}
local frame = 0
local t = SETTLE
at(t, function()
  samples.idle = sample()
  start_writes = copy(writes)
end)
for pad = 1, 2 do
  at(t, function() button_b(pad):set_value(1) end)
  t = t + HOLD
  at(t, function() samples["pad" .. pad] = sample(); button_b(pad):clear_value() end)
  t = t + HOLD
  at(t, function() samples["after" .. pad] = sample() end)
end

local function counts_json(counts)
  local keys = {}
  for at in pairs(counts) do keys[#keys + 1] = at end
  table.sort(keys)
  local parts = {}
  for _, at in ipairs(keys) do parts[#parts + 1] = string.format('"%06X":%d', at, counts[at]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

local function finish()
  read_tap:remove()
  write_tap:remove()
  local parts = {}
  for _, name in ipairs({ "idle", "pad1", "after1", "pad2", "after2" }) do
    local s = samples[name]
    parts[#parts + 1] = string.format('"%s":[%d,%d]', name, s[1], s[2])
  end
  local text = string.format(
    '{"frames":%d,"cart_frames":%d,"checksum_test":%d,"samples":{%s},"reads":%s,"writes":%s,' ..
    '"start_writes":%s}\n',
    frame, space:read_u16(0xFF0004), space:read_u16(0xFF0006), table.concat(parts, ","),
    counts_json(reads), counts_json(writes), counts_json(start_writes))
  local f = assert(io.open(out_path .. ".part", "w"))
  f:write(text)
  f:close()
  assert(os.rename(out_path .. ".part", out_path))
  machine:exit()
end
at(t, finish)

local next_step = 1
emu.register_frame_done(function()
  frame = frame + 1
  while next_step <= #steps and steps[next_step][1] == frame do
    steps[next_step][2]()
    next_step = next_step + 1
  end
end)
