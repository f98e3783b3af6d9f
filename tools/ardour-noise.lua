ardour {
	["type"]    = "dsp",
	name        = "QP Check Noise",
	category    = "Utility",
	license     = "MIT",
	author      = "Quin-Tara Pro developers",
	description = [[Replaces each of its inputs with noise while the transport rolls: sample n of channel c is a function of n and c alone (an integer hash, a multiple of 1/131072 within +-0.25), so that tools/ardour-check.py --noise writes the same samples into a WAV file. Silent for the first quarter second and when stopped.]]
}

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

local rate = 48000

function dsp_init (r)
	rate = r
end

-- The hash of tools/ardour-check.py's noise(): 32-bit integer steps.
local function sample (n, c)
	local x = (n * 2654435761 + c * 40503 + 12345) & 0xffffffff
	x = x ~ (x >> 13)
	x = (x * 1274126177) & 0xffffffff
	x = x ~ (x >> 16)
	return ((x & 0xffff) - 32768) / 131072
end

function dsp_run (ins, outs, n_samples)
	local rolling = Session:transport_rolling ()
	local start = Session:transport_sample ()
	for c = 1, #outs do
		local o = outs[c]:array ()
		for s = 1, n_samples do
			local n = start + s - 1
			if rolling and n >= rate // 4 then
				o[s] = sample (n, c - 1)
			else
				o[s] = 0
			end
		end
	end
end
