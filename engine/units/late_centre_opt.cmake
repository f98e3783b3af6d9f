# The late reverberation and the advanced centre run per-sample loops whose
# unoptimised form is some thirty times slower; debug and sanitizer trees
# build them optimised too, so their tests stay within seconds. The centre's
# block loops (runs of up to 256 samples) are left to the vectoriser, which
# -O2 only lets loose on loops of a known count.
set_source_files_properties(EffLate.cpp EffLateThread.cpp EffAdvCenterThread.cpp
  PROPERTIES COMPILE_OPTIONS "-O2")
set_source_files_properties(EffAdvCenter.cpp PROPERTIES COMPILE_OPTIONS "-O3")
