-- Ardour 7 session script for tools/ardour-check.sh (run by ardour7-lua).
--
-- Builds a 48 kHz session on the dummy backend: a track whose input is a
-- steady 440 Hz sine (the "QP Check Sine" processor), the plug-in after it
-- with every output on the track, and an automation lane on every
-- automatable parameter of the plug-in, its points between block edges so
-- that Ardour splits blocks at them into pieces of every length. Then either
-- exports the master bus (made as wide as the track, wired one to one) to a
-- 32-bit float WAV in freewheel, or plays the session in real time and
-- records the track's outputs onto a second track.
--
-- Settings come from the environment (tools/ardour-check.sh sets them):
--   QPC_DIR      private folder for the session and the results
--   QPC_FORMAT   lv2 | vst3
--   QPC_MODE     export | realtime
--   QPC_URI      the plug-in's LV2 URI or VST3 name
--   QPC_SECONDS  length of the automated stretch, seconds
--   QPC_BLOCK    the engine's block length, samples
--   QPC_SETTLE   realtime: seconds the session plays, stopped, before the
--                roll (default 0)
--   QPC_LANES    optional: the parameter indices that get a lane, as
--                "0,2,9" (default every one), to find which one a fault
--                follows
-- Prints "RESULT <file>..." lines naming the channel files it wrote, and
-- "LANE <name> <points>" for every lane. Any failure raises a Lua error,
-- which ends ardour7-lua with a non-zero status.

local here = debug.getinfo (1, "S").source:match ("^@(.*/)") or "./"
local qp = dofile (here .. "ardour-session.lua")
local fail = qp.fail

local dir, format, uri, block, rate = qp.settings ()
local mode = assert (os.getenv ("QPC_MODE"), "QPC_MODE not set")
local seconds = tonumber (os.getenv ("QPC_SECONDS") or "8")
local lanes = nil
if (os.getenv ("QPC_LANES") or "") ~= "" then
	lanes = {}
	for n in os.getenv ("QPC_LANES"):gmatch ("%d+") do lanes[tonumber (n)] = true end
end
local length = seconds * rate

-- Waits for cond() in steps of 10 ms, at most limit seconds.
local function wait_for (what, limit, cond)
	local waited = 0
	while not cond () do
		if waited > limit * 100 then fail ("timed out waiting for " .. what) end
		ARDOUR.LuaAPI.usleep (10000)
		waited = waited + 1
	end
end

-- Engine ----------------------------------------------------------------
qp.start_engine (rate, block)

local session = create_session (dir .. "/session", "check", rate)
if not session then fail ("could not create the session") end

-- Track: sine, then the plug-in -----------------------------------------
local track = qp.track (2, "sig")
qp.add_source (track, "QP Check Sine", "sine")
local proc = qp.add_plugin (track, format, uri, 1)
local insert = proc:to_insert ()
local nout = track:n_outputs ():n_audio ()
print (string.format ("TRACK outputs %d, plug-in %s", nout, insert:name ()))
if nout < 14 then fail ("the track carries " .. nout .. " outputs, not the plug-in's 14") end

-- Master as wide as the track, one to one, for the export ------------------
qp.master_one_to_one (track, nout)

