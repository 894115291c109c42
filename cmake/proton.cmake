# Qpid Proton C++ ships neither a pkg-config nor a CMake file: one imported target for the tree.
find_path(PROTON_INCLUDE_DIR proton/container.hpp REQUIRED)
find_library(PROTON_CPP_LIB qpid-proton-cpp REQUIRED)
add_library(hx::proton_cpp INTERFACE IMPORTED GLOBAL)
target_include_directories(hx::proton_cpp INTERFACE ${PROTON_INCLUDE_DIR})
target_link_libraries(hx::proton_cpp INTERFACE ${PROTON_CPP_LIB})
if(WIN32)
  # The Windows build is static: the C core and its IOCP proactor below the C++ binding.
  find_library(PROTON_CORE_LIB qpid-proton-core REQUIRED)
  find_library(PROTON_PROACTOR_LIB qpid-proton-proactor REQUIRED)
  target_compile_definitions(hx::proton_cpp INTERFACE PN_CPP_DECLARE_STATIC PROTON_DECLARE_STATIC)
  target_link_libraries(hx::proton_cpp INTERFACE ${PROTON_PROACTOR_LIB} ${PROTON_CORE_LIB}
                        ws2_32 rpcrt4 crypt32 secur32)
endif()
