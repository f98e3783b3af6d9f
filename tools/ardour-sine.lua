ardour {
	["type"]    = "dsp",
	name        = "QP Check Sine",
	category    = "Utility",
	license     = "MIT",
	author      = "Quin-Tara Pro developers",
	description = [[Replaces its input with a steady 440 Hz sine while the transport rolls: the left a sine, the right a cosine, so both inputs carry signal and every output of an upmix gets some. Phase runs on across blocks, whatever their length, so the only steps in a track are those made after it. Stopped, it gives silence and starts the next roll at phase 0, fading in over 10 ms (a sine and a cosine that set in at once would be steps of their own), so that two exports of one session hand the plug-in the same samples.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local rate = 48000
local phase = 0
local level = 0.5
local rolled = 0 -- samples since the roll began, up to the fade's length

function dsp_init (r)
	rate = r
end

function dsp_run (ins, outs, n_samples)
	local step = 2 * math.pi * 440 / rate
	local l = outs[1]:array ()
	local r = outs[2]:array ()
	if not Session:transport_rolling () then
		for s = 1, n_samples do
			l[s] = 0
			r[s] = 0
		end
		phase = 0
		rolled = 0
		return
	end
	local fade = rate // 100
	for s = 1, n_samples do
		local g = level
		if rolled < fade then
			g = level * rolled / fade
			rolled = rolled + 1
		end
		l[s] = g * math.sin (phase)
		r[s] = g * math.cos (phase)
		phase = phase + step
		if phase > 2 * math.pi then phase = phase - 2 * math.pi end
	end
end
