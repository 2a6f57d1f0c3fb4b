# Simulated bus and boards (Linux builds).
set(VORTAQ_PLATFORM_SOURCES)
set(VORTAQ_PLATFORM_LIBS)
