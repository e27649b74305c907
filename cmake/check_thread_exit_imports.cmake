# Run as a test (cmake -P): fails when LIBRARY imports __cxa_thread_atexit,
# which the compiler emits for a C++ thread_local with a destructor. The
# engine is unloaded with dlclose while threads of the process live on, so
# it registers no call to run at their exit.
#   -DNM=<nm> -DLIBRARY=<shared library>
if(NOT NM OR NOT EXISTS "${NM}")
  message("SKIP: nm is missing, so the imports of ${LIBRARY} cannot be listed")
  return()
endif()
execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}"
                OUTPUT_VARIABLE imports ERROR_VARIABLE error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed (${rc}): ${error}")
endif()
# A listing without the engine's own loader import read nothing.
if(NOT imports MATCHES "[ \t]U dlopen")
  message(FATAL_ERROR "${NM} -D ${LIBRARY} lists no import of dlopen; the listing is not usable:\n${imports}")
endif()
if(imports MATCHES "__cxa_thread_atexit")
  message(FATAL_ERROR "${LIBRARY} imports __cxa_thread_atexit: a thread_local with a destructor is in the engine")
endif()
message("${LIBRARY}: no import of __cxa_thread_atexit")
