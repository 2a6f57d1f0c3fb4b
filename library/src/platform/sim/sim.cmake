# Simulated bus and boards (Linux builds): the platform functions, the two driver models, the
# bus with its boards, and one board_<family>.cpp per family of board behaviour.
file(GLOB VORTAQ_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set(VORTAQ_PLATFORM_LIBS)
