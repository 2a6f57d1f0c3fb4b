# The real Windows platform (MinGW builds).
set(VORTAQ_PLATFORM_SOURCES)
set(VORTAQ_PLATFORM_LIBS)
