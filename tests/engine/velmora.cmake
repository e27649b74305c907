# The engine library test loads the built libVelmora.so.
if(TARGET engine_velmora_library_test AND TARGET Velmora)
  add_dependencies(engine_velmora_library_test Velmora)
  target_compile_definitions(engine_velmora_library_test PRIVATE VELMORA_PATH="$<TARGET_FILE:Velmora>")
  target_link_libraries(engine_velmora_library_test PRIVATE ${CMAKE_DL_LIBS})
endif()
