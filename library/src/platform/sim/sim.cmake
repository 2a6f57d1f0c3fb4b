# Simulated bus and boards (Linux builds): the platform functions, the two driver models, the
# bus with its boards, and one board_<family>.cpp per family of board behaviour.
file(GLOB VORTAQ_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)

# The watch on the end of threads, in a module of its own that is never unloaded (-z nodelete):
# libvortaq_thread_end.so, which libvortaq.so needs beside it. thread_end/thread_end.h says why.
find_package(Threads REQUIRED)
add_library(vortaq_thread_end SHARED ${CMAKE_CURRENT_LIST_DIR}/thread_end/thread_end.c)
target_link_libraries(vortaq_thread_end PRIVATE Threads::Threads)
target_link_options(vortaq_thread_end PRIVATE LINKER:-z,nodelete)
set_target_properties(vortaq_thread_end PROPERTIES C_VISIBILITY_PRESET hidden)
install(TARGETS vortaq_thread_end LIBRARY DESTINATION lib COMPONENT library)
set(VORTAQ_PLATFORM_LIBS vortaq_thread_end)
