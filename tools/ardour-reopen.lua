-- Ardour 7 session script for tools/ardour-check.sh reopen (run by
-- ardour7-lua, twice, each a fresh process).
--
-- QPC_STEP=create: a 48 kHz session on the dummy backend with two tracks of
-- two channels that play the same region of impulses (the "QP Check
-- Impulse" processor's, bounced): "dry" as it is, "wet" with the plug-in,
-- every output on the track. The
-- master bus takes the dry track's left output on its first channel and
-- the sum of the wet track's on its second (panners off). The session is saved and the process ends;
-- tools/ardour-check.py --centre-mode then sets the plug-in's saved state.
-- QPC_STEP=reopen: loads that session and exports the master bus in
-- freewheel to a 32-bit float WAV in QPC_DIR; the first impulse must sit at
-- the same sample on both tracks (tools/ardour-check.py --align).
--
-- Prints "LATENCY <what> <samples>" lines (the plug-in's and the routes'
-- latencies as Ardour has them). Settings from the environment: QPC_DIR,
-- QPC_FORMAT (lv2 | vst3), QPC_URI, QPC_STEP, QPC_BLOCK.

local dir = assert (os.getenv ("QPC_DIR"), "QPC_DIR not set")
local format = assert (os.getenv ("QPC_FORMAT"), "QPC_FORMAT not set")
local uri = assert (os.getenv ("QPC_URI"), "QPC_URI not set")
local step = assert (os.getenv ("QPC_STEP"), "QPC_STEP not set")
local block = tonumber (os.getenv ("QPC_BLOCK") or "1024")
local rate = 48000
local name = "reopen"

local function fail (msg)
	error ("ardour-check: " .. msg, 0)
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if backend:isnil () then fail ("no dummy backend") end
backend:set_sample_rate (rate)
backend:set_buffer_size (block)
if AudioEngine:start (false) ~= 0 then fail ("the dummy backend did not start") end

-- As tools/ardour-check.lua: the plug-in leaves its track before the
-- process ends, so that it ends as in any session.
local function remove_plugin ()
	local wet = Session:route_by_name ("wet")
	local p = wet:nth_plugin (0)
	if not p:isnil () then wet:remove_processor (p, nil, true) end
	p = nil
	collectgarbage ()
end

local function latencies ()
	for r in Session:get_routes ():iter () do
		print (string.format ("LATENCY route %s signal %d playback %d", r:name (), r:signal_latency (),
			r:playback_latency (false)))
		local i = 0
		while true do
			local p = r:nth_plugin (i)
			if p:isnil () then break end
			print (string.format ("LATENCY plug-in %s on %s %d", p:name (), r:name (), p:signal_latency ()))
			i = i + 1
		end
	end
end

if step == "create" then
	local session = create_session (dir .. "/session", name, rate)
	if not session then fail ("could not create the session") end
	local function track (title)
		local t = Session:new_audio_track (2, 2, nil, 1, title, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
		t:set_strict_io (false)
		return t
	end
	local dry = track ("dry")
	local wet = track ("wet")
	-- Both tracks play one region of impulses from disk, as a session's
	-- recorded material plays: Ardour compensates a plug-in's latency by
	-- reading the track's playlist ahead (a signal made live on the track
	-- would not be).
	local impulse = ARDOUR.LuaAPI.new_luaproc (Session, "QP Check Impulse")
	if impulse:isnil () then fail ("the impulse processor was not found") end
	dry:add_processor_by_index (impulse, 0, nil, true)
	local bounced = dry:bounce_range (0, rate, ARDOUR.InterThreadInfo (), impulse, true, "impulses")
	if bounced:isnil () then fail ("the impulses were not bounced") end
	dry:remove_processor (impulse, nil, true)
	impulse = nil
	for _, t in ipairs ({ dry, wet }) do
		local region = ARDOUR.RegionFactory.clone_region (bounced, false, false)
		t:playlist ():add_region (region, Temporal.timepos_t (rate // 2), 1, false, 0, 0, false)
	end
	local ptype = format == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
	local proc = ARDOUR.LuaAPI.new_plugin (Session, uri, ptype, "")
	if proc:isnil () then fail ("Ardour did not find the plug-in " .. uri) end
	if wet:add_processor_by_index (proc, 0, nil, true) ~= 0 then fail ("the plug-in was not added") end
	local nout = wet:n_outputs ():n_audio ()
	if nout < 14 then fail ("the wet track carries " .. nout .. " outputs, not the plug-in's 14") end

	-- A master of two channels: the dry track's left, and every output of
	-- the plug-in summed (Ardour's export of a wider master added at run
	-- time corrupts its heap now and then).
	local master = Session:master_out ()
	master:input ():disconnect_all (nil)
	for _, r in ipairs ({ dry, wet }) do r:output ():disconnect_all (nil) end
	dry:output ():audio (0):connect (master:input ():audio (0):name ())
	for i = 0, nout - 1 do wet:output ():audio (i):connect (master:input ():audio (1):name ()) end
	for _, r in ipairs ({ dry, wet, master }) do
		r:panner_shell ():set_bypassed (true)
		if not r:panner_shell ():bypassed () then fail ("the panner of " .. r:name () .. " stays on") end
	end
	print (string.format ("TRACK dry outputs 2, wet outputs %d, plug-in %s", nout, proc:to_insert ():name ()))
	latencies ()
	Session:save_state ("", false, false, false, false, false)
	proc = nil
	remove_plugin ()
	print ("DONE")
	io.stdout:flush ()
	os.exit (0)
end

if step ~= "reopen" then fail ("QPC_STEP is create or reopen, not " .. step) end
local session = load_session (dir .. "/session", name)
if not session then fail ("could not load the session") end
-- A reopened session settles its latencies as the engine runs it.
ARDOUR.LuaAPI.usleep (200000)
latencies ()
local e = Session:simple_export ()
e:set_name ("export")
e:set_folder (dir)
e:set_range (0, 2 * rate)
if not e:set_preset ("8b0b1e5c-5aa5-4dcb-88bc-c55c94e1a1a2") then fail ("no export preset") end
if not e:check_outputs () then fail ("the export has no outputs") end
if not e:run_export () then fail ("the export failed") end
-- As tools/ardour-check.lua: the export object outlives the script.
_G.keep_export = e
remove_plugin ()
print ("DONE")
io.stdout:flush ()
os.exit (0)
