# cmake -DTTL=<dsp.ttl> -DCLASSES=<classes> -P Lv2PluginClass.cmake
# Gives the plug-in's description in JUCE's generated TTL its classes beside
# lv2:Plugin. The plug-in is the one subject there typed lv2:Plugin; the
# manifest keeps the bare type, by which hosts find the plug-in.
file(READ "${TTL}" text)
string(FIND "${text}" "\ta lv2:Plugin ;\n" at)
if(at EQUAL -1)
  string(FIND "${text}" "\ta lv2:Plugin , ${CLASSES} ;\n" done)
  if(done EQUAL -1)
    message(FATAL_ERROR "${TTL}: no plug-in typed lv2:Plugin (has JUCE's TTL changed?)")
  endif()
  return()
endif()
string(REPLACE "\ta lv2:Plugin ;\n" "\ta lv2:Plugin , ${CLASSES} ;\n" text "${text}")
file(WRITE "${TTL}" "${text}")
