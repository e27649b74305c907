# The engine library libVelmora.so: the engine's code over its own copy of
# the runtime, with every symbol hidden (visibility and --exclude-libs of
# the whole build; -fno-gnu-unique, so that dlclose really unloads it and an
# updated engine takes effect). Its exports, the engine's entry points, come
# with its run life cycle; until then the whole engine library is linked in
# so that the shared object is built and loadable with everything it holds.
# It stays out of the program's folder until it can run there.
# A target needs one source of its own; the code comes from the archives.
set(_velmora_unit ${CMAKE_BINARY_DIR}/generated/velmora_unit.cpp)
file(CONFIGURE OUTPUT ${_velmora_unit} CONTENT "// The engine library's code comes from its static libraries.\n")
add_library(Velmora SHARED ${_velmora_unit})
target_link_libraries(Velmora PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,engine_control>")
set_target_properties(Velmora PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/engine)
