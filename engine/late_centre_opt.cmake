# The late reverberation and the advanced centre run per-sample loops whose
# unoptimised form is some thirty times slower; debug and sanitizer trees
# build them optimised too, so their tests stay within seconds.
set_source_files_properties(EffLate.cpp EffLateThread.cpp EffAdvCenter.cpp EffAdvCenterThread.cpp
  PROPERTIES COMPILE_OPTIONS "-O2")
