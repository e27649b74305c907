# cmake --install: the deliverables and their tools in one folder,
# <prefix>/bin, because each of them looks beside itself for the others and
# for "config.bini": Sorvald loads libVelmora.so from its own folder,
# quillet-cli loads libQuillet.so from its own, and both read and write the
# settings file there. The example log settings become Sorvald.ini unless
# one is there already (an administrator's file survives an upgrade).
if(QVA_FUZZ OR NOT QVA_SANITIZE STREQUAL "")
  return()
endif()
set(_qva_install_dir bin)
install(TARGETS Sorvald vizscm quillet-cli RUNTIME DESTINATION ${_qva_install_dir})
install(TARGETS Velmora Quillet LIBRARY DESTINATION ${_qva_install_dir})
install(FILES ${CMAKE_SOURCE_DIR}/dist/Sorvald.ini DESTINATION ${_qva_install_dir} RENAME Sorvald.ini.example)
install(CODE "
  set(_ini \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_qva_install_dir}/Sorvald.ini\")
  if(NOT EXISTS \"\${_ini}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/Sorvald.ini\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_qva_install_dir}\")
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/dist/sorvald.service DESTINATION share/sorvald)
