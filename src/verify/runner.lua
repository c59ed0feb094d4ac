-- Autoboot script of joyvert-cli --verify: plays one cartridge under each
-- input script of the plan, from one boot (a saved state taken at the first
-- frame and loaded again before every script), hashes the screen at every
-- checkpoint, counts the reads and writes of the I/O registers
-- 0xA10000-0xA1001F, and writes what it saw to the plan's output file.
-- Everything is counted in frames, so a run gives the same answer every
-- time.
--
-- A script is not played when an earlier one differs from it only in the
-- input of pads whose data register that earlier run read only at frames
-- where the two scripts hold the same buttons on that pad (often: never, or
-- only while starting up): the game never saw the difference, so from the
-- same state it does the same thing frame for frame (plan.derive = false
-- plays every script).
local plan = dofile(assert(os.getenv("JOYVERT_VERIFY_PLAN"), "JOYVERT_VERIFY_PLAN is not set"))
local machine = manager.machine
local space = machine.devices[":maincpu"].spaces["program"]
local screen
for _, s in pairs(machine.screens) do screen = s break end
assert(screen, "no screen")

-- The patterns, as steps of {frames, buttons}, repeated. Start comes back
-- now and then, so that title screens and menus are passed; A, B, C and the
-- four directions all come up. The two differ everywhere, so that a game
-- that mixes up the pads cannot show the same screens under both. They
-- start after a second of nothing pressed (60 frames; a quarter of a
-- shorter run): games look at what is plugged in while they start up, and a
-- pad looked at only then cannot tell one script from another (see same_as).
local LEAD = math.min(60, plan.frames // 4)
local PATTERNS = {
  A = {
    {16, ""}, {8, "Start"}, {30, ""}, {36, "Right"}, {8, "A"}, {28, "Right B"}, {12, ""},
    {8, "Start"}, {22, "Left"}, {10, "C"}, {34, "Down A"}, {26, "Up"}, {8, "B"},
    {30, "Right C"}, {24, ""},
  },
  B = {
    {10, ""}, {24, "Up"}, {8, "Start"}, {40, "Left B"}, {14, ""}, {20, "Down"}, {8, "C"},
    {26, "Left A"}, {18, "Up C"}, {8, "Start"}, {36, "Right Down"}, {10, "B"}, {18, ""},
  },
}
local BUTTONS = { "Up", "Down", "Left", "Right", "A", "B", "C", "Start" }

local fields = {}
for pad = 1, 2 do
  local port = assert(machine.ioport.ports[":ctrl" .. pad .. ":mdpad:PAD"], "no pad " .. pad)
  fields[pad] = {}
  for _, name in ipairs(BUTTONS) do
    fields[pad][name] = assert(port.fields["P" .. pad .. " " .. name], "no " .. name .. " on pad " .. pad)
  end
end

-- Each pattern's length in frames: held is asked for every frame, and for
-- every frame a pad was read at when a script may not need playing.
local PERIODS = {}
for name, steps in pairs(PATTERNS) do
  PERIODS[name] = 0
  for _, step in ipairs(steps) do PERIODS[name] = PERIODS[name] + step[1] end
end

local function held(pattern, frame)
  if pattern == nil or frame < LEAD then return "" end
  local steps = PATTERNS[pattern]
  local at = (frame - LEAD) % PERIODS[pattern]
  for _, step in ipairs(steps) do
    if at < step[1] then return step[2] end
    at = at - step[1]
  end
  return ""
end

local input_at = 0  -- the frame of the input last set
local function press(script, frame)
  input_at = frame
  for pad = 1, 2 do
    local down = " " .. held(script["pad" .. pad], frame) .. " "
    for name, field in pairs(fields[pad]) do
      if down:find(" " .. name .. " ", 1, true) then field:set_value(1) else field:clear_value() end
    end
  end
end

-- The registers sit at odd addresses of a 16-bit bus; a byte access reaches
-- the tap as the even word address with the low byte in the mask.
local reads, writes = {}, {}
-- seen[pad][frame]: the pad's data register was read while the input of that
-- frame was set (a byte or a word access at either of its two addresses).
local seen = { {}, {} }
local waiting = false
-- The load of the saved state happens at the end of the time slice in which
-- it is asked for: what the game does until then (emulated time from the
-- asking on) belongs to no run.
local load_asked_at = 0
local DATA_PAD = { [0xA10002] = 1, [0xA10004] = 2 }
local function counter(which, note)
  return function(offset, data, mask)
    if waiting and machine.time:as_double() >= load_asked_at then return data end
    local counts = which()
    local pad = note and DATA_PAD[offset & ~1]
    if pad then seen[pad][input_at] = true end
    if mask & 0x00FF ~= 0 then counts[offset | 1] = (counts[offset | 1] or 0) + 1 end
    if mask & 0xFF00 ~= 0 then counts[offset & ~1] = (counts[offset & ~1] or 0) + 1 end
    return data
  end
end
local read_tap = space:install_read_tap(0xA10000, 0xA1001F, "joyvert_reads", counter(function() return reads end, true))
local write_tap = space:install_write_tap(0xA10000, 0xA1001F, "joyvert_writes", counter(function() return writes end, false))

local function hash_screen()
  local pixels, width, height = screen:pixels()
  local unpack = string.unpack
  local h = (width << 16) ~ height
  for i = 1, #pixels - 7, 8 do
    h = (h ~ unpack("<i8", pixels, i)) * 0x100000001B3
  end
  return h
end

local out = {}
local function copy(t) local c = {} for k, v in pairs(t) do c[k] = v end return c end
local function counts_text(kind, counts)
  local keys = {}
  for at in pairs(counts) do keys[#keys + 1] = at end
  table.sort(keys)
  for _, at in ipairs(keys) do out[#out + 1] = string.format("%s %06X %d", kind, at, counts[at]) end
end

local boot_frame, base_reads, base_writes
local current = 0
local hashes = {}
local played = {}  -- the scripts played so far: {script, hashes, reads, writes, seen}

-- Whether the game, playing run, could not have told its script from
-- script on this pad. The input set for a frame reaches the game's reads a
-- frame later (MAME takes it at a frame's end); a margin either side is
-- kept all the same.
local function unseen(run, script, pad)
  local key = "pad" .. pad
  local a, b = run.script[key], script[key]
  if a == b then return true end
  for frame in pairs(run.seen[pad]) do
    for at = math.max(0, frame - 2), frame + 1 do
      if held(a, at) ~= held(b, at) then return false end
    end
  end
  return true
end

-- An earlier run that this script would repeat exactly, if any.
local function same_as(script)
  if plan.derive == false or script.snap then return nil end
  for _, run in ipairs(played) do
    if unseen(run, script, 1) and unseen(run, script, 2) then return run end
  end
  return nil
end

local function report(script, run, from)
  out[#out + 1] = "run " .. script.name
  if from then out[#out + 1] = "same " .. from end
  for i, h in ipairs(run.hashes) do out[#out + 1] = string.format("screen %d %016X", i * plan.every, h) end
  counts_text("read", run.reads)
  counts_text("write", run.writes)
  out[#out + 1] = "end"
end

local function finish_script()
  local script = plan.scripts[current]
  local run = { script = script, hashes = hashes, reads = reads, writes = writes, seen = seen }
  played[#played + 1] = run
  report(script, run)
end

local function write_out()
  out[#out + 1] = "done"
  local f = assert(io.open(plan.out .. ".part", "w"))
  f:write(table.concat(out, "\n"), "\n")
  f:close()
  assert(os.rename(plan.out .. ".part", plan.out))
end

-- Readies the next script that must be played, after reporting the ones
-- before it that need not be; false when none is left. Its first input is
-- set a frame before the saved state is loaded: MAME takes a new input at a
-- frame's end, and the saved state does not hold it, so without that frame
-- the game would start with the last script's buttons still held.
local settling = false
local function start_next()
  while current < #plan.scripts do
    current = current + 1
    local script = plan.scripts[current]
    local run = same_as(script)
    if run == nil then
      press(script, 0)
      settling = true
      -- What the game does meanwhile belongs to no run.
      reads, writes, seen = {}, {}, { {}, {} }
      return true
    end
    report(script, run, run.script.name)
  end
  return false
end

local function load_boot()
  settling = false
  hashes = {}
  reads, writes = copy(base_reads), copy(base_writes)
  seen = { {}, {} }
  waiting = true
  load_asked_at = machine.time:as_double()
  machine:load("boot")
end

local function finish_all()
  read_tap:remove()
  write_tap:remove()
  write_out()
  machine:exit()
end

local saved = false

emu.register_frame_done(function()
  local frame = screen:frame_number()
  if boot_frame == nil then
    -- Every script starts from this frame: the state is saved once, here,
    -- and loaded before each script, so that every run starts alike.
    boot_frame = frame
    base_reads, base_writes = copy(reads), copy(writes)
    machine:save("boot")
    return
  elseif not saved then
    -- The save is done by now.
    saved = true
    if not start_next() then finish_all() end
    return
  elseif settling then
    load_boot()
    return
  elseif waiting then
    -- The saved state is back: the frame after the boot frame again.
    if frame ~= boot_frame + 1 then
      out[#out + 1] = "error the saved state did not load"
      write_out()
      machine:exit()
      return
    end
    waiting = false
  end
  local rel = frame - boot_frame
  local script = plan.scripts[current]
  if rel > 0 and rel % plan.every == 0 and rel <= plan.frames then
    hashes[#hashes + 1] = hash_screen()
    if script.snap then screen:snapshot(string.format("%s_%06d.png", script.name, rel)) end
  end
  if rel >= plan.frames then
    finish_script()
    if not start_next() then finish_all() end
    return
  end
  press(script, rel + 1)
end)