-- Automation lanes ------------------------------------------------------
-- Controls of the plug-in's parameters: LV2 properties (JUCE's LV2 wrapper
-- takes parameters as patch:Set) or plug-in parameters (VST3).
local controls = {}
local auto = insert:to_automatable ()
if format == "lv2" then
	local property = ARDOUR.AutomationType.PluginAutomation + 1
	for id = 1, 4096 do
		local ac = auto:automation_control (Evoral.Parameter (property, 0, id), false)
		if not ac:isnil () then
			local n = tonumber (ac:name ():match (":p(%d+)$"))
			if n then controls[#controls + 1] = { index = n, ac = ac } end
		end
	end
else
	local plugin = insert:plugin (0)
	local n = 0
	for i = 0, plugin:parameter_count () - 1 do
		if plugin:parameter_is_control (i) and plugin:parameter_is_input (i) then
			local label = plugin:parameter_label (i)
			local ac = auto:automation_control (Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, i), false)
			-- JUCE's VST3 wrapper adds a bypass parameter of its own after the plug-in's
			if not ac:isnil () and label ~= "Bypass" then
				controls[#controls + 1] = { index = n, ac = ac, label = label }
				n = n + 1
			end
		end
	end
end
table.sort (controls, function (a, b) return a.index < b.index end)
-- The LV2 lists all 15 parameters as properties, and Ardour offers a lane
-- for each; the VST3 lists the twelve automatable ones.
local expected = format == "lv2" and 15 or 12
if #controls ~= expected then
	fail ("found " .. #controls .. " automatable parameters, not " .. expected)
end

-- Per parameter: the low and high value its lane swings between, or a
-- discrete pattern. Mute, Solo and the spare keep their defaults (a lane
-- that plays its value on every piece); Mute on would be silence by design.
local sweep = {
	[0] = { 0.62, 0.78 }, -- Volume
	[1] = { 0.3, 0.7 }, [2] = { 0.1, 0.6 }, [3] = { 0.3, 0.7 }, [4] = { 0.3, 0.7 },
	[5] = { 0.3, 0.7 }, [6] = { 0.3, 0.7 }, [7] = { 0.3, 0.7 }, [8] = { 0.0, 0.5 },
	[10] = { 0.3, 0.7 }, [11] = { 0.3, 0.7 },
}
local held = { [12] = 0, [13] = 0, [14] = 0 }

-- Points every 1/8 s from 0.5 s on, each lane offset by a different odd
-- number of samples, so that every block has points inside it and the
-- pieces between them run from 1 sample up.
local spacing = rate // 8
local first = rate // 2
local last = first + length
for _, c in ipairs (controls) do
	local k = c.index
	if lanes and not lanes[k] then goto next_lane end
	local al = c.ac:alist ()
	al:clear_list ()
	local offset = 13 + 97 * k
	local j = 0
	local points = 0
	local t = first + offset
	local prev = nil
	while t < last do
		local v
		if k == 9 then
			v = ((j // 8) % 2 == 0) and 1 or 0 -- EQ: on and off each second
		elseif held[k] then
			v = held[k]
		else
			local lo, hi = sweep[k][1], sweep[k][2]
			v = (j % 2 == 0) and lo or hi
		end
		if k == 9 and prev ~= nil and prev ~= v then
			al:add (Temporal.timepos_t (t - 1), prev, false, false)
			points = points + 1
		end
		al:add (Temporal.timepos_t (t), v, false, false)
		points = points + 1
		prev = v
		t = t + spacing
		j = j + 1
	end
	c.ac:set_automation_state (ARDOUR.AutoState.Play)
	print (string.format ("LANE %d %s %d", k, c.ac:name (), points))
	::next_lane::
end

Session:save_state ("", false, false, false, false, false)

-- Run -------------------------------------------------------------------
local stop_at = last + rate // 2

if mode == "export" then
	qp.export (dir, stop_at)
	track:remove_processor (proc, nil, true)
	proc = nil
	insert = nil
	controls = nil
	auto = nil
	qp.done ()
else
	local recs = Session:new_audio_track (nout, nout, nil, 1, "rec", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	local rec = recs:front ()
	rec:input ():disconnect_all (nil)
	rec:output ():disconnect_all (nil)
	for i = 0, nout - 1 do
		track:output ():audio (i):connect (rec:input ():audio (i):name ())
	end
	rec:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	-- The session runs, stopped, for QPC_SETTLE seconds before the roll.
	local settle = tonumber (os.getenv ("QPC_SETTLE") or "0")
	if settle > 0 then ARDOUR.LuaAPI.usleep (math.floor (settle * 1000000)) end
	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	wait_for ("the locate", 30, function () return Session:transport_sample () == 0 and not Session:transport_rolling () end)
	Session:maybe_enable_record (false)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	wait_for ("the roll", 30, function () return Session:transport_rolling () end)
	wait_for ("the play head", seconds * 4 + 60, function () return Session:transport_sample () >= stop_at end)
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	wait_for ("the stop", 60, function () return not Session:transport_rolling () end)
	Session:save_state ("", false, false, false, false, false)
	print ("RECORDED " .. Session:path ())
end

print ("DONE")
