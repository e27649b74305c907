# vuro_rpcgen_oracle(NAME): NAME.x beside the including list file, run
# through rpcgen and compiled against libtirpc into a static library NAME,
# the independent XDR the tests compare our bytes with.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
find_program(RPCGEN rpcgen REQUIRED)

function(vuro_rpcgen_oracle name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${dir}/${name}.h ${dir}/${name}_xdr.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/${name}.x ${dir}/${name}.x
    COMMAND ${CMAKE_COMMAND} -E rm -f ${dir}/${name}.h ${dir}/${name}_xdr.c
    COMMAND ${CMAKE_COMMAND} -E chdir ${dir} ${RPCGEN} -h ${name}.x -o ${name}.h
    COMMAND ${CMAKE_COMMAND} -E chdir ${dir} ${RPCGEN} -c ${name}.x -o ${name}_xdr.c
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${name}.x
    VERBATIM)
  add_library(${name} STATIC ${dir}/${name}_xdr.c)
  target_include_directories(${name} PUBLIC ${dir})
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC PkgConfig::TIRPC)
endfunction()
