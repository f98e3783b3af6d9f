ardour {
	["type"]    = "dsp",
	name        = "QP Check Impulse",
	category    = "Utility",
	license     = "MIT",
	author      = "Quin-Tara Pro developers",
	description = [[Replaces each of its inputs with an impulse of 0.5 every quarter second of its own count of samples (whether the transport rolls or not), silence between: tools/ardour-check.sh reopen bounces it into a region that a dry track and the plug-in's track both play.]]
}

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

local period = 12000
local count = 0

function dsp_init (rate)
	period = rate // 4
end

function dsp_run (ins, outs, n_samples)
	for c = 1, #outs do
		local o = outs[c]:array ()
		for s = 1, n_samples do
			o[s] = ((count + s - 1) % period == 0) and 0.5 or 0
		end
	end
	count = count + n_samples
end
