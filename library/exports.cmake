# The shared library itself; the export table machinery is filled in here.
add_library(VORTAQ SHARED $<TARGET_OBJECTS:vortaq_objects>)
target_link_libraries(VORTAQ PRIVATE vortaq_objects)
set_target_properties(VORTAQ PROPERTIES PREFIX "" OUTPUT_NAME VORTAQ)
