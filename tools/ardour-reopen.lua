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
-- QPC_FORMAT (lv2 | vst3), QPC_URI, QPC_STEP, QPC_BLOCK, QPC_WIDE.

local here = debug.getinfo (1, "S").source:match ("^@(.*/)") or "./"
local qp = dofile (here .. "ardour-session.lua")
local fail = qp.fail

local dir, format, uri, block, rate = qp.settings ()
local step = assert (os.getenv ("QPC_STEP"), "QPC_STEP not set")
local name = "reopen"

qp.start_engine (rate, block)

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
	local dry = qp.track (2, "dry")
	local wet = qp.track (2, "wet")
	-- Both tracks play one region of impulses from disk, as a session's
	-- recorded material plays: Ardour compensates a plug-in's latency by
	-- reading the track's playlist ahead (a signal made live on the track
	-- would not be).
	local impulse = qp.add_source (dry, "QP Check Impulse", "impulse")
	local bounced = dry:bounce_range (0, rate, ARDOUR.InterThreadInfo (), impulse, true, "impulses")
	if bounced:isnil () then fail ("the impulses were not bounced") end
	dry:remove_processor (impulse, nil, true)
	impulse = nil
	for _, t in ipairs ({ dry, wet }) do
		local region = ARDOUR.RegionFactory.clone_region (bounced, false, false)
		t:playlist ():add_region (region, Temporal.timepos_t (rate // 2), 1, false, 0, 0, false)
	end
	local proc = qp.add_plugin (wet, format, uri, 0)
	local nout = wet:n_outputs ():n_audio ()
	if nout < 14 then fail ("the wet track carries " .. nout .. " outputs, not the plug-in's 14") end

	-- A master of two channels: the dry track's left, and every output of
	-- the plug-in summed (Ardour's export of a wider master added at run
	-- time corrupts its heap now and then, with or without the plug-in).
	-- QPC_WIDE=1 makes the master 2 + 14 channels, one to one, to
	-- reproduce that.
	local master = Session:master_out ()
	if os.getenv ("QPC_WIDE") == "1" then qp.widen_master (2 + nout) end
	master:input ():disconnect_all (nil)
	for _, r in ipairs ({ dry, wet }) do r:output ():disconnect_all (nil) end
	if os.getenv ("QPC_WIDE") == "1" then
		for i = 0, 1 do dry:output ():audio (i):connect (master:input ():audio (i):name ()) end
		for i = 0, nout - 1 do wet:output ():audio (i):connect (master:input ():audio (2 + i):name ()) end
	else
		dry:output ():audio (0):connect (master:input ():audio (0):name ())
		for i = 0, nout - 1 do wet:output ():audio (i):connect (master:input ():audio (1):name ()) end
	end
	qp.bypass_panners ({ dry, wet, master })
	print (string.format ("TRACK dry outputs 2, wet outputs %d, plug-in %s", nout, proc:to_insert ():name ()))
	latencies ()
	Session:save_state ("", false, false, false, false, false)
	proc = nil
	remove_plugin ()
	qp.done ()
end

if step ~= "reopen" then fail ("QPC_STEP is create or reopen, not " .. step) end
local session = load_session (dir .. "/session", name)
if not session then fail ("could not load the session") end
-- A reopened session settles its latencies as the engine runs it.
ARDOUR.LuaAPI.usleep (200000)
latencies ()
qp.export (dir, 2 * rate)
remove_plugin ()
qp.done ()
