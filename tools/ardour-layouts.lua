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

local here = debug.getinfo (1, "S").source:match ("^@(.*/)") or "./"
local qp = dofile (here .. "ardour-session.lua")
local fail = qp.fail

local dir, format, uri, block, rate = qp.settings ()
local channels = tonumber ((assert (os.getenv ("QPC_CHANNELS"), "QPC_CHANNELS not set")))
local seconds = tonumber (os.getenv ("QPC_SECONDS") or "8")

qp.start_engine (rate, block)

local session = create_session (dir .. "/session", "layouts", rate)
if not session then fail ("could not create the session") end

local track = qp.track (channels, "sig")
qp.add_source (track, "QP Check Noise", "noise")
local proc = qp.add_plugin (track, format, uri, 1)
local insert = proc:to_insert ()
local copies = insert:get_count ()
local ins = insert:natural_input_streams ():n_audio ()
local nout = track:n_outputs ():n_audio ()
print (string.format ("TRACK inputs %d instances %d plug-in inputs %d outputs %d (%s)",
	track:n_inputs ():n_audio (), copies, ins, nout, insert:name ()))
if copies ~= 1 then fail ("Ardour runs " .. copies .. " copies of the plug-in") end
if ins ~= channels then fail ("the plug-in takes " .. ins .. " inputs, the track has " .. channels) end
if nout < 14 then fail ("the track carries " .. nout .. " outputs, not the plug-in's 14") end

qp.master_one_to_one (track, nout)
Session:save_state ("", false, false, false, false, false)

qp.export (dir, seconds * rate)
track:remove_processor (proc, nil, true)
proc = nil
insert = nil
qp.done ()
