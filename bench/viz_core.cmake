# The foundation runtime's printf and string benchmarks link the runtime.
foreach(b viz_printf_bench viz_string_bench)
  if(TARGET ${b})
    target_link_libraries(${b} PRIVATE viz)
  endif()
endforeach()
