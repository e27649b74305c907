# The foundation runtime's printf, string and ini benchmarks link the runtime.
foreach(b viz_printf_bench viz_string_bench viz_ini_bench)
  if(TARGET ${b})
    target_link_libraries(${b} PRIVATE viz)
  endif()
endforeach()
