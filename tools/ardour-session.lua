-- What the session scripts of tools/ardour-check.sh (ardour-check.lua,
-- ardour-layouts.lua, ardour-reopen.lua) make alike, loaded from beside
-- them with dofile: the dummy engine, tracks with a check processor and the
-- plug-in, a master as wide as a track, the export and the way out.

local qp = {}

-- The settings every script takes from the environment (tools/ardour-check.sh
-- sets them): QPC_DIR, QPC_FORMAT, QPC_URI and QPC_BLOCK; the rate is 48 kHz.
function qp.settings ()
	local dir = assert (os.getenv ("QPC_DIR"), "QPC_DIR not set")
	local format = assert (os.getenv ("QPC_FORMAT"), "QPC_FORMAT not set")
	local uri = assert (os.getenv ("QPC_URI"), "QPC_URI not set")
	return dir, format, uri, tonumber (os.getenv ("QPC_BLOCK") or "1024"), 48000
end

function qp.fail (msg)
	error ("ardour-check: " .. msg, 0)
end

-- The dummy backend at `rate` Hz and `block` samples a block.
function qp.start_engine (rate, block)
	local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
	if backend:isnil () then qp.fail ("no dummy backend") end
	backend:set_sample_rate (rate)
	backend:set_buffer_size (block)
	if AudioEngine:start (false) ~= 0 then qp.fail ("the dummy backend did not start") end
end

-- A track of `channels` in and out, its outputs not limited to its inputs
-- (the plug-in has 14).
function qp.track (channels, title)
	local t = Session:new_audio_track (channels, channels, nil, 1, title, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
	t:set_strict_io (false)
	return t
end

-- The Lua processor `name` (one of the check's, "the <what> processor") at
-- the head of `route`.
function qp.add_source (route, name, what)
	local source = ARDOUR.LuaAPI.new_luaproc (Session, name)
	if source:isnil () then qp.fail ("the " .. what .. " processor was not found") end
	route:add_processor_by_index (source, 0, nil, true)
	return source
end

-- The plug-in (LV2 URI or VST3 name `uri`) at position `index` of `route`.
function qp.add_plugin (route, format, uri, index)
	local ptype = format == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
	local proc = ARDOUR.LuaAPI.new_plugin (Session, uri, ptype, "")
	if proc:isnil () then qp.fail ("Ardour did not find the plug-in " .. uri) end
	if route:add_processor_by_index (proc, index, nil, true) ~= 0 then qp.fail ("the plug-in was not added") end
	return proc
end

-- Widens the master to `width` channels in and out.
function qp.widen_master (width)
	local master = Session:master_out ()
	local audio = ARDOUR.DataType ("audio")
	while master:n_inputs ():n_audio () < width do master:input ():add_port ("", nil, audio) end
	while master:n_outputs ():n_audio () < width do master:output ():add_port ("", nil, audio) end
	return master
end

-- Ardour pans a route whose outputs outnumber its inputs over all of them
-- (VBAP): each output would be a mix of the plug-in's. One to one instead.
function qp.bypass_panners (routes)
	for _, r in ipairs (routes) do
		r:panner_shell ():set_bypassed (true)
		if not r:panner_shell ():bypassed () then qp.fail ("the panner of " .. r:name () .. " stays on") end
	end
end

-- The master as wide as `track`'s `nout` outputs, wired one to one, for the
-- export.
function qp.master_one_to_one (track, nout)
	local master = qp.widen_master (nout)
	track:output ():disconnect_all (nil)
	master:input ():disconnect_all (nil)
	for i = 0, nout - 1 do
		track:output ():audio (i):connect (master:input ():audio (i):name ())
	end
	qp.bypass_panners ({ track, master })
end

-- Exports the master's samples [0, stop) in freewheel to `dir`/export.wav,
-- "BWAV 32float Export" with the filename rules of the WAV preset
-- tools/ardour-check.sh writes. Returns the export object.
function qp.export (dir, stop)
	local e = Session:simple_export ()
	e:set_name ("export")
	e:set_folder (dir)
	e:set_range (0, stop)
	if not e:set_preset ("8b0b1e5c-5aa5-4dcb-88bc-c55c94e1a1a2") then qp.fail ("no export preset") end
	if not e:check_outputs () then qp.fail ("the export has no outputs") end
	if not e:run_export () then qp.fail ("the export failed") end
	-- Ardour 7.3 frees the export's channels twice when the export object
	-- goes with a master whose ports were added at run time (an abort or a
	-- hang at exit, with or without this plug-in). The file is complete
	-- here: the caller takes the plug-in off its track, so that it ends as
	-- in any session, and the process ends before that object is collected.
	_G.keep_export = e
	return e
end

-- Ends the script once the caller has let go of the plug-in: what is
-- collectable goes now, and ardour7-lua ends at once.
function qp.done ()
	collectgarbage ()
	print ("DONE")
	io.stdout:flush ()
	os.exit (0)
end

return qp
