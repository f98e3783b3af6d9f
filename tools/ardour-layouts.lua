-- Ardour 7 session script for tools/ardour-check.sh layouts (run by
-- ardour7-lua): one track of QPC_CHANNELS channels (1, 6 or 8) whose input
-- is the "QP Check Noise" processor, the plug-in named QPC_URI after it
-- with every output on the track, and the master bus as wide, wired one to
-- one; exports it in freewheel to a 32-bit float WAV in QPC_DIR.
--
-- Prints "TRACK inputs <track's> instances <plug-in copies Ardour runs>
-- plug-in inputs <one copy's> outputs <track's>" and fails when Ardour
-- replicates the plug-in or hands it other than the track's channels.
-- Settings from the environment: QPC_DIR, QPC_FORMAT (lv2 | vst3), QPC_URI
-- (LV2 URI or VST3 name), QPC_CHANNELS, QPC_SECONDS, QPC_BLOCK.

local dir = assert (os.getenv ("QPC_DIR"), "QPC_DIR not set")
local format = assert (os.getenv ("QPC_FORMAT"), "QPC_FORMAT not set")
local uri = assert (os.getenv ("QPC_URI"), "QPC_URI not set")
local channels = tonumber ((assert (os.getenv ("QPC_CHANNELS"), "QPC_CHANNELS not set")))
local seconds = tonumber (os.getenv ("QPC_SECONDS") or "8")
local block = tonumber (os.getenv ("QPC_BLOCK") or "1024")
local rate = 48000

local function fail (msg)
	error ("ardour-check: " .. msg, 0)
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if backend:isnil () then fail ("no dummy backend") end
backend:set_sample_rate (rate)
backend:set_buffer_size (block)
if AudioEngine:start (false) ~= 0 then fail ("the dummy backend did not start") end

local session = create_session (dir .. "/session", "layouts", rate)
if not session then fail ("could not create the session") end

local tracks = Session:new_audio_track (channels, channels, nil, 1, "sig", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front ()
track:set_strict_io (false)

local noise = ARDOUR.LuaAPI.new_luaproc (Session, "QP Check Noise")
if noise:isnil () then fail ("the noise processor was not found") end
track:add_processor_by_index (noise, 0, nil, true)

local ptype = format == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local proc = ARDOUR.LuaAPI.new_plugin (Session, uri, ptype, "")
if proc:isnil () then fail ("Ardour did not find the plug-in " .. uri) end
if track:add_processor_by_index (proc, 1, nil, true) ~= 0 then fail ("the plug-in was not added") end
local insert = proc:to_insert ()
local copies = insert:get_count ()
local ins = insert:natural_input_streams ():n_audio ()
local nout = track:n_outputs ():n_audio ()
print (string.format ("TRACK inputs %d instances %d plug-in inputs %d outputs %d (%s)",
	track:n_inputs ():n_audio (), copies, ins, nout, insert:name ()))
if copies ~= 1 then fail ("Ardour runs " .. copies .. " copies of the plug-in") end
if ins ~= channels then fail ("the plug-in takes " .. ins .. " inputs, the track has " .. channels) end
if nout < 14 then fail ("the track carries " .. nout .. " outputs, not the plug-in's 14") end

local master = Session:master_out ()
local audio = ARDOUR.DataType ("audio")
while master:n_inputs ():n_audio () < nout do master:input ():add_port ("", nil, audio) end
while master:n_outputs ():n_audio () < nout do master:output ():add_port ("", nil, audio) end
track:output ():disconnect_all (nil)
master:input ():disconnect_all (nil)
for i = 0, nout - 1 do
	track:output ():audio (i):connect (master:input ():audio (i):name ())
end
for _, r in ipairs ({ track, master }) do
	r:panner_shell ():set_bypassed (true)
	if not r:panner_shell ():bypassed () then fail ("the panner of " .. r:name () .. " stays on") end
end
Session:save_state ("", false, false, false, false, false)

local e = Session:simple_export ()
e:set_name ("export")
e:set_folder (dir)
e:set_range (0, seconds * rate)
if not e:set_preset ("8b0b1e5c-5aa5-4dcb-88bc-c55c94e1a1a2") then fail ("no export preset") end
if not e:check_outputs () then fail ("the export has no outputs") end
if not e:run_export () then fail ("the export failed") end
-- As tools/ardour-check.lua: the export object outlives the script.
_G.keep_export = e
track:remove_processor (proc, nil, true)
proc = nil
insert = nil
collectgarbage ()
print ("DONE")
io.stdout:flush ()
os.exit (0)
